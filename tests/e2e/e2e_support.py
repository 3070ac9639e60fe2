"""Support for the end-to-end tests: the development servers, the launcher and
the games as real processes, and the launcher driven only from outside,
through the accessibility tree (AT-SPI) and synthetic input (xdotool).

Every wait is bounded (WAIT seconds unless told otherwise) and fails with a
sentence saying what did not happen; on failure the caller dumps what the
screen and the accessibility tree showed (Ui.dump, screenshot).

AT-SPI notes: on GTK a control's window name is not exposed, so buttons are
found by their labels (mnemonics stripped: "&Sign in" is "Sign in"), text
fields by their order in a window, and message boxes by their titles. The
test process runs no event loop; the accessibility cache
must not be switched off: libatspi then answers the events that arrive during
a call with calls of its own, re-entering the bus connection, and hangs. The
cache is kept current by those same events, which are read during every call.
"""

import json
import os
import random
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

WAIT = 30.0

SOURCE_DIR = os.environ.get("CV_E2E_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY_DIR = os.environ.get("CV_E2E_BINARY_DIR") or os.path.join(SOURCE_DIR, "build")
LAUNCHER = os.path.join(BINARY_DIR, "bin", "corvessa-vevururovaz-launcher")
CATALOGUE_DIR = os.path.join(BINARY_DIR, "demo-catalogue")
DEVSERVER = os.path.join(SOURCE_DIR, "devserver", "devserver.py")

MAIN_TITLE = "Corvessa Vevururovaz Launcher"
SIGN_IN_TITLE = "Corvessa Vevururovaz Launcher - sign in"
DATA_FOLDER_NAME = "CorvessaVevururovazLauncher"


class Timeout(AssertionError):
    pass


def wait_for(predicate, what, timeout=WAIT, interval=0.1):
    """Polls predicate until it returns something true and returns that; raises
    Timeout naming `what` (a text, or a callable giving the text then) when it has not happened within `timeout` seconds.
    Exceptions of the predicate count as "not yet" (windows come and go)."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = predicate()
            if value:
                return value
        except AssertionError:
            raise
        except Exception as e:  # noqa: BLE001 - accessibility objects vanish under us
            last_error = e
        if time.monotonic() >= deadline:
            if callable(what):
                what = what()
            extra = " (last error: %r)" % (last_error,) if last_error is not None else ""
            raise Timeout("timed out after %.0f s waiting for %s%s" % (timeout, what, extra))
        time.sleep(interval)


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def sha256_file(path):
    import hashlib
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def end_process(proc, grace=5.0):
    """SIGTERM, a bounded wait, then SIGKILL. Safe on processes already gone."""
    if proc is None or proc.poll() is not None:
        return
    try:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=grace)
    except ProcessLookupError:
        pass


def pids_running_under(folder):
    """Ids of this user's processes whose program file lies inside `folder`
    (the games the launcher started from a test's own games folder)."""
    folder = os.path.realpath(folder) + os.sep
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.path.realpath(os.readlink("/proc/%s/exe" % entry))
        except OSError:
            continue
        if exe.startswith(folder):
            found.append(int(entry))
    return found


def kill_pids(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def port_free(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def wait_port_free(port, timeout=180):
    """The launcher's local game service needs this fixed port; another test
    run on the machine may hold it for a while."""
    wait_for(lambda: port_free(port), "port %d on 127.0.0.1 to be free (another program holds it)" % port,
             timeout, interval=0.5)


# ---------------------------------------------------------------------------
# Development servers

class DevServer:
    """devserver.py serve on free ports (or the ports of its last run, for
    Restart), with its own data folder and served files folder."""

    def __init__(self, data_dir, seed=None, files_dir=None):
        self.data_dir = data_dir
        self.seed = seed
        self.files_dir = files_dir
        self.proc = None
        self.port = 0
        self.http_port = 0
        self.ca_file = None
        self.log_file = os.path.join(data_dir, "devserver.log")
        os.makedirs(data_dir, exist_ok=True)

    @property
    def http_base(self):
        return "http://127.0.0.1:%d" % self.http_port

    def start(self, port=0, http_port=0):
        """Starts the server on these ports; 0 draws both below the kernel's
        ephemeral range (32768 and up by default), so that no connection made
        meanwhile by another test can be given one of them while the server is
        stopped for a restart on the same ports. The local service's fixed port
        lies above the range drawn from."""
        if port or http_port:
            self._spawn(port, http_port)
            return
        for attempt in range(20):
            port, http_port = random.sample(range(20000, 30000), 2)
            try:
                self._spawn(port, http_port)
                return
            except Timeout as e:
                # Another test holds a drawn port: draw again.
                if "Address already in use" not in str(e) or attempt == 19:
                    raise

    def _spawn(self, port, http_port):
        ready = os.path.join(self.data_dir, "ready.json")
        if os.path.exists(ready):
            os.remove(ready)
        args = [sys.executable, DEVSERVER, "serve", "--data", self.data_dir, "--port", str(port),
                "--http-port", str(http_port), "--ready-file", ready]
        if self.seed:
            args += ["--seed", self.seed]
        if self.files_dir:
            args += ["--files", self.files_dir]
        out = open(os.path.join(self.data_dir, "stdout.log"), "ab")
        self.proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        out.close()

        def is_ready():
            if self.proc.poll() is not None:
                raise Timeout("the development server ended at start: " +
                              read_text(os.path.join(self.data_dir, "stdout.log"))[-2000:])
            return os.path.exists(ready) and os.path.getsize(ready) > 0
        wait_for(is_ready, "the development server's ready file")
        with open(ready, encoding="utf-8") as f:
            r = json.load(f)
        self.port, self.http_port, self.ca_file = r["port"], r["http_port"], r["ca_file"]
        self.log_file = r["log_file"]

    def restart(self):
        """Starts the server again on the ports of the last run."""
        self.stop()
        deadline = time.monotonic() + WAIT
        while True:
            try:
                self.start(self.port, self.http_port)
                return
            except Timeout:
                if time.monotonic() >= deadline:
                    raise
                time.sleep(0.2)

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=WAIT)

    def stop(self):
        end_process(self.proc)

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def control(self, command):
        url = "%s/_control?cmd=%s" % (self.http_base, urllib.parse.quote(command))
        with urllib.request.urlopen(url, timeout=WAIT) as r:
            return r.read().decode()

    def admin(self, *args):
        cmd = [sys.executable, DEVSERVER, "admin", "--data", self.data_dir]
        if self.files_dir:
            cmd += ["--files", self.files_dir]
        r = subprocess.run(cmd + list(args), capture_output=True, text=True, timeout=WAIT)
        if r.returncode != 0:
            raise AssertionError("devserver admin %s failed: %s%s" % (" ".join(args), r.stdout, r.stderr))
        return r.stdout

    def log(self):
        return read_text(self.log_file)

    def verification_codes(self, user):
        return re.findall(r"^verification code for %s <[^>]*>: (\S+)$" % re.escape(user), self.log(), re.M)

    def code_mailed_after(self, user, opcode):
        """The verification code mailed to `user` after the last request with
        `opcode`, or None when none has been mailed since."""
        log = self.log()
        i = log.rfind('"opcode":%d,' % opcode)
        if i < 0:
            return None
        codes = re.findall(r"^verification code for %s <[^>]*>: (\S+)$" % re.escape(user), log[i:], re.M)
        return codes[-1] if codes else None

    def requests(self):
        out = []
        for line in self.log().splitlines():
            i = line.find("request {")
            if i < 0:
                continue
            try:
                out.append(json.loads(line[i + len("request "):]))
            except ValueError:
                pass
        return out

    def opcodes(self):
        return [r.get("opcode") for r in self.requests()]


class FrameClient:
    """A second player's own client: the account server's frame protocol
    spoken directly over TLS (header: u32 length, u16 opcode, u16 version,
    big-endian; JSON payload), trusting the development CA."""

    def __init__(self, server):
        ctx = ssl.create_default_context(cafile=server.ca_file)
        raw = socket.create_connection(("localhost", server.port), timeout=WAIT)
        self.sock = ctx.wrap_socket(raw, server_hostname="localhost")

    def call(self, opcode, body):
        payload = json.dumps(body, separators=(",", ":")).encode("utf-8")
        self.sock.sendall(struct.pack(">IHH", len(payload), opcode, 1) + payload)
        header = self._read(8)
        length, reply_op, _ = struct.unpack(">IHH", header)
        reply = json.loads(self._read(length).decode("utf-8")) if length else {}
        if reply_op != opcode + 1:
            raise AssertionError("opcode %d answered with %d: %r" % (opcode, reply_op, reply))
        return reply

    def _read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise AssertionError("the account server closed the connection")
            data += chunk
        return data

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


# ---------------------------------------------------------------------------
# The launcher as a process

class Launcher:
    """The built launcher started as a player starts it, with a private data
    folder (XDG_DATA_HOME) holding launcher.cfg for the development servers."""

    def __init__(self, work_dir, server, extra_env=None):
        self.work_dir = work_dir
        self.data_home = os.path.join(work_dir, "data-home")
        self.data_folder = os.path.join(self.data_home, DATA_FOLDER_NAME)
        self.games_folder = os.path.join(self.data_folder, "games")
        self.server = server
        self.extra_env = dict(extra_env or {})
        self.proc = None
        self.runs = 0
        os.makedirs(self.data_folder, exist_ok=True)

    def write_settings(self):
        with open(os.path.join(self.data_folder, "launcher.cfg"), "w", encoding="utf-8") as f:
            f.write("server_host=localhost\nserver_port=%d\ngames_url=%s/games\n"
                    % (self.server.port, self.server.http_base))

    @property
    def saved_sign_in(self):
        return os.path.join(self.data_folder, "saved_login.dat")

    def game_folder(self, slug):
        return os.path.join(self.games_folder, slug)

    def game_program(self, slug):
        return os.path.join(self.game_folder(slug), "client", slug + "_client.exe")

    def installed_version(self, slug):
        return read_text(os.path.join(self.game_folder(slug), ".installed_version")).strip()

    def game_log(self, slug):
        return read_text(os.path.join(self.game_folder(slug), "client", "demo_game.log"))

    def start(self):
        self.write_settings()
        env = dict(os.environ)
        env["XDG_DATA_HOME"] = self.data_home
        env["SSL_CERT_FILE"] = self.server.ca_file
        env.update(self.extra_env)
        self.runs += 1
        out = open(os.path.join(self.work_dir, "launcher-%d.log" % self.runs), "wb")
        self.proc = subprocess.Popen([LAUNCHER], env=env, stdout=out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, cwd=self.work_dir)
        out.close()
        return self.proc

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_exit(self, timeout=WAIT):
        wait_for(lambda: not self.alive(), "the launcher to end", timeout)
        return self.proc.returncode

    def output(self):
        return read_text(os.path.join(self.work_dir, "launcher-%d.log" % self.runs))

    def stop(self):
        end_process(self.proc)
        if os.path.isdir(self.games_folder):
            kill_pids(pids_running_under(self.games_folder))


# ---------------------------------------------------------------------------
# Desktop notifications as the session bus carries them

class NotificationWatch:
    """dbus-monitor on the session bus, recording every Notify call made to
    the notification daemon (org.freedesktop.Notifications)."""

    def __init__(self, path):
        self.path = path
        out = open(path, "wb")
        self.proc = subprocess.Popen(
            ["dbus-monitor", "--session",
             "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"],
            stdout=out, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        out.close()
        # dbus-monitor prints the NameAcquired signal once it is listening.
        wait_for(lambda: os.path.getsize(path) > 0, "the session bus monitor to listen", 10)

    def notifications(self):
        """(summary, body) of every Notify call seen so far, in order."""
        out = []
        calls = read_text(self.path).split("method call ")
        for call in calls[1:]:
            strings = re.findall(r'^\s+string "((?:[^"\\]|\\.)*)"', call, re.M)
            # app_name, app_icon, summary, body, then actions and hints.
            if len(strings) >= 4:
                out.append((strings[2], strings[3]))
        return out

    def wait_summary(self, prefix, timeout=WAIT, after=0):
        def found():
            for i, (summary, body) in enumerate(self.notifications()):
                if i >= after and summary.startswith(prefix):
                    return (summary, body)
            return None
        return wait_for(found, lambda: "a notification titled %r (seen: %r)" % (prefix, self.notifications()), timeout)

    def stop(self):
        end_process(self.proc)


# ---------------------------------------------------------------------------
# The accessibility tree

def _pyatspi():
    import pyatspi  # noqa: WPS433 - only the GUI tests need it
    return pyatspi


class Ui:
    """The launcher's windows as the accessibility tree shows them."""

    def __init__(self, pid):
        self.pid = pid
        self.atspi = _pyatspi()
        self._app = None

    def app(self):
        if self._app is not None:
            try:
                if self._app.get_process_id() == self.pid:
                    return self._app
            except Exception:  # noqa: BLE001
                pass
            self._app = None
        desktop = self.atspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            a = desktop.getChildAtIndex(i)
            try:
                if a is not None and a.get_process_id() == self.pid:
                    self._app = a
                    return a
            except Exception:  # noqa: BLE001
                continue
        return None

    # -- queries
    def states(self, acc):
        return set(acc.getState().getStates())

    def showing(self, acc):
        return self.atspi.STATE_SHOWING in self.states(acc)

    def windows(self):
        app = self.app()
        if app is None:
            return []
        # Cached states and children can miss a window that was built before
        # it was shown; start every look from what the application says now.
        try:
            app.clear_cache()
        except Exception:  # noqa: BLE001
            pass
        out = []
        for i in range(app.childCount):
            w = app.getChildAtIndex(i)
            if w is not None:
                out.append(w)
        return out

    def window_titles(self):
        titles = []
        for w in self.windows():
            try:
                if self.showing(w):
                    titles.append(w.name)
            except Exception:  # noqa: BLE001
                pass
        return titles

    def find_window(self, title):
        for w in self.windows():
            try:
                if w.name == title and self.showing(w):
                    return w
            except Exception:  # noqa: BLE001
                continue
        return None

    def wait_window(self, title, timeout=WAIT):
        return wait_for(lambda: self.find_window(title), lambda: "a window titled %r (showing: %r)"
                        % (title, self.window_titles()), timeout)

    def wait_window_gone(self, title, timeout=WAIT):
        wait_for(lambda: self.find_window(title) is None, "the window %r to close" % title, timeout)

    def descendants(self, root, role=None, name=None, showing_only=True):
        out = []
        stack = [root]
        while stack:
            acc = stack.pop()
            if acc is None:
                continue
            try:
                n = acc.childCount
                if acc is not root:
                    if (role is None or acc.getRoleName() == role) and (name is None or acc.name == name):
                        if not showing_only or self.showing(acc):
                            out.append(acc)
                children = [acc.getChildAtIndex(i) for i in range(n)]
            except Exception:  # noqa: BLE001
                continue
            stack.extend(reversed(children))
        return out

    def find(self, root, role=None, name=None):
        found = self.descendants(root, role, name)
        return found[0] if found else None

    def button(self, window, label):
        return self.find(window, "push button", label)

    def labels(self, window):
        return [a.name for a in self.descendants(window, "label")]

    def text_fields(self, window):
        return [a for a in self.descendants(window)
                if a.getRoleName() in ("text", "password text", "entry")]

    def text_of(self, acc):
        t = acc.queryText()
        return t.getText(0, -1)

    def sensitive(self, acc):
        return self.atspi.STATE_SENSITIVE in self.states(acc)

    def list_rows(self, window):
        """The rows of the first list (a GTK tree view) in `window`."""
        for lst in self.descendants(window):
            if lst.getRoleName() in ("table", "tree table", "list", "list box", "tree"):
                cells = self.descendants(lst, showing_only=False)
                return [c.name for c in cells if c.getRoleName() in ("table cell", "list item") and c.name]
        return []

    # -- actions
    def press(self, acc):
        """The accessible's own action: only for controls whose handler opens
        no modal dialog (see press_button)."""
        action = acc.queryAction()
        for i in range(action.nActions):
            if action.getName(i) in ("click", "press", "activate"):
                action.doAction(i)
                return
        action.doAction(0)

    def press_button(self, window, label, timeout=WAIT):
        """Clicks the button with the mouse. A button pressed through its
        accessible action runs its handler inside the accessibility request,
        so a handler that opens a modal dialog would leave the application
        deaf to the accessibility tree until that dialog closes."""
        b = wait_for(lambda: self.enabled_button(window, label), lambda: "an enabled button %r in %r (buttons: %r)"
                     % (label, window.name, [x.name for x in self.descendants(window, "push button")]), timeout)
        self.click(b, window)

    def click(self, acc, window=None):
        """A left click at the middle of the part of `acc` that lies inside
        its window (a button may be cut off by a small window)."""
        coords = self.atspi.DESKTOP_COORDS
        e = acc.queryComponent().getExtents(coords)
        x0, y0, x1, y1 = e.x, e.y, e.x + e.width, e.y + e.height
        if window is not None:
            try:
                w = window.queryComponent().getExtents(coords)
                x0, y0 = max(x0, w.x), max(y0, w.y)
                x1, y1 = min(x1, w.x + w.width), min(y1, w.y + w.height)
            except Exception:  # noqa: BLE001
                pass
        if x1 <= x0 or y1 <= y0:
            raise AssertionError("%r lies outside its window" % acc.name)
        x, y = (x0 + x1) // 2, (y0 + y1) // 2
        subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"], timeout=WAIT, check=True)

    def enabled_button(self, window, label):
        b = self.button(window, label)
        if b is not None and self.sensitive(b):
            return b
        return None

    def activate_first_row(self, window):
        """Double-clicks the first row of the window's report list. The
        report list draws its rows itself, so the accessibility tree shows
        only its header and body panes: the row is the top of the body."""
        panes = self.descendants(window, "scroll pane")
        if not panes:
            raise AssertionError("no list in %r" % window.name)
        inner = self.descendants(panes[0], "panel")
        boxes = []
        for p in inner:
            e = p.queryComponent().getExtents(self.atspi.DESKTOP_COORDS)
            if e.width > 0 and e.height > 0:
                boxes.append(e)
        # The body is the lower of the two panes below the list's frame.
        body = max(boxes, key=lambda e: (e.y, -e.height))
        x, y = body.x + 40, body.y + 10
        subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "--repeat", "2",
                        "--delay", "80", "1"], timeout=WAIT, check=True)

    def popup_items(self):
        """Labels of the menu items of a shown pop-up menu, in order."""
        for w in self.windows():
            try:
                if w.getRoleName() != "window" or not self.showing(w):
                    continue
                items = [a.name for a in self.descendants(w) if a.getRoleName() in ("menu item", "separator")]
                if items:
                    return items
            except Exception:  # noqa: BLE001
                continue
        return None

    def choose_popup_item(self, label):
        """Chooses an item of the pop-up menu with the keyboard (the menu
        holds the keyboard while it is open)."""
        items = wait_for(lambda: (lambda i: i if i and label in i else None)(self.popup_items()),
                         "a pop-up menu with %r (menus: %r)" % (label, self.popup_items()))
        index = [i for i in items if i].index(label)
        keys = ["Down"] * (index + 1) + ["Return"]
        subprocess.run(["xdotool", "key", "--delay", "60"] + keys, timeout=WAIT, check=True)

    def set_text(self, field, text):
        field.queryEditableText().setTextContents(text)
        wait_for(lambda: self.text_of(field) == text or field.getRoleName() == "password text",
                 "the field to hold the typed text", 10)

    def menu_item(self, window, menu, item):
        bar = self.find(window, "menu bar")
        if bar is None:
            return None
        m = None
        for acc in self.descendants(bar, "menu", showing_only=False):
            if acc.name == menu:
                m = acc
                break
        if m is None:
            return None
        for acc in self.descendants(m, "menu item", showing_only=False):
            if acc.name == item:
                return acc
        return None

    def press_menu_item(self, window, menu, item, timeout=WAIT):
        it = wait_for(lambda: self.menu_item(window, menu, item), "the menu item %s > %s" % (menu, item), timeout)
        self.press(it)

    # -- keyboard through the X server
    def key(self, window_title, *keys):
        wid = self.x_window(window_title)
        subprocess.run(["xdotool", "windowactivate", "--sync", wid], timeout=WAIT,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["xdotool", "key", "--clearmodifiers"] + list(keys), timeout=WAIT, check=True)

    def x_window_exists(self, title):
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.pid), "--name",
                            "^%s$" % re.escape(title)], capture_output=True, text=True, timeout=WAIT)
        return bool(r.stdout.split())

    def x_window(self, title):
        def search():
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.pid), "--name",
                                "^%s$" % re.escape(title)], capture_output=True, text=True, timeout=WAIT)
            ids = r.stdout.split()
            return ids[0] if ids else None
        return wait_for(search, "the X window %r" % title)

    # -- diagnosis
    def dump(self):
        lines = []

        def walk(acc, depth):
            try:
                desc = "%s%s %r" % ("  " * depth, acc.getRoleName(), acc.name)
                try:
                    if acc.getRoleName() in ("text", "password text", "label"):
                        desc += " text=%r" % self.text_of(acc)
                except Exception:  # noqa: BLE001
                    pass
                if not self.showing(acc):
                    desc += " (hidden)"
                lines.append(desc)
                if depth < 12:
                    for i in range(acc.childCount):
                        walk(acc.getChildAtIndex(i), depth + 1)
            except Exception as e:  # noqa: BLE001
                lines.append("  " * depth + "error %r" % e)
        app = self.app()
        if app is None:
            return "(the launcher is not in the accessibility tree)"
        walk(app, 0)
        return "\n".join(lines)


def screenshot(path):
    subprocess.run(["import", "-window", "root", path], timeout=WAIT,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_work_dir(name):
    base = os.path.join(BINARY_DIR, "e2e-work")
    os.makedirs(base, exist_ok=True)
    return tempfile.mkdtemp(prefix=name + "-", dir=base)


def copy_catalogue_files(dest):
    """A private copy of the demo catalogue's served files (archives, version
    file), so that a test may publish new builds beside them."""
    shutil.copytree(os.path.join(CATALOGUE_DIR, "files"), dest)
    return dest

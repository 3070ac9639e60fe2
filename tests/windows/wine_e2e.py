"""End-to-end scenarios of the Windows launcher under Wine: the real
corvessa-vevururovaz-launcher.exe (and its installer) against the development
account server and web server, driven from outside with synthetic input
(xdotool) on the X windows Wine makes for the program's top-level windows.

Wine shows no accessibility tree to the test, so what the launcher did is read
where it leaves its marks: its window titles on the X server, the account
server's request log, the files it writes into the Wine prefix (saved sign-in,
installed game), and the demo game's own log. Screenshots of each stage are
kept in the work folder.

Run under scripts/with-test-session.sh and scripts/with-wine.sh (an X server,
and a wineserver of this network namespace for WINEPREFIX).
  wine_e2e.py SCENARIO   (LauncherScenario, NonAsciiFoldersScenario, InstallerScenario,
                          SelfUpdateScenario)
Environment: CV_WINDOWS_BINARY_DIR (the Windows build), CV_E2E_CATALOGUE_DIR
(the demo catalogue of the Linux build, which holds the Windows games).
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import e2e_support as e2e  # noqa: E402

from e2e_support import wait_for  # noqa: E402

BIN = os.path.join(os.environ["CV_WINDOWS_BINARY_DIR"], "bin")
CATALOGUE_DIR = os.environ["CV_E2E_CATALOGUE_DIR"]
LAUNCHER_EXE = os.path.join(BIN, "corvessa-vevururovaz-launcher.exe")
SETUP_EXE = os.path.join(BIN, "corvessa-vevururovaz-launcher-setup.exe")
TRUST_CA = os.path.join(BIN, "windows_trust_ca.exe")
INSTALLER_SCRIPT = os.path.join(HERE, "..", "..", "installer", "launcher.nsi")
SETUP_NAME = "corvessa-vevururovaz-launcher-setup.exe"
PROGRAM_NAME = "corvessa-vevururovaz-launcher.exe"
UPDATE_TITLE = "Launcher update"
WAIT = 60.0

MAIN_TITLE = "Corvessa Vevururovaz Launcher"
# The demo catalogue's game built for Windows.
WINDOWS_GAME = "lantern-hollow"
SIGN_IN_TITLE = "Corvessa Vevururovaz Launcher - sign in"


def wine(*args, **kw):
    return subprocess.run(["wine"] + list(args), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=kw.pop("timeout", WAIT), **kw)


def unix_path(windows_path):
    r = subprocess.run(["winepath", "-u", windows_path], capture_output=True, text=True, timeout=WAIT, check=True)
    return r.stdout.strip()


def windows_env(name):
    r = wine("cmd", "/c", "echo", "%" + name + "%")
    return r.stdout.strip()


def x_windows(title, visible=True):
    args = ["xdotool", "search"] + (["--onlyvisible"] if visible else []) + ["--name", "^%s$" % title]
    r = subprocess.run(args, capture_output=True, text=True, timeout=WAIT)
    return r.stdout.split()


def window_area(wid):
    r = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True, text=True, timeout=WAIT)
    values = dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line)
    return int(values.get("WIDTH", 0)) * int(values.get("HEIGHT", 0))


def main_windows():
    """The launcher's main window when it shows: its notification balloons
    carry the same title, but are small."""
    return [w for w in x_windows(MAIN_TITLE) if window_area(w) >= 300 * 200]


def largest(windows):
    """The biggest of some X windows (a main window, not a balloon)."""
    return max(windows, key=window_area) if windows else None


def key(window_title, *keys):
    """Activates the window titled `window_title` and sends it keys."""
    wid = wait_for(lambda: largest(x_windows(window_title)), "a window titled %r" % window_title, WAIT)
    focus(wid)
    subprocess.run(["xdotool", "key", "--clearmodifiers", "--delay", "80"] + list(keys), timeout=WAIT, check=True)


def focus(wid):
    """Activates X window `wid` until it holds the keyboard focus. Synthetic
    keys go to whatever window has the focus; on a loaded machine Wine can
    take seconds to accept an activation, and keys sent before that are
    lost."""
    seen = []

    def focused():
        subprocess.run(["xdotool", "windowactivate", "--sync", wid], timeout=WAIT, capture_output=True)
        r = subprocess.run(["xdotool", "getwindowfocus"], capture_output=True, text=True, timeout=WAIT)
        a = subprocess.run(["xdotool", "getactivewindow"], capture_output=True, text=True, timeout=WAIT)
        seen.append((r.stdout.strip(), a.stdout.strip()))
        if r.stdout.strip() == wid:
            return True
        time.sleep(0.3)
        return False
    wait_for(focused, lambda: "the keyboard focus on window %s (focus, active: %s)" % (wid, seen[-5:]), WAIT)
    time.sleep(0.3)


def type_text(text):
    subprocess.run(["xdotool", "type", "--delay", "40", text], timeout=WAIT, check=True)


class WineLauncher:
    """The Windows launcher as a player starts it, with its per-user files in
    the Wine prefix's LocalAppData."""

    def __init__(self, work, program, local_app_data=None):
        self.work = work
        self.program = program
        self.proc = None
        self.runs = 0
        self.local_app_data = local_app_data or unix_path(windows_env("LOCALAPPDATA"))
        self.data_folder = os.path.join(self.local_app_data, "CorvessaVevururovazLauncher")

    def reset(self, server):
        shutil.rmtree(self.data_folder, ignore_errors=True)
        os.makedirs(self.data_folder)
        with open(os.path.join(self.data_folder, "launcher.cfg"), "w", encoding="utf-8") as f:
            f.write("server_host=localhost\nserver_port=%d\ngames_url=%s/games\n" % (server.port, server.http_base))

    @property
    def saved_sign_in(self):
        return os.path.join(self.data_folder, "saved_login.dat")

    def game_folder(self, slug):
        return os.path.join(self.data_folder, "games", slug)

    def start(self):
        self.runs += 1
        out = open(os.path.join(self.work, "launcher-%d.log" % self.runs), "wb")
        env = dict(os.environ, DEMO_GAME_SECONDS="2")
        self.proc = subprocess.Popen(["wine", self.program], stdout=out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=env)
        out.close()
        return self.proc

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_exit(self, timeout=WAIT):
        try:
            wait_for(lambda: not self.alive(), "the launcher to end", timeout)
        except AssertionError:
            e2e.screenshot(os.path.join(self.work, "not-ended-%d.png" % self.runs))
            raise
        return self.proc.returncode

    def stop(self):
        if self.proc is not None:
            e2e.end_process(self.proc)


class WineScenario(unittest.TestCase):
    accounts = [{"username": "wren", "password": "wren-pass-1", "email": "wren@example.org",
                 "email_verified": True}]

    def setUp(self):
        self.work = e2e.make_work_dir(type(self).__name__)
        files = os.path.join(self.work, "files")
        shutil.copytree(os.path.join(CATALOGUE_DIR, "files"), files)
        with open(os.path.join(CATALOGUE_DIR, "seed.json"), encoding="utf-8") as f:
            seed = json.load(f)
        seed["accounts"] = list(self.accounts)
        seed_path = os.path.join(self.work, "seed.json")
        with open(seed_path, "w", encoding="utf-8") as f:
            json.dump(seed, f)
        self.server = e2e.DevServer(os.path.join(self.work, "server"), seed_path, files)
        self.addCleanup(self.server.stop)
        self.server.start()
        # The development authority is trusted the way a player trusts a
        # studio-internal one: in the user's ROOT store. The launcher is
        # never given the authority directly.
        r = wine(TRUST_CA, self.server.ca_file)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.shot = 0

    def screenshot(self, name):
        self.shot += 1
        e2e.screenshot(os.path.join(self.work, "%02d-%s.png" % (self.shot, name)))

    def fail_with_context(self, launcher, what):
        self.screenshot("failure")
        log = ""
        if launcher is not None:
            log = e2e.read_text(os.path.join(self.work, "launcher-%d.log" % launcher.runs))[-2000:]
        self.fail("%s\nwork folder: %s\nlauncher output: %s\nserver log: %s"
                  % (what, self.work, log, self.server.log()[-2000:]))

    def wait_window(self, launcher, title, timeout=WAIT):
        def shown():
            if launcher is not None and not launcher.alive():
                raise AssertionError("the launcher ended (status %s) before showing %r"
                                     % (launcher.proc.returncode, title))
            return x_windows(title)
        try:
            return wait_for(shown, "a window titled %r" % title, timeout)
        except AssertionError as e:
            self.fail_with_context(launcher, str(e))

    def sign_in(self, launcher, user, password):
        self.wait_window(launcher, SIGN_IN_TITLE)
        time.sleep(1)
        self.screenshot("sign-in")
        key(SIGN_IN_TITLE, "ctrl+a")
        type_text(user)
        key(SIGN_IN_TITLE, "Tab")
        type_text(password)
        key(SIGN_IN_TITLE, "Return")  # "&Sign in" is the default button
        self.wait_window(launcher, MAIN_TITLE)

    def sign_in_install_play_and_sign_in_again(self, launcher):
        """Sign in (remembered), the catalogue, install the Windows demo game
        and play it (cloud save, achievement, presence through the relay),
        the window back after the game; then the launcher is closed and
        started again, and its saved sign-in signs in. The launcher runs on."""
        launcher.reset(self.server)
        e2e.wait_port_free(30001)
        launcher.start()
        self.sign_in(launcher, "wren", "wren-pass-1")
        wait_for(lambda: 20 in self.server.opcodes(), "the sign-in request")
        # The catalogue is fetched once the main window is up.
        requests = wait_for(lambda: [r for r in self.server.requests() if r.get("opcode") == 10] or None,
                            "the catalogue request", WAIT)
        self.assertTrue(requests)
        time.sleep(2)
        self.screenshot("main-window")
        self.assertTrue(os.path.isfile(launcher.saved_sign_in), "no saved sign-in after Remember me")
        with open(launcher.saved_sign_in, "rb") as f:
            blob = f.read()
        self.assertNotIn(b"wren-pass-1", blob)

        # The Windows demo game, picked in the list by its first letter.
        slug = WINDOWS_GAME
        key(MAIN_TITLE, "l")
        key(MAIN_TITLE, "alt+i")  # "&Install"
        self.wait_window(launcher, "Install", timeout=120)
        self.screenshot("installed")
        key("Install", "Return")
        version_file = os.path.join(launcher.game_folder(slug), ".installed_version")
        self.assertTrue(os.path.isfile(version_file), "no install mark in " + launcher.game_folder(slug))

        # Play: the window hides while the game runs and comes back after it.
        # The list is filled again after the install, with the focus on the
        # action button: back to the list, and the game picked anew.
        time.sleep(1)
        key(MAIN_TITLE, "shift+Tab", "l")
        time.sleep(0.5)
        self.screenshot("picked")
        key(MAIN_TITLE, "alt+p")
        wait_for(lambda: not main_windows(), "the main window to hide while the game runs")
        log_file = os.path.join(launcher.game_folder(slug), "client", "demo_game.log")

        def finished():
            text = e2e.read_text(log_file)
            return text if " exit" in text else None
        try:
            log = wait_for(finished, "the game's run to finish", 120)
        except AssertionError as e:
            self.fail_with_context(launcher, "%s (game log: %r)" % (e, e2e.read_text(log_file)[-1500:]))
        self.assertIn("hello ok", log)
        self.assertIn("store save ok: runs=1", log)
        self.assertIn("unlock first_launch: ok=true newly_unlocked=true", log)
        requests = self.server.requests()
        self.assertTrue(any(r["opcode"] == 32 and r["body"].get("game") == slug for r in requests), "no cloud save")
        self.assertTrue(any(r["opcode"] == 42 and r["body"].get("game") == slug
                            and r["body"].get("code") == "first_launch" for r in requests), "no achievement")
        self.assertTrue(any(r["opcode"] == 52 and r["body"].get("game") == slug for r in requests), "no presence")
        wait_for(main_windows, "the main window back after the game")
        self.screenshot("back-after-game")

        # Close the window (which ends the launcher), then start again: the
        # saved sign-in signs in.
        key(MAIN_TITLE, "alt+F4")
        self.assertEqual(launcher.wait_exit(), 0)
        logins = self.server.opcodes().count(20)
        launcher.start()
        self.wait_window(launcher, MAIN_TITLE)
        self.assertFalse(x_windows(SIGN_IN_TITLE), "the sign-in dialog opened although a saved sign-in exists")
        wait_for(lambda: self.server.opcodes().count(20) == logins + 1, "the saved sign-in's request")


class LauncherScenario(WineScenario):
    """Sign in, the catalogue, install the Windows demo game and play it (its
    cloud save, achievement and presence through the relay), the window back
    after the game, the saved sign-in at the next start, and a second start
    handing over to the first."""

    def test_sign_in_install_play_remember_hand_over(self):
        launcher = WineLauncher(self.work, LAUNCHER_EXE)
        self.addCleanup(launcher.stop)
        self.sign_in_install_play_and_sign_in_again(launcher)

        # A second start hands over: the first window is restored and active.
        wid = largest(x_windows(MAIN_TITLE))
        subprocess.run(["xdotool", "windowminimize", "--sync", wid], timeout=WAIT)
        wait_for(lambda: not main_windows(), "the main window to minimise")
        # The window manager minimised it; Wine learns that from the X server
        # on the first launcher's own event loop, and until then the window
        # is not iconic to Windows, so a hand-over would bring nothing back.
        # A player's minimise comes through Windows itself.
        time.sleep(3)
        second = WineLauncher(self.work, LAUNCHER_EXE)
        second.runs = 100
        second.start()
        second.wait_exit()  # start-up gives up (OnInit false) once it has handed over
        wait_for(main_windows, "the first launcher's main window restored by the second start")
        self.assertTrue(launcher.alive())
        self.screenshot("handed-over")
        key(MAIN_TITLE, "alt+F4")
        self.assertEqual(launcher.wait_exit(), 0)


# The name of the LocalAppData folder of NonAsciiFoldersScenario, beside the
# user's profile folders: Latin with an accent, Japanese and Cyrillic, none of
# which the prefix's ANSI code page (1252) holds all of.
NON_ASCII_FOLDER = "Données ゲーム Спасение"
SHELL_FOLDERS_KEY = r"HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders"


def reg_file_text(key_name, value_name, value):
    """A registry file (the UTF-16 form regedit reads) setting one expandable
    text value: the bytes are given in hex, so no code page is involved."""
    data = (value + "\0").encode("utf-16-le")
    hex_data = ",".join("%02x" % b for b in data)
    return 'Windows Registry Editor Version 5.00\r\n\r\n[%s]\r\n"%s"=hex(2):%s\r\n' % (key_name, value_name,
                                                                                     hex_data)


class NonAsciiFoldersScenario(WineScenario):
    """The launcher's data folder, and so its games folder, under a folder
    whose name is not ASCII: sign in (the saved sign-in through DPAPI), the
    catalogue, install the Windows demo game (download, digest, extraction)
    and play it (cloud save, achievement), and the saved sign-in at the next
    start, every file where the known folder says.

    Windows takes the LocalAppData known folder from the user's "User Shell
    Folders" key; Wine reads the same value, and that registry form is what
    moves the folder here (a test cannot move the real one). Wine builds the
    session's LOCALAPPDATA from it when its server starts, so the server of
    this scenario's own prefix starts again once the value is set. The prefix
    is kept in the build for the next run."""

    def setUp(self):
        self.prefix = os.path.join(os.environ["CV_WINDOWS_BINARY_DIR"], "wine-non-ascii")
        previous = os.environ.get("WINEPREFIX")

        def restore():
            self.stop_server()
            if previous is None:
                os.environ.pop("WINEPREFIX", None)
            else:
                os.environ["WINEPREFIX"] = previous
        os.environ["WINEPREFIX"] = self.prefix
        self.addCleanup(restore)
        self.stop_server()
        self.boot()
        user = os.path.basename(unix_path(windows_env("USERPROFILE")))
        self.folder_windows = "C:\\users\\%s\\%s" % (user, NON_ASCII_FOLDER)
        self.folder = os.path.join(self.prefix, "drive_c", "users", user, NON_ASCII_FOLDER)
        # Where the launcher's files would be without the redirect.
        self.default_data = os.path.join(self.prefix, "drive_c", "users", user, "AppData", "Local",
                                         "CorvessaVevururovazLauncher")
        os.makedirs(self.folder, exist_ok=True)
        # What an earlier run left under another reading of the name goes, so
        # that the check at the end sees this run's files only.
        for name in self.misread_folders():
            shutil.rmtree(os.path.join(os.path.dirname(self.folder), name))
        reg = os.path.join(self.prefix, "non-ascii-local-app-data.reg")
        with open(reg, "w", encoding="utf-16") as f:
            f.write(reg_file_text(SHELL_FOLDERS_KEY, "Local AppData", self.folder_windows))
        r = wine("regedit.exe", "/S", reg)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.stop_server()
        subprocess.run(["wineserver", "-p"], check=True, timeout=WAIT)
        self.boot()
        fonts = os.path.join(self.prefix, "drive_c", "windows", "Fonts")
        if os.path.isfile("/usr/share/wine/fonts/marlett.ttf") and not os.path.isfile(os.path.join(fonts,
                                                                                                   "marlett.ttf")):
            os.makedirs(fonts, exist_ok=True)
            shutil.copy("/usr/share/wine/fonts/marlett.ttf", fonts)
        super().setUp()

    def misread_folders(self):
        """The folders beside the LocalAppData folder named by its name's
        UTF-8 bytes read in a code page (the ASCII start is the same)."""
        return [n for n in os.listdir(os.path.dirname(self.folder)) if n.startswith("Donn") and n != NON_ASCII_FOLDER]

    @staticmethod
    def boot():
        """Makes or updates the prefix. The services this starts outlive it
        (as long as the server runs): they must not hold an output pipe of
        this process, or reading it would never end."""
        subprocess.run(["wine", "wineboot.exe", "-u"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300)

    @staticmethod
    def stop_server():
        subprocess.run(["wineserver", "-k"], capture_output=True, timeout=WAIT)
        subprocess.run(["wineserver", "-w"], capture_output=True, timeout=WAIT)

    def test_data_and_games_folders_under_a_non_ascii_name(self):
        shutil.rmtree(self.default_data, ignore_errors=True)
        launcher = WineLauncher(self.work, LAUNCHER_EXE, local_app_data=self.folder)
        self.addCleanup(launcher.stop)
        self.assertEqual(launcher.data_folder, os.path.join(self.folder, "CorvessaVevururovazLauncher"))
        self.sign_in_install_play_and_sign_in_again(launcher)
        key(MAIN_TITLE, "alt+F4")
        self.assertEqual(launcher.wait_exit(), 0)

        slug = WINDOWS_GAME
        for name in ("saved_login.dat", os.path.join("games", slug, ".installed_version"),
                     os.path.join("games", slug, "client", "demo_game.log")):
            self.assertTrue(os.path.isfile(os.path.join(launcher.data_folder, name)), name)
        self.assertFalse(os.path.exists(self.default_data), "the launcher wrote into the default folder")
        self.assertEqual(self.misread_folders(), [])

class InstallerScenario(WineScenario):
    """The installer as the self-update starts it: silent, per user. The
    installed launcher then runs (and reaches the account server)."""

    accounts = []

    def test_silent_per_user_install_then_run(self):
        r = wine(SETUP_EXE, "/SILENT", "/CURRENTUSER", "/NORESTART", timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        local = unix_path(windows_env("LOCALAPPDATA"))
        folder = os.path.join(local, "Programs", "Corvessa Vevururovaz Launcher")
        installed = os.path.join(folder, "corvessa-vevururovaz-launcher.exe")
        self.assertTrue(os.path.isfile(installed))
        self.assertTrue(os.path.isfile(os.path.join(folder, "uninstall.exe")))
        with open(installed, "rb") as a, open(LAUNCHER_EXE, "rb") as b:
            self.assertEqual(a.read(), b.read())
        start_menu = unix_path(windows_env("APPDATA"))
        shortcut = os.path.join(start_menu, "Microsoft", "Windows", "Start Menu", "Programs",
                                "Corvessa Vevururovaz", "Corvessa Vevururovaz Launcher.lnk")
        self.assertTrue(os.path.isfile(shortcut), shortcut)

        launcher = WineLauncher(self.work, installed)
        self.addCleanup(launcher.stop)
        launcher.reset(self.server)
        e2e.wait_port_free(30001)
        launcher.start()
        self.wait_window(launcher, SIGN_IN_TITLE)
        self.screenshot("installed-launcher")
        # While it runs, a second install waits for it and does not replace
        # its program; once it has ended the install goes through.
        waiting = subprocess.Popen(["wine", SETUP_EXE, "/SILENT", "/CURRENTUSER", "/NORESTART"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(3)
        self.assertIsNone(waiting.poll(), "the installer did not wait for the running launcher")
        key(SIGN_IN_TITLE, "Escape")
        launcher.wait_exit()
        self.assertEqual(waiting.wait(timeout=WAIT), 0)

        r = wine(os.path.join(folder, "uninstall.exe"), "/SILENT", "/CURRENTUSER", timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        wait_for(lambda: not os.path.exists(installed) and not os.path.exists(shortcut),
                 "the uninstaller to remove the program and its shortcut")


def installed_folder():
    """Where a per-user install puts the launcher."""
    return os.path.join(unix_path(windows_env("LOCALAPPDATA")), "Programs", "Corvessa Vevururovaz Launcher")


def with_version(program, old, new):
    """The launcher program with its own version text `old` made `new`: the
    version the launcher compares with the published one and the one in its
    user agent. It is all that tells two releases of the same sources apart
    at run time, so this is a launcher of release `new`."""
    assert len(old) == len(new)
    old_b, new_b = old.encode(), new.encode()
    patterns = [(b"\0" + old_b + b"\0", b"\0" + new_b + b"\0"),
                (b"Launcher/" + old_b + b" (+", b"Launcher/" + new_b + b" (+")]
    if program.count(patterns[0][0]) != 1:
        raise AssertionError("the launcher's version text %r is not in the program once" % old)
    for a, b in patterns:
        program = program.replace(a, b)
    return program


class CommandLineWatch:
    """Watches the processes of this machine for one running `name` in this
    Wine prefix and keeps the first such process's arguments as it was
    started with them (Wine shows a Windows program's own argument vector as
    the process's). Programs of the same name in other prefixes (other runs
    on the machine) are not it: their paths would name other files here."""

    def __init__(self, name):
        self.name = name.lower()
        self.prefix = os.path.realpath(os.environ["WINEPREFIX"])
        self.seen = None
        # Processes that run it already (an install that is ending) are not
        # the one watched for.
        self._before = set(self.running())
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def running(self):
        """{pid: arguments} of the processes running `name` now."""
        found = {}
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    args = f.read().split(b"\0")
            except OSError:
                continue
            while args and args[-1] == b"":
                args.pop()
            if args and args[0].decode(errors="replace").lower().replace("\\", "/").endswith("/" + self.name):
                if self.in_prefix(pid):
                    found[pid] = [a.decode(errors="replace") for a in args]
        return found

    def in_prefix(self, pid):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                environment = f.read().split(b"\0")
        except OSError:
            return False
        for entry in environment:
            if entry.startswith(b"WINEPREFIX="):
                return os.path.realpath(entry[len(b"WINEPREFIX="):].decode(errors="replace")) == self.prefix
        return False

    def _run(self):
        while self.seen is None and not self._stop.is_set():
            for pid, args in self.running().items():
                if pid not in self._before:
                    self.seen = args
                    return
            time.sleep(0.02)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=WAIT)


class SelfUpdateScenario(WineScenario):
    """The launcher's self-update as a player meets it: a per-user install of
    this release runs, the web server publishes a newer release (its version
    file with the installer's digest, and the installer, made by NSIS from the
    newer program), the quiet check at start-up offers it, and after Yes the
    launcher downloads the installer, starts it silently for the current user
    and ends; the installer waits for it and replaces it. The next start runs
    the newer launcher, which finds itself up to date."""

    def test_update_downloads_and_runs_the_installer_which_replaces_the_launcher(self):
        r = wine(SETUP_EXE, "/SILENT", "/CURRENTUSER", "/NORESTART", timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        installed = os.path.join(installed_folder(), PROGRAM_NAME)
        with open(LAUNCHER_EXE, "rb") as f:
            current = f.read()
        with open(installed, "rb") as f:
            self.assertEqual(f.read(), current)

        # The newer release, published where the launcher looks for it.
        newer = with_version(current, "0.41", "0.42")
        newer_exe = os.path.join(self.work, PROGRAM_NAME)
        with open(newer_exe, "wb") as f:
            f.write(newer)
        published = os.path.join(self.work, "files", "games")
        os.makedirs(published, exist_ok=True)
        setup = os.path.join(published, SETUP_NAME)
        r = subprocess.run(["makensis", "-V2", "-DLAUNCHER_EXE=" + newer_exe, "-DVERSION=0.42", "-DOUTFILE=" + setup,
                            INSTALLER_SCRIPT], capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(setup, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        with open(os.path.join(published, "launcher_version.txt"), "w", encoding="ascii") as f:
            f.write("0.42 %s\n" % digest)
        temp = unix_path(windows_env("TEMP"))

        launcher = WineLauncher(self.work, installed)
        self.addCleanup(launcher.stop)
        launcher.reset(self.server)
        e2e.wait_port_free(30001)
        watch = CommandLineWatch(SETUP_NAME)
        self.addCleanup(watch.stop)
        launcher.start()
        self.sign_in(launcher, "wren", "wren-pass-1")
        self.wait_window(launcher, UPDATE_TITLE)
        time.sleep(1)
        self.screenshot("update-offered")
        key(UPDATE_TITLE, "Return")  # "&Yes" is the default button
        try:
            launcher.wait_exit(120)
        except AssertionError as e:
            self.fail_with_context(launcher, str(e))
        self.assertIn("GET /games/launcher_version.txt 200", self.server.log())
        self.assertIn("GET /games/%s 200" % SETUP_NAME, self.server.log())

        # The installer the launcher started: its downloaded copy (which stays
        # after the start), with the switches of a per-user install.
        args = wait_for(lambda: watch.seen, "the installer to start", WAIT)
        self.assertEqual(args[1:], ["/SILENT", "/CURRENTUSER", "/NORESTART"], args)
        started = unix_path(args[0])
        self.assertEqual(os.path.basename(started), SETUP_NAME)
        self.assertNotEqual(os.path.realpath(started), os.path.realpath(setup))
        with open(started, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest)
        # The version copy does not outlive the check.
        for top in (temp, launcher.data_folder):
            for folder, _, names in os.walk(top):
                self.assertNotIn("cv_launcher_version.txt", names, folder)

        def replaced():
            try:
                with open(installed, "rb") as f:
                    return f.read() == newer
            except OSError:
                return False
        try:
            wait_for(replaced, "the installer to replace the launcher", 120)
        except AssertionError as e:
            self.fail_with_context(launcher, str(e))
        self.assertFalse(x_windows(UPDATE_TITLE), "a window of the update is left")

        # The next start is the newer launcher: its requests say 0.42, and
        # the same published version is no update.
        log_before = len(self.server.log())
        launcher.start()
        self.wait_window(launcher, MAIN_TITLE)
        wait_for(lambda: "GET /games/launcher_version.txt 200" in self.server.log()[log_before:],
                 "the newer launcher's update check")
        later = self.server.log()[log_before:]
        self.assertIn('user-agent="CorvessaVevururovazLauncher/0.42 (+', later)
        self.assertNotIn("CorvessaVevururovazLauncher/0.41", later)
        time.sleep(3)
        self.assertFalse(x_windows(UPDATE_TITLE), "the newer launcher offered itself as an update")
        self.screenshot("updated-launcher")
        key(MAIN_TITLE, "alt+F4")
        self.assertEqual(launcher.wait_exit(), 0)

if __name__ == "__main__":
    scenario = sys.argv[1]
    suite = unittest.defaultTestLoader.loadTestsFromName(scenario, sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)

#!/usr/bin/python3
"""End-to-end tests: the built launcher started as a process, the way a player
starts it, against the development account and web servers, driven only from
outside through the accessibility tree and synthetic input.

  /usr/bin/python3 tests/e2e/e2e_test.py [unittest arguments, e.g. SignInTest]

CV_E2E_BINARY_DIR names the build folder (launcher, demo catalogue). Each test
runs in a private desktop session of its own (scripts/with-test-session.sh:
X server, window manager, tray host, notification daemon, session bus,
unlocked keyring) with its own HOME, XDG_DATA_HOME and server data folder, so
a failing test leaves nothing behind for the next. Port 30001 (the launcher's
local game service) is fixed; the servers' ports are chosen when they start.
"""

import faulthandler
import functools
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import traceback
import unittest
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2e_support as e2e  # noqa: E402
from e2e_support import MAIN_TITLE, SIGN_IN_TITLE, WAIT, wait_for  # noqa: E402

SLUG = "skyward-drift"
GAME_NAME = "Skyward Drift"
UPDATE_SENTENCE = ("This game has an update. The launcher is closing it to install the update, "
                   "and will start it again.")


def in_own_session():
    return os.environ.get("CV_E2E_SESSION") == "1"


def reexec_in_session():
    """Runs this file again inside a fresh private desktop session."""
    env = dict(os.environ)
    env.pop("CV_IN_TEST_SESSION", None)
    env.pop("CV_SESSION_HOME", None)
    env["CV_E2E_SESSION"] = "1"
    script = os.path.join(e2e.SOURCE_DIR, "scripts", "with-test-session.sh")
    cmd = ["bash", script, sys.executable, os.path.abspath(__file__)] + sys.argv[1:]
    return subprocess.call(cmd, env=env)


def diagnosed(test):
    """On failure, keeps the test's folder and adds what the screen and the
    accessibility tree showed, the launcher's output and the server's log."""
    @functools.wraps(test)
    def run(self):
        try:
            test(self)
        except BaseException:
            self.failed = True
            sys.stderr.write(traceback.format_exc())
            self.diagnose()
            raise
    return run


class LauncherTestCase(unittest.TestCase):
    """One development server with the demo catalogue, one launcher data
    folder, a watch on the notifications; everything ended on the way out."""

    accounts = []

    def setUp(self):
        self.failed = False
        self.work = e2e.make_work_dir(type(self).__name__)
        self.files = e2e.copy_catalogue_files(os.path.join(self.work, "files"))
        with open(os.path.join(e2e.CATALOGUE_DIR, "seed.json"), encoding="utf-8") as f:
            seed = json.load(f)
        seed["accounts"] = list(self.accounts)
        self.seed_path = os.path.join(self.work, "seed.json")
        with open(self.seed_path, "w", encoding="utf-8") as f:
            json.dump(seed, f)
        self.server = e2e.DevServer(os.path.join(self.work, "server"), self.seed_path, self.files)
        self.addCleanup(self.server.stop)
        self.server.start()
        # Games started by the launcher inherit its environment: a short play.
        self.launcher = e2e.Launcher(self.work, self.server, {"DEMO_GAME_SECONDS": "2"})
        self.addCleanup(self.launcher.stop)
        self.notes = e2e.NotificationWatch(os.path.join(self.work, "notifications.log"))
        self.addCleanup(self.notes.stop)
        self.outside = []
        self.addCleanup(self._end_outside_programs)
        self.ui = None

    def _end_outside_programs(self):
        for p in self.outside:
            e2e.end_process(p)

    def doCleanups(self):
        result = super().doCleanups()
        if not self.failed:
            shutil.rmtree(self.work, ignore_errors=True)
        return result

    def diagnose(self):
        try:
            e2e.screenshot(os.path.join(self.work, "failure.png"))
        except Exception:  # noqa: BLE001
            pass
        parts = ["test folder kept: " + self.work]
        if self.ui is not None and self.launcher.alive():
            try:
                parts.append("accessibility tree:\n" + self.ui.dump())
            except Exception as e:  # noqa: BLE001
                parts.append("accessibility tree unavailable: %r" % e)
        parts.append("launcher output:\n" + self.launcher.output()[-3000:])
        parts.append("notifications: %r" % self.notes.notifications())
        parts.append("server log (end):\n" + self.server.log()[-3000:])
        sys.stderr.write("\n".join(parts) + "\n")

    # -- steps shared by the scenarios
    def start_launcher(self):
        e2e.wait_port_free(30001)
        self.launcher.start()
        self.ui = e2e.Ui(self.launcher.pid)
        return self.ui

    def sign_in(self, user, password):
        """Signs in through the sign-in dialog ("Remember me" as it opens)."""
        dialog = self.ui.wait_window(SIGN_IN_TITLE)
        fields = wait_for(lambda: self._three_fields(dialog), "the sign-in dialog's three fields")
        self.ui.set_text(fields[0], user)
        self.ui.set_text(fields[1], password)
        self.ui.press_button(dialog, "Sign in")
        return self.wait_main_window()

    def _three_fields(self, dialog):
        fields = self.ui.text_fields(dialog)
        return fields if len(fields) == 3 else None

    def wait_main_window(self, timeout=WAIT):
        def main():
            if not self.launcher.alive():
                raise AssertionError("the launcher ended (status %s) instead of showing its main window"
                                     % self.launcher.proc.returncode)
            self.fail_on_error_box()
            return self.ui.find_window(MAIN_TITLE)
        return wait_for(main, "the main window", timeout)

    def fail_on_error_box(self):
        """A warning or error box where none belongs fails the test with its text."""
        for w in self.ui.windows():
            try:
                if w.getRoleName() == "alert" and w.name in ("Error", "Warning") and self.ui.showing(w):
                    raise AssertionError("the launcher showed an unexpected %s: %r"
                                         % (w.name.lower(), " / ".join(t for t in self.ui.labels(w) if t)))
            except AssertionError:
                raise
            except Exception:  # noqa: BLE001
                continue

    def status_line(self, main):
        """The window's one-line status: the last label of the main window."""
        labels = self.ui.labels(main)
        return labels[-1] if labels else None

    def wait_status(self, main, text, timeout=WAIT):
        wait_for(lambda: self.status_line(main) == text, lambda: "the status line to read %r (it reads %r)"
                 % (text, self.status_line(main)), timeout)

    def wait_message(self, title, text, timeout=WAIT, kind=None):
        """The message box or prompt titled `title` that shows `text` (an
        earlier box may carry the same title). GTK names a message box's
        accessible object after its icon ("Information", "Warning", "Error",
        "Question"), so a box is matched by its text, its kind when given, and
        its title on the X server."""
        def box():
            for w in self.ui.windows():
                try:
                    if not self.ui.showing(w):
                        continue
                    alert = w.getRoleName() == "alert"
                    if not alert and w.name != title:
                        continue
                    if kind is not None and (not alert or w.name != kind):
                        continue
                    if not any(text in t for t in self.ui.labels(w)):
                        continue
                    if alert and not self.ui.x_window_exists(title):
                        continue
                    return w
                except Exception:  # noqa: BLE001
                    continue
            return None
        return wait_for(box, lambda: "a message titled %r saying %r (showing: %r)"
                        % (title, text, self.ui.window_titles()), timeout)

    def answer_prompt(self, title, text, value):
        """Fills the text-entry prompt titled `title` and presses OK."""
        prompt = self.wait_message(title, text)
        field = wait_for(lambda: (self.ui.text_fields(prompt) or [None])[0], "the prompt's text field")
        self.ui.set_text(field, value)
        self.ui.press_button(prompt, "OK")
        return prompt

    def close_message(self, title, text, button="OK", timeout=WAIT, kind=None):
        box = self.wait_message(title, text, timeout, kind)
        self.ui.press_button(box, button)
        wait_for(lambda: not self._box_still_there(box), "the message %r to close" % title)

    def _box_still_there(self, box):
        try:
            return self.ui.showing(box)
        except Exception:  # noqa: BLE001
            return False

    def install_first_game(self, main):
        """"&Install" on the first game (selected at start), up to "&Play"."""
        self.ui.press_button(main, "Install")
        self.close_message("Install", SLUG + " is installed and ready to play.", timeout=120, kind="Information")
        wait_for(lambda: self.ui.enabled_button(main, "Play"), "the action button to read Play")
        self.assertEqual(self.launcher.installed_version(SLUG), "1.2.0")


class SignInTest(LauncherTestCase):
    """A new account: created in the sign-in dialog, given an address, verified
    with the mailed code; the saved sign-in at the next start; sign-out."""

    @diagnosed
    def test_create_verify_remember_sign_out(self):
        user, password = "rowan", "rowan-pass-1"
        ui = self.start_launcher()
        dialog = ui.wait_window(SIGN_IN_TITLE)
        fields = wait_for(lambda: self._three_fields(dialog), "the sign-in dialog's three fields")
        ui.set_text(fields[0], user)
        ui.set_text(fields[1], password)
        ui.press_button(dialog, "Create account")

        self.answer_prompt("Add your email address", "There is no email address on " + user,
                           "rowan@example.org")
        self.wait_message("Verify your email address", "A verification code has been sent to rowan@example.org")
        # The code mailed for the request the gate makes before its prompt.
        code = wait_for(lambda: self.server.code_mailed_after(user, 54), "the verification code in the log")
        self.answer_prompt("Verify your email address", "A verification code has been sent to", code)
        self.close_message("Verify your email address", "Your email address is verified.", kind="Information")

        main = self.wait_main_window()
        wait_for(lambda: "Signed in as %s." % user in ui.labels(main), "the signed-in header")
        self.wait_status(main, "Ready.")
        self.assertTrue(os.path.isfile(self.launcher.saved_sign_in), "no saved sign-in after Remember me")
        with open(self.launcher.saved_sign_in, "rb") as f:
            self.assertNotIn(password.encode(), f.read(), "the saved sign-in holds the password in the clear")
        ui.press_menu_item(main, "Games", "Exit")
        self.assertEqual(self.launcher.wait_exit(), 0)

        # Second start: the saved sign-in signs in, no dialog ever shows.
        logins_before = self.server.opcodes().count(20)
        ui = self.start_launcher()

        def main_without_dialog():
            if ui.find_window(SIGN_IN_TITLE) is not None:
                raise AssertionError("the sign-in dialog opened although a saved sign-in exists")
            if not self.launcher.alive():
                raise AssertionError("the launcher ended at its second start")
            return ui.find_window(MAIN_TITLE)
        main = wait_for(main_without_dialog, "the main window at the second start")
        wait_for(lambda: "Signed in as %s." % user in ui.labels(main), "the signed-in header")
        self.assertEqual(self.server.opcodes().count(20), logins_before + 1, "one sign-in request expected")

        # Sign out: asked, confirmed, the file gone, the launcher closed.
        ui.press_button(main, "Sign out")
        self.close_message("Sign out", "Sign out and forget your saved password on this computer?", "Yes",
                           kind="Question")
        self.close_message("Sign out", "Signed out. The launcher will close; start it again to sign in.",
                           kind="Information")
        self.assertEqual(self.launcher.wait_exit(), 0)
        self.assertFalse(os.path.exists(self.launcher.saved_sign_in), "the saved sign-in outlived the sign-out")


def player(name, verified=True):
    return {"username": name, "password": name + "-pass-1", "email": name + "@example.org",
            "email_verified": verified}


class SignedInTestCase(LauncherTestCase):
    """A verified player signed in through the dialog, at the main window."""

    user = "wren"

    def sign_in_player(self):
        self.start_launcher()
        main = self.sign_in(self.user, self.user + "-pass-1")
        self.wait_status(main, "Ready.")
        return main

    def wait_hidden(self):
        """The main window hides behind the notification-area icon."""
        def hidden():
            if not self.launcher.alive():
                raise AssertionError("the launcher ended while the game was starting")
            self.fail_on_error_box()
            return self.ui.find_window(MAIN_TITLE) is None
        wait_for(hidden, "the main window to hide while the game runs")

    def wait_game_run(self, runs_before):
        """The launcher-started game's next complete run, from its own log."""
        def finished():
            runs = self.game_runs()
            return runs if len(runs) > runs_before and "exit" in runs[-1] else None
        runs = wait_for(finished, lambda: "the game to play and exit (its log: %r)"
                        % self.launcher.game_log(SLUG)[-1500:])
        return runs[-1]

    def game_runs(self):
        """demo_game.log split into runs, one list of step lines each."""
        return [steps for _, steps in self.game_runs_by_pid()]

    def game_runs_by_pid(self):
        """(process id, step lines) of each run in demo_game.log, in order."""
        runs = []
        for line in self.launcher.game_log(SLUG).splitlines():
            # "DATE TIME [PID] STEP"
            m = re.match(r"^\S+ \S+ \[(\d+)\] (.*)$", line)
            if not m:
                continue
            pid, step = int(m.group(1)), m.group(2)
            if step.startswith("start ") or not runs or runs[-1][0] != pid:
                runs.append((pid, []))
            runs[-1][1].append(step)
        return runs

    def play(self, main):
        """"&Play": hidden while the game runs, back (and refreshed) after."""
        runs_before = len(self.game_runs())
        self.ui.press_button(main, "Play")
        self.wait_hidden()
        run = self.wait_game_run(runs_before)
        main = self.wait_main_window()
        self.wait_status(main, "Ready.")
        return main, run


class PlayTest(SignedInTestCase):
    """Install from the list, play twice: the game talks to the launcher's
    local service, its cloud save and achievement go through the relay, the
    window hides and returns, the achievement is announced."""

    accounts = [player("wren")]

    @diagnosed
    def test_install_play_save_achievement(self):
        main = self.sign_in_player()
        self.install_first_game(main)
        self.assertIn(GAME_NAME + " (installed)", self.ui.list_rows(main))

        main, first = self.play(main)
        self.assertIn("start slug=%s port=30001" % SLUG, first[0])
        self.assertIn("hello ok", first)
        self.assertIn("load save ok: null", first)
        self.assertIn("store save ok: runs=1", first)
        self.assertIn("unlock first_launch: ok=true newly_unlocked=true", first)
        self.assertIn("ticket ok", " ".join(first))
        # The relay filled in the game: the account server saw the save and
        # the unlock for this game under this player's session.
        requests = self.server.requests()
        self.assertTrue(any(r["opcode"] == 32 and r["body"].get("game") == SLUG for r in requests))
        self.assertTrue(any(r["opcode"] == 42 and r["body"].get("game") == SLUG
                            and r["body"].get("code") == "first_launch" for r in requests))

        summary, body = self.notes.wait_summary("Achievement unlocked: ")
        self.assertEqual(summary, "Achievement unlocked: First flight")
        self.assertEqual(body, "Take off for the first time.")

        # The second run loads what the first one stored.
        main, second = self.play(main)
        loaded = [s for s in second if s.startswith("load save ok: ")]
        self.assertEqual(len(loaded), 1, second)
        self.assertEqual(json.loads(loaded[0][len("load save ok: "):])["runs"], 1)
        self.assertIn("store save ok: runs=2", second)
        self.assertTrue(self.launcher.alive())


class UpdateTest(SignedInTestCase):
    """A new build published while the player has the old one: the game
    started outside the launcher is refused with the update sentence, ended,
    updated and started again by the launcher."""

    accounts = [player("wren")]

    def publish_build(self, version):
        """A new archive beside the old one (the old program plus a file that
        only the new build has), published as the game's latest version and
        its build through a catalogue seed."""
        games = os.path.join(self.files, "games")
        archive = os.path.join(games, "%s-%s.zip" % (SLUG, version))
        shutil.copyfile(os.path.join(games, "%s-1.2.0.zip" % SLUG), archive)
        stage = os.path.join(self.work, "stage")
        os.makedirs(stage)
        with open(os.path.join(stage, "whats-new.txt"), "w", encoding="utf-8") as f:
            f.write("%s %s\n" % (GAME_NAME, version))
        subprocess.run(["zip", "-q", "-X", archive, "whats-new.txt"], cwd=stage, check=True, timeout=WAIT)
        with open(self.seed_path, encoding="utf-8") as f:
            seed = json.load(f)
        game = next(g for g in seed["games"] if g["slug"] == SLUG)
        game["latest_version"] = version
        game["build"] = {"version": version, "file": "games/%s-%s.zip" % (SLUG, version),
                         "checksum": e2e.sha256_file(archive)}
        seed["accounts"] = []
        update = os.path.join(self.work, "seed-%s.json" % version)
        with open(update, "w", encoding="utf-8") as f:
            json.dump(seed, f)
        self.server.admin("seed", update)

    @diagnosed
    def test_outside_game_refused_updated_restarted(self):
        main = self.sign_in_player()
        self.install_first_game(main)
        self.publish_build("1.3.0")

        # The player starts the installed game by hand, not from the launcher.
        program = self.launcher.game_program(SLUG)
        env = dict(os.environ, DEMO_GAME_STAY="1")
        outside = subprocess.Popen([program], cwd=os.path.dirname(program), env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.outside.append(outside)
        wait_for(lambda: outside.poll() is not None, "the game started outside the launcher to be ended")
        self.assertIn(outside.returncode, (2, -15, -9), "the outside game was neither refused nor ended")
        refused = [steps for pid, steps in self.game_runs_by_pid() if pid == outside.pid]
        self.assertEqual(len(refused), 1, self.launcher.game_log(SLUG))
        steps = refused[0]
        # The launcher ends the refused copy at once, which may be before the
        # game has logged the refusal it received; it must never be admitted.
        if outside.returncode == 2 or any(step.startswith("hello refused") for step in steps):
            self.assertIn("hello refused: " + UPDATE_SENTENCE, steps)
        self.assertFalse(any(step.startswith("hello ok") for step in steps), steps)

        # The launcher installs the new build and starts the game again.
        wait_for(lambda: self.launcher.installed_version(SLUG) == "1.3.0", "the update to be installed",
                 timeout=120)
        self.assertTrue(os.path.isfile(os.path.join(self.launcher.game_folder(SLUG), "whats-new.txt")))

        def restarted():
            runs = [steps for pid, steps in self.game_runs_by_pid() if pid != outside.pid]
            return runs[-1] if runs and "exit" in runs[-1] else None
        run = wait_for(restarted, lambda: "the launcher to start the updated game (its log: %r)"
                       % self.launcher.game_log(SLUG)[-1500:])
        self.assertIn("hello ok", run)
        main = self.wait_main_window()
        self.wait_status(main, "Ready.")
        wait_for(lambda: GAME_NAME + " (installed)" in self.ui.list_rows(main),
                 lambda: "the list to show the update installed (rows: %r)" % self.ui.list_rows(main))
        self.assertTrue(self.launcher.alive())


class FriendsTest(SignedInTestCase):
    """Two players: a friend request answered in the Friends window, a
    message sent from it, and an invitation that starts the game with the
    join code handed to the game on its ticket request."""

    accounts = [player("wren"), player("orrin")]

    def friend(self):
        client = e2e.FrameClient(self.server)
        self.addCleanup(client.close)
        reply = client.call(20, {"username": "orrin", "password": "orrin-pass-1"})
        self.assertTrue(reply.get("ok"), reply)
        return client

    @diagnosed
    def test_request_accept_message_invitation(self):
        main = self.sign_in_player()
        self.install_first_game(main)
        orrin = self.friend()

        # orrin asks; wren's launcher announces it and wren accepts.
        self.assertTrue(orrin.call(48, {"friend": "wren"}).get("ok"))
        summary, body = self.notes.wait_summary("Friend request from ")
        self.assertEqual(summary, "Friend request from orrin")
        self.assertEqual(body, "orrin wants to be your friend. Open Friends (F4) to answer.")
        self.wait_status(main, "Friend request from orrin.")

        self.ui.press_button(main, "Friends (F4)")
        friends = self.ui.wait_window("Friends")
        self.wait_status(friends, "1.")
        self.ui.press_button(friends, "Accept")
        wait_for(lambda: self._friend_status(orrin, "wren") == "accepted", "the request to be accepted")
        self.wait_status(friends, "1.")

        # A message from the friend menu of orrin's row.
        self.ui.activate_first_row(friends)
        self.ui.choose_popup_item("Send a message to orrin...")
        self.answer_prompt("Send a message", "Message to orrin:", "See you at the floating islands")
        self.wait_status(friends, "Sent to orrin. They will see it when their launcher is next open.")
        messages = orrin.call(76, {}).get("messages", [])
        self.assertEqual([(m.get("from"), m.get("body")) for m in messages],
                         [("wren", "See you at the floating islands")])
        self.ui.press_button(friends, "Close")
        self.ui.wait_window_gone("Friends")

        # orrin plays with a join code and writes: an invitation.
        self.assertTrue(orrin.call(52, {"game": SLUG, "status": "Above the clouds", "joinable": "room-7"})["ok"])
        self.assertTrue(orrin.call(74, {"to": "wren", "body": "Fly with me!"})["ok"])
        summary, body = self.notes.wait_summary("Invitation from ")
        self.assertEqual((summary, body), ("Invitation from orrin", "Fly with me!"))
        runs_before = len(self.game_runs())
        self.close_message("Invitation from orrin", "Fly with me!\n\nStart %s and join them?" % GAME_NAME,
                           "Yes", kind="Question")
        self.wait_hidden()
        run = self.wait_game_run(runs_before)
        self.assertIn('intent: {"join":"room-7"}', run)
        self.wait_main_window()

    def _friend_status(self, client, name):
        for f in client.call(46, {}).get("friends", []):
            if f.get("username") == name:
                return f.get("status")
        return None


class ServerRestartTest(SignedInTestCase):
    """The account server dies under an open main window and comes back on
    the same port."""

    accounts = [player("wren")]

    @diagnosed
    def test_refresh_without_server_then_resume(self):
        main = self.sign_in_player()
        rows = self.ui.list_rows(main)
        with open(os.path.join(e2e.CATALOGUE_DIR, "seed.json"), encoding="utf-8") as f:
            catalogue_size = len(json.load(f)["games"])
        self.assertEqual(len(rows), catalogue_size, rows)

        self.server.kill()
        self.ui.key(MAIN_TITLE, "F5")
        self.wait_status(main, "No games are available yet.")
        self.assertEqual(self.ui.list_rows(main), [])
        action = self.ui.button(main, "Install")
        self.assertIsNotNone(action, "the action button should read Install")
        self.assertFalse(self.ui.sensitive(action), "the action button should be disabled")
        self.assertTrue(self.launcher.alive(), "the launcher ended without its server")
        self.fail_on_error_box()

        requests_before = len(self.server.requests())
        self.server.restart()
        self.ui.press_menu_item(main, "Games", "Refresh games")
        self.wait_status(main, "Ready.")
        wait_for(lambda: len(self.ui.list_rows(main)) == catalogue_size, "the games list to fill again")
        after = [r["opcode"] for r in self.server.requests()[requests_before:]]
        self.assertIn(1, after, "no resume after the restart: %r" % after)
        self.assertEqual(after[after.index(1) + 1], 10, "the refresh was not retried after the resume: %r" % after)
        self.assertTrue(self.launcher.alive())


if __name__ == "__main__":
    if not in_own_session():
        sys.exit(reexec_in_session())
    # pyatspi's own use of deprecated libatspi calls; unittest keeps a
    # filter given as an interpreter option.
    sys.warnoptions.append("ignore::DeprecationWarning")
    warnings.simplefilter("ignore", DeprecationWarning)
    # A wait that hangs inside an accessibility call shows where on SIGUSR1.
    faulthandler.register(signal.SIGUSR1)
    unittest.main(verbosity=2)

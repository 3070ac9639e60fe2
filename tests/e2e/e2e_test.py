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
import shutil
import signal
import subprocess
import sys
import time
import traceback
import unittest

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
        seed_path = os.path.join(self.work, "seed.json")
        with open(seed_path, "w", encoding="utf-8") as f:
            json.dump(seed, f)
        self.server = e2e.DevServer(os.path.join(self.work, "server"), seed_path, self.files)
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

    def tearDown(self):
        pass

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
            return self.ui.find_window(MAIN_TITLE)
        return wait_for(main, "the main window", timeout)

    def status_line(self, main):
        """The window's one-line status: the last label of the main window."""
        labels = self.ui.labels(main)
        return labels[-1] if labels else None

    def wait_status(self, main, text, timeout=WAIT):
        wait_for(lambda: self.status_line(main) == text, "the status line to read %r (it reads %r)"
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
        return wait_for(box, "a message titled %r saying %r (showing: %r)"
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
        self.close_message("Install", SLUG + " is installed and ready to play.", timeout=120)
        wait_for(lambda: self.ui._enabled_button(main, "Play"), "the action button to read Play")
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
        # Storing the address mails one code, asking for one mails another:
        # the last one counts.
        wait_for(lambda: len(self.server.verification_codes(user)) >= 2, "the verification codes in the log")
        code = self.server.verification_codes(user)[-1]
        self.answer_prompt("Verify your email address", "A verification code has been sent to", code)
        self.close_message("Verify your email address", "Your email address is verified.", kind="Information")

        main = self.wait_main_window()
        wait_for(lambda: "Signed in as %s." % user in ui.labels(main), "the signed-in header")
        self.wait_status(main, "Ready.")
        self.assertTrue(os.path.isfile(self.launcher.saved_sign_in), "no saved sign-in after Remember me")
        self.assertNotIn(password.encode(), open(self.launcher.saved_sign_in, "rb").read(),
                         "the saved sign-in holds the password in the clear")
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


if __name__ == "__main__":
    if not in_own_session():
        sys.exit(reexec_in_session())
    # A wait that hangs inside an accessibility call shows where on SIGUSR1.
    faulthandler.register(signal.SIGUSR1)
    unittest.main(verbosity=2)

#!/usr/bin/env python3
"""The packed demo games against a local-service peer.

Each archive of the demo catalogue is unpacked with Info-ZIP's `unzip` (as a
player's machine would see it), its program is started the way the launcher
starts games (no arguments, working folder = the program's folder) and talks
to a small peer that speaks the local game protocol on loopback. The peer
listens on a free port, handed to the game through DEMO_GAME_PORT, except in
the default-port case, which CTest runs under the port30001 resource lock.

The Windows demo games are run through Wine in the prefix that CTest's
Wine fixture made for this test run (CV_TEST_WINE_PREFIX); without Wine or
without that prefix they are skipped.

  demo_game_test.py --catalogue DIR [--default-port]
"""

import argparse
import hashlib
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HEADER = struct.Struct(">IHH")
CATALOGUE = None
TIMEOUT = 30


def wait_for(predicate, timeout=TIMEOUT):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


class LocalPeer:
    """Answers one game connection at a time like the launcher's local service
    would, with canned replies; records every request (opcode, body)."""

    def __init__(self, port=0, hello_reply=None, save=None, intent=None):
        self.requests = []
        self.hello_reply = hello_reply or (2, {"ok": True})
        self.save = save
        self.intent = intent
        self.ticket = "t" * 40
        self.unlocked = set()
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # A fixed port may still be held by another program for a moment
        # (another test run on this machine); wait for it, bounded.
        end = time.monotonic() + (TIMEOUT * 2 if port else 0)
        while True:
            try:
                self.sock.bind(("127.0.0.1", port))
                break
            except OSError:
                if time.monotonic() >= end:
                    raise
                time.sleep(0.2)
        self.sock.listen(4)
        self.sock.settimeout(TIMEOUT)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def close(self):
        self.sock.close()
        self.thread.join(TIMEOUT)

    def recorded(self):
        with self.lock:
            return list(self.requests)

    def _serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(TIMEOUT)
            first = True
            while True:
                frame = self._read(conn)
                if frame is None:
                    return
                opcode, version, body = frame
                with self.lock:
                    self.requests.append((opcode, version, body))
                if first:
                    first = False
                    self._send(conn, *self.hello_reply)
                    if self.hello_reply[0] != 2:
                        return
                    continue
                self._send(conn, opcode + 1, self._answer(opcode, body))

    def _answer(self, opcode, body):
        if opcode == 30:
            return {"ok": True, "save": self.save}
        if opcode == 32:
            self.save = body.get("save")
            return {"ok": "save" in body}
        if opcode == 40:
            return {"achievements": [{"code": "first_launch", "name": "First", "unlocked_at": None},
                                     {"code": "third_run", "name": "Third"}]}
        if opcode == 42:
            new = body.get("code") not in self.unlocked
            self.unlocked.add(body.get("code"))
            return {"ok": True, "newly_unlocked": new}
        if opcode == 46:
            return {"ok": True, "friends": [{"username": "orrin", "status": "accepted"}]}
        if opcode == 52:
            return {"ok": True}
        if opcode == 58:
            reply = {"ok": True, "ticket": self.ticket}
            if self.intent is not None:
                reply["intent"] = self.intent
                self.intent = None
            return reply
        return {"message": "unsupported opcode on local hop"}

    @staticmethod
    def _read(conn):
        head = LocalPeer._exact(conn, HEADER.size)
        if head is None:
            return None
        length, opcode, version = HEADER.unpack(head)
        payload = LocalPeer._exact(conn, length) if length else b""
        if payload is None:
            return None
        try:
            body = json.loads(payload.decode("utf-8"))
        except ValueError:
            body = {"<not json>": payload.decode("utf-8", "replace")}
        return opcode, version, body

    @staticmethod
    def _exact(conn, n):
        data = b""
        while len(data) < n:
            try:
                chunk = conn.recv(n - len(data))
            except OSError:
                return None
            if not chunk:
                return None
            data += chunk
        return data

    @staticmethod
    def _send(conn, opcode, body):
        payload = json.dumps(body, separators=(",", ":")).encode("utf-8")
        try:
            conn.sendall(HEADER.pack(len(payload), opcode, 1) + payload)
        except OSError:
            pass


def load_catalogue():
    with open(os.path.join(CATALOGUE, "catalogue.json"), encoding="utf-8") as f:
        return json.load(f)["games"]


def first_of(platform):
    return next((g for g in load_catalogue() if g.get("platform", "linux") == platform), None)


def wine_environment():
    """The environment additions for running a Windows program in the test
    run's prefix, or None when this machine cannot."""
    prefix = os.environ.get("CV_TEST_WINE_PREFIX", "")
    if not prefix or not os.path.isdir(prefix) or shutil.which("wine") is None:
        return None
    return {"WINEPREFIX": prefix, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d"}


def command_for(game, program, env):
    """How the game's program is started: directly, or through Wine for a
    Windows build (adding Wine's settings to `env`)."""
    if game.get("platform", "linux") != "windows":
        return [program]
    env.update(wine_environment() or {})
    return ["wine", program]


def playable(test, game):
    if game.get("platform", "linux") == "windows" and wine_environment() is None:
        test.skipTest("no Wine or no test prefix (CV_TEST_WINE_PREFIX) to run the Windows demo game in")


class DemoGameTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="cv-demo-test-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def unpack(self, game):
        folder = os.path.join(self.tmp, game["slug"])
        subprocess.run(["unzip", "-q", game["archive"], "-d", folder], check=True, timeout=TIMEOUT)
        return folder, os.path.join(folder, game["program"])

    def run_game(self, program, port, extra_env=None, args=(), game=None):
        env = dict(os.environ)
        env.pop("DEMO_GAME_STAY", None)
        env["DEMO_GAME_SECONDS"] = "0"
        if port is None:
            env.pop("DEMO_GAME_PORT", None)
        else:
            env["DEMO_GAME_PORT"] = str(port)
        env.update(extra_env or {})
        command = command_for(game or {}, program, env)
        return subprocess.run([*command, *args], cwd=os.path.dirname(program), env=env, timeout=TIMEOUT,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    @staticmethod
    def log_of(program):
        with open(os.path.join(os.path.dirname(program), "demo_game.log"), encoding="utf-8") as f:
            return f.read()

    def check_session(self, slug, requests, expected_runs):
        """The request sequence of one play session, as (opcode, body) rows."""
        expected = [(1, {"request_game": slug}), (30, {}),
                    (32, None), (40, {}), (42, {"code": "first_launch"})]
        if expected_runs >= 3:
            expected.append((42, {"code": "third_run"}))
        expected += [(46, {}), (52, {"status": "Run %d, exploring" % expected_runs, "joinable": ""}), (58, {})]
        got = [(op, body) for op, _, body in requests]
        self.assertEqual([op for op, _ in got], [op for op, _ in expected], "opcodes: %r" % (got,))
        for i, ((op, body), (_, want)) in enumerate(zip(got, expected)):
            if want is not None:
                self.assertEqual(body, want, "request %d (opcode %d)" % (i, op))
        save = got[2][1].get("save", {})
        self.assertEqual(save.get("runs"), expected_runs)
        self.assertIsInstance(save.get("last_played"), int)
        for _, version, _ in requests:
            self.assertEqual(version, 1)

    def test_archives_match_their_checksums_and_hold_an_executable_program(self):
        games = load_catalogue()
        self.assertGreaterEqual(len(games), 2)
        with open(os.path.join(CATALOGUE, "seed.json"), encoding="utf-8") as f:
            seed = {g["slug"]: g for g in json.load(f)["games"]}
        for game in games:
            with self.subTest(slug=game["slug"]):
                with open(game["archive"], "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                self.assertEqual(digest, game["checksum"])
                build = seed[game["slug"]]["build"]
                self.assertEqual(build["checksum"], digest)
                self.assertEqual("/" + build["file"], game["url_path"])
                self.assertEqual(build["version"], seed[game["slug"]]["latest_version"])
                self.assertTrue(os.path.isfile(os.path.join(CATALOGUE, "files", build["file"])))
                _, program = self.unpack(game)
                self.assertTrue(os.access(program, os.X_OK), program)
        with open(os.path.join(CATALOGUE, "files", "games", "launcher_version.txt"), encoding="utf-8") as f:
            self.assertEqual(f.read().split(), ["0.41"])

    def test_each_game_plays_a_session_named_after_its_program(self):
        for game in load_catalogue():
            with self.subTest(slug=game["slug"]):
                playable(self, game)
                _, program = self.unpack(game)
                peer = LocalPeer(save={"runs": 2}, intent={"join": "lobby-7"})
                try:
                    result = self.run_game(program, peer.port, game=game)
                finally:
                    peer.close()
                self.assertEqual(result.returncode, 0, result.stdout)
                self.check_session(game["slug"], peer.recorded(), expected_runs=3)
                log = self.log_of(program)
                self.assertIn("hello ok", log)
                self.assertIn("store save ok: runs=3", log)
                self.assertIn("unlock third_run: ok=true newly_unlocked=true", log)
                self.assertIn('intent: {"join":"lobby-7"}', log)
                self.assertNotIn(peer.ticket, log)
                self.assertNotIn(peer.ticket, result.stdout)

    def test_outcomes(self):
        game = load_catalogue()[0]
        _, program = self.unpack(game)
        refusal = "nobody is signed in to the launcher yet"
        # (case, hello reply or None for no listener, extra env, exit code, text expected in the log)
        rows = [
            ("first run, no save", (2, {"ok": True}), {}, 0, "store save ok: runs=1"),
            ("hello refused", (3, {"message": refusal}), {}, 2, "hello refused: " + refusal),
            ("no launcher listening", None, {}, 3, "connect failed"),
            ("slug file beside the program", (2, {"ok": True}), {"slug_file": "ember-keep"}, 0, "slug=ember-keep"),
        ]
        slug_file = os.path.join(os.path.dirname(program), "game_slug.txt")
        for case, hello, extra, code, text in rows:
            with self.subTest(case=case):
                for stale in (slug_file, os.path.join(os.path.dirname(program), "demo_game.log")):
                    if os.path.exists(stale):
                        os.remove(stale)
                if "slug_file" in extra:
                    with open(slug_file, "w", encoding="utf-8") as f:
                        f.write(extra["slug_file"] + "\r\n")
                peer = None
                probe = None
                if hello is not None:
                    peer = LocalPeer(hello_reply=hello)
                    port = peer.port
                else:
                    # Bound but not listening, and held until the game has
                    # run: nothing answers there, and nothing else can take it.
                    probe = socket.socket()
                    probe.bind(("127.0.0.1", 0))
                    port = probe.getsockname()[1]
                try:
                    result = self.run_game(program, port)
                finally:
                    if peer:
                        peer.close()
                    if probe:
                        probe.close()
                self.assertEqual(result.returncode, code, "%s: %s" % (case, result.stdout))
                self.assertIn(text, self.log_of(program), case)
                if peer and "slug_file" in extra:
                    self.assertEqual(peer.recorded()[0][2], {"request_game": extra["slug_file"]})
                if case == "first run, no save":
                    self.check_session(game["slug"], peer.recorded(), expected_runs=1)

    def test_stays_until_terminated_when_asked(self):
        game = load_catalogue()[0]
        _, program = self.unpack(game)
        peer = LocalPeer()
        env = dict(os.environ, DEMO_GAME_PORT=str(peer.port), DEMO_GAME_STAY="1")
        proc = subprocess.Popen([program], cwd=os.path.dirname(program), env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            log_path = os.path.join(os.path.dirname(program), "demo_game.log")

            def playing():
                return os.path.exists(log_path) and "playing until closed" in self.log_of(program)

            self.assertTrue(wait_for(playing), "the game never reached its play loop")
            self.assertIsNone(proc.poll(), "the game ended although it was asked to stay")
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(TIMEOUT), 0)
            self.assertTrue(self.log_of(program).rstrip().endswith("exit"))
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(TIMEOUT)
            peer.close()


class DefaultPortTest(unittest.TestCase):
    """Without DEMO_GAME_PORT the game talks to 127.0.0.1:30001."""

    def test_hello_reaches_the_fixed_local_port(self):
        for platform in ("linux", "windows"):
            game = first_of(platform)
            if game is None:
                continue
            with self.subTest(platform=platform):
                playable(self, game)
                self.hello_on_fixed_port(game)

    def hello_on_fixed_port(self, game):
        tmp = tempfile.mkdtemp(prefix="cv-demo-test-")
        try:
            subprocess.run(["unzip", "-q", game["archive"], "-d", tmp], check=True, timeout=TIMEOUT)
            program = os.path.join(tmp, game["program"])
            peer = LocalPeer(port=30001)
            try:
                env = {k: v for k, v in os.environ.items() if not k.startswith("DEMO_GAME_")}
                env["DEMO_GAME_SECONDS"] = "0"
                result = subprocess.run(command_for(game, program, env), cwd=os.path.dirname(program), env=env,
                                        timeout=TIMEOUT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            finally:
                peer.close()
            self.assertEqual(result.returncode, 0, result.stdout)
            self.assertEqual(peer.recorded()[0][:2], (1, 1))
            self.assertEqual(peer.recorded()[0][2], {"request_game": game["slug"]})
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


def main():
    global CATALOGUE
    p = argparse.ArgumentParser()
    p.add_argument("--catalogue", required=True)
    p.add_argument("--default-port", action="store_true")
    args, rest = p.parse_known_args()
    CATALOGUE = os.path.abspath(args.catalogue)
    loader = unittest.TestLoader()
    suite = loader.loadTestsFromTestCase(DefaultPortTest if args.default_port else DemoGameTest)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Self-test of the development server: every opcode, the switches and the
HTTP server, over real TLS against the server run as a child process."""

import hashlib
import http.client
import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "devserver.py")
HEADER = struct.Struct(">IHH")
TIMEOUT = 20


class Server:
    def __init__(self, data, *extra):
        self.data = data
        ready = os.path.join(data, "ready.json")
        if os.path.exists(ready):
            os.unlink(ready)
        os.makedirs(data, exist_ok=True)
        self.err = open(os.path.join(data, "stderr.txt"), "w")
        self.proc = subprocess.Popen([sys.executable, SCRIPT, "serve", "--data", data, "--port", "0",
                                      "--http-port", "0", "--ready-file", ready] + list(extra),
                                     stdout=subprocess.DEVNULL, stderr=self.err)
        deadline = time.monotonic() + 60
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("server did not start: " + open(self.err.name).read())
            time.sleep(0.02)
        with open(ready) as f:
            self.ready = json.load(f)
        self.port = self.ready["port"]
        self.http_port = self.ready["http_port"]
        self.ca = self.ready["ca_file"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.err.close()

    def admin(self, *args, check=True):
        res = subprocess.run([sys.executable, SCRIPT, "admin", "--data", self.data] + list(args),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
        if check and res.returncode != 0:
            raise AssertionError("admin %s failed: %s" % (args, res.stderr))
        return res

    def control(self, cmd):
        url = "http://127.0.0.1:%d/_control?cmd=%s" % (self.http_port, urllib.parse.quote(cmd))
        with urllib.request.urlopen(url, timeout=TIMEOUT) as r:
            return r.read().decode()

    def log_lines(self):
        with open(self.ready["log_file"], encoding="utf-8") as f:
            return f.read().splitlines()

    def code_for(self, user):
        code = ""
        for line in self.log_lines():
            if line.startswith("verification code for %s <" % user):
                code = line.rsplit(": ", 1)[1]
        return code

    def requests(self):
        return [json.loads(l[len("request "):]) for l in self.log_lines() if l.startswith("request ")]

    def connect(self, **kw):
        return Client(self, **kw)


class Client:
    def __init__(self, server, hostname="localhost", context=None):
        ctx = context or ssl.create_default_context(cafile=server.ca)
        raw = socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT)
        self.sock = ctx.wrap_socket(raw, server_hostname=hostname)

    def close(self):
        self.sock.close()

    def send_raw(self, data):
        self.sock.sendall(data)

    def read_exact(self, n):
        data = b""
        while len(data) < n:
            part = self.sock.recv(n - len(data))
            if not part:
                return None
            data += part
        return data

    def read_frame(self):
        h = self.read_exact(8)
        if h is None:
            return None
        n, op, ver = HEADER.unpack(h)
        payload = self.read_exact(n)
        if payload is None:
            return None
        return op, ver, json.loads(payload.decode("utf-8"))

    def req(self, op, body, version=1):
        p = json.dumps(body, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
        self.sock.sendall(HEADER.pack(len(p), op, version) + p)
        frame = self.read_frame()
        if frame is None:
            return None, None
        return frame[0], frame[2]

    def ok(self, op, body):
        rop, reply = self.req(op, body)
        assert rop == op + 1, (op, rop, reply)
        return reply


class DevServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="devserver-test-")
        cls.files = os.path.join(cls.tmp, "files")
        os.makedirs(os.path.join(cls.files, "games"))
        cls.archive = b"PK\x05\x06" + b"\0" * 18
        with open(os.path.join(cls.files, "games", "alpha-2.0.zip"), "wb") as f:
            f.write(cls.archive)
        with open(os.path.join(cls.files, "games", "launcher_version.txt"), "w") as f:
            f.write("0.42\n")
        seed = {
            "games": [
                {"slug": "alpha", "name": "Alpha", "latest_version": "2.0", "genre": "puzzle",
                 "build": {"version": "2.0", "file": "games/alpha-2.0.zip"},
                 "achievements": [{"code": "a1", "name": "One", "description": "first"},
                                  {"code": "a2", "name": "Two", "description": "second"}]},
                {"slug": "beta", "name": "Beta", "latest_version": "1.0",
                 "build": {"url": "https://cdn.example/beta.zip", "checksum": "", "version": "1.0"}},
            ],
            "accounts": [{"username": "root", "password": "root-pass", "email": "root@example.org",
                          "email_verified": True, "is_admin": True}],
        }
        cls.seed = os.path.join(cls.tmp, "seed.json")
        with open(cls.seed, "w") as f:
            json.dump(seed, f)
        cls.srv = Server(os.path.join(cls.tmp, "data"), "--seed", cls.seed, "--files", cls.files)

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.srv.control("reset")
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()

    def client(self, **kw):
        c = self.srv.connect(**kw)
        self.clients.append(c)
        return c

    def signed_in(self, name, password="secret-pw", email=""):
        c = self.client()
        body = {"username": name, "password": password}
        if email:
            body["email"] = email
        reply = c.ok(22, body)
        if not reply.get("ok"):
            reply = c.ok(20, {"username": name, "password": password})
        self.assertTrue(reply["ok"], reply)
        return c, reply

    # -- accounts and sessions
    def test_create_login_resume(self):
        c = self.client()
        r = c.ok(22, {"username": "carol", "password": "pw-carol", "email": "carol@example.org"})
        self.assertTrue(r["ok"])
        self.assertEqual(len(r["session"]), 64)
        self.assertEqual(r["email"], "carol@example.org")
        self.assertFalse(r["email_verified"])
        self.assertEqual(c.ok(22, {"username": "CAROL", "password": "x"})["error"], "that user name is taken")
        self.assertFalse(c.ok(20, {"username": "carol", "password": "wrong"})["ok"])
        self.assertFalse(c.ok(20, {"username": "nobody", "password": "x"})["ok"])
        r2 = self.client().ok(20, {"username": "carol", "password": "pw-carol"})
        self.assertTrue(r2["ok"])
        fresh = self.client()
        self.assertEqual(fresh.req(46, {})[0], 3)  # not signed in on this connection
        self.assertTrue(fresh.ok(1, {"session": r["session"], "client": "launcher"})["ok"])
        self.assertTrue(fresh.ok(46, {})["ok"])
        self.assertFalse(self.client().ok(1, {"session": "0" * 64, "client": "launcher"})["ok"])
        # The database never holds the password or the token in the clear.
        with open(os.path.join(self.srv.data, "devserver.sqlite"), "rb") as f:
            raw = f.read()
        self.assertNotIn(b"pw-carol", raw)
        self.assertNotIn(r["session"].encode(), raw)
        # The log masks passwords and tokens.
        log = "\n".join(self.srv.log_lines())
        self.assertNotIn("pw-carol", log)
        self.assertNotIn(r["session"], log)
        created = [q for q in self.srv.requests() if q["opcode"] == 22 and isinstance(q["body"], dict) and q["body"].get("username") == "carol"][0]
        self.assertEqual(created["body"], {"username": "carol", "password": "***", "email": "carol@example.org"})

    def test_create_refusals(self):
        c = self.client()
        for body, error in [({"username": "", "password": "x"}, "user names"),
                            ({"username": "has space", "password": "x"}, "user names"),
                            ({"username": "dave", "password": ""}, "choose a password"),
                            ({"username": "dave", "password": "x", "email": "no-at"}, "not valid")]:
            r = c.ok(22, body)
            self.assertFalse(r["ok"], body)
            self.assertIn(error, r["error"], body)

    def test_banned_and_sessions_revoked(self):
        c, r = self.signed_in("eve")
        self.srv.admin("update-user", "eve", json.dumps({"banned": True, "ban_reason": "cheating"}))
        r2 = self.client().ok(20, {"username": "eve", "password": "secret-pw"})
        self.assertFalse(r2["ok"])
        self.assertEqual(r2["error"], "this account has been banned: cheating")
        self.assertFalse(self.client().ok(1, {"session": r["session"], "client": "launcher"})["ok"])
        self.assertEqual(c.req(46, {})[0], 3)

    def test_verification(self):
        c, r = self.signed_in("fred", email="fred@example.org")
        first = self.srv.code_for("fred")
        self.assertRegex(first, r"^\d{6}$")
        self.assertTrue(c.ok(54, {})["ok"])
        code = self.srv.code_for("fred")
        if code != first:
            self.assertFalse(c.ok(56, {"code": first})["ok"])
        self.assertFalse(c.ok(56, {"code": "abc"})["ok"])
        self.assertTrue(c.ok(56, {"code": code})["ok"])
        self.assertTrue(c.ok(20, {"username": "fred", "password": "secret-pw"})["email_verified"])
        self.assertFalse(c.ok(54, {})["ok"])
        # Changing the address needs a new verification.
        r = c.ok(28, {"fields": {"email": "fred2@example.org"}})
        self.assertEqual((r["ok"], r["email"], r["email_verified"]), (True, "fred2@example.org", False))
        self.assertIn("fred2@example.org", [l for l in self.srv.log_lines() if "fred <" in l][-1])
        self.assertFalse(c.ok(28, {"fields": {"email": "bad"}})["ok"])
        self.assertFalse(c.ok(28, {})["ok"])
        for _ in range(5):
            c.ok(56, {"code": "x"})
        self.assertIn("too many", c.ok(56, {"code": self.srv.code_for("fred")})["error"])

    # -- catalogue
    def test_games_and_builds(self):
        c = self.client()
        games = c.ok(10, {})["games"]
        self.assertEqual([g["slug"] for g in games], ["alpha", "beta"])
        self.assertEqual(games[0], {"slug": "alpha", "name": "Alpha", "latest_version": "2.0", "genre": "puzzle"})
        b = c.ok(12, {"slug": "alpha", "platform": "windows"})
        self.assertEqual(b["url"], "http://127.0.0.1:%d/games/alpha-2.0.zip" % self.srv.http_port)
        self.assertEqual(b["checksum"], hashlib.sha256(self.archive).hexdigest())
        self.assertEqual(b["version"], "2.0")
        self.assertEqual(c.ok(12, {"slug": "beta", "platform": "windows"})["checksum"], "")
        for body in ({"slug": "gamma", "platform": "windows"}, {"slug": "alpha", "platform": "linux"}):
            r = c.ok(12, body)
            self.assertFalse(r["ok"])
            self.assertNotIn("url", r)
        with urllib.request.urlopen(b["url"], timeout=TIMEOUT) as resp:
            self.assertEqual(resp.read(), self.archive)

    def test_seed_replaces_catalogue(self):
        data = os.path.join(self.tmp, "data-empty")
        empty = os.path.join(self.tmp, "empty.json")
        with open(empty, "w") as f:
            f.write('{"games": []}')
        s = Server(data, "--seed", empty)
        try:
            c = s.connect()
            self.assertEqual(c.ok(10, {})["games"], [])
            c.close()
            res = s.admin("seed", self.seed)
            self.assertEqual(res.returncode, 0)
            c = s.connect()
            self.assertEqual(len(c.ok(10, {})["games"]), 2)
            c.close()
            bad = os.path.join(self.tmp, "bad.json")
            with open(bad, "w") as f:
                f.write('{"games": [{"name": "no slug", "build": {"file": "x.zip"}}]}')
            self.assertNotEqual(s.admin("seed", bad, check=False).returncode, 0)
            c = s.connect()
            self.assertEqual(len(c.ok(10, {})["games"]), 2)
            c.close()
            # Entries without a slug are listed as they stand.
            odd = os.path.join(self.tmp, "odd.json")
            with open(odd, "w") as f:
                f.write('{"games": [{"name": "no slug"}, {}, {"slug": "alpha", "name": "Alpha"}]}')
            self.assertEqual(s.admin("seed", odd).returncode, 0)
            c = s.connect()
            self.assertEqual(c.ok(10, {})["games"], [{"name": "no slug"}, {}, {"slug": "alpha", "name": "Alpha"}])
            c.close()
        finally:
            s.stop()
        # Restart keeps the data and reuses the CA.
        with open(os.path.join(data, "ca.pem")) as f:
            ca = f.read()
        s = Server(data)
        try:
            with open(os.path.join(data, "ca.pem")) as f:
                self.assertEqual(f.read(), ca)
            c = s.connect()
            self.assertEqual(len(c.ok(10, {})["games"]), 3)
            c.close()
        finally:
            s.stop()

    def test_builtin_seed(self):
        s = Server(os.path.join(self.tmp, "data-builtin"))
        try:
            c = s.connect()
            self.assertEqual([g["slug"] for g in c.ok(10, {})["games"]], ["demo"])
            c.close()
        finally:
            s.stop()

    # -- saves and achievements
    def test_saves(self):
        c, _ = self.signed_in("gina")
        self.assertEqual(c.ok(30, {"game": "alpha"}), {"ok": True})
        for value in ({"level": 3, "name": "Zoë"}, [1, 2], "text", 7, None, True):
            self.assertTrue(c.ok(32, {"game": "alpha", "save": value})["ok"], value)
            self.assertEqual(c.ok(30, {"game": "alpha"}), {"ok": True, "save": value})
        self.assertFalse(c.ok(32, {"game": "nope", "save": 1})["ok"])
        self.assertFalse(c.ok(32, {"game": "alpha"})["ok"])
        self.assertFalse(c.ok(30, {"game": "nope"})["ok"])
        other, _ = self.signed_in("gina2")
        self.assertEqual(other.ok(30, {"game": "alpha"}), {"ok": True})

    def test_achievements(self):
        c, _ = self.signed_in("hank")
        a = c.ok(40, {"game": "alpha"})["achievements"]
        self.assertEqual([x["code"] for x in a], ["a1", "a2"])
        self.assertFalse(any("unlocked_at" in x for x in a))
        self.assertEqual(c.ok(42, {"game": "alpha", "code": "a2"}), {"ok": True, "newly_unlocked": True})
        self.assertEqual(c.ok(42, {"game": "alpha", "code": "a2"}), {"ok": True, "newly_unlocked": False})
        self.assertFalse(c.ok(42, {"game": "alpha", "code": "zz"})["ok"])
        a = c.ok(40, {"game": "alpha"})["achievements"]
        self.assertNotIn("unlocked_at", a[0])
        self.assertRegex(a[1]["unlocked_at"], r"^\d{4}-\d\d-\d\dT")
        self.assertEqual(c.ok(40, {"game": "beta"})["achievements"], [])
        self.assertFalse(c.ok(40, {"game": "nope"})["ok"])
        # Someone else's: friends and administrators only.
        d, _ = self.signed_in("ivy")
        self.assertFalse(d.ok(78, {"username": "hank", "game": "alpha"})["ok"])
        self.srv.admin("friends", "hank", "ivy")
        r = d.ok(78, {"username": "hank", "game": "alpha"})
        self.assertTrue(r["ok"])
        self.assertIn("unlocked_at", r["achievements"][1])
        root = self.client()
        root.ok(20, {"username": "root", "password": "root-pass"})
        self.assertTrue(root.ok(78, {"username": "hank", "game": "alpha"})["ok"])

    # -- friends, presence, messages
    def test_friends_flow(self):
        a, _ = self.signed_in("jack")
        b, _ = self.signed_in("kate")
        self.assertTrue(a.ok(48, {"friend": "kate"})["ok"])
        self.assertFalse(a.ok(48, {"friend": "kate"})["ok"])
        self.assertFalse(a.ok(48, {"friend": "jack"})["ok"])
        self.assertFalse(a.ok(48, {"friend": "ghost"})["ok"])
        fa, fb = a.ok(46, {})["friends"], b.ok(46, {})["friends"]
        self.assertEqual(fa, [{"username": "kate", "status": "pending", "incoming": False, "game": "",
                               "presence": "", "joinable": "", "seconds_since_update": -1}])
        self.assertTrue(fb[0]["incoming"])
        self.assertFalse(a.ok(50, {"friend": "kate", "action": "accept"})["ok"])  # own request
        self.assertFalse(b.ok(50, {"friend": "jack", "action": "bogus"})["ok"])
        self.assertTrue(b.ok(50, {"friend": "jack", "action": "accept"})["ok"])
        self.assertEqual(a.ok(46, {})["friends"][0]["status"], "accepted")
        self.assertTrue(b.ok(52, {"game": "alpha", "status": "level 2", "joinable": "room-1"})["ok"])
        f = a.ok(46, {})["friends"][0]
        self.assertEqual((f["game"], f["presence"], f["joinable"]), ("alpha", "level 2", "room-1"))
        self.assertTrue(0 <= f["seconds_since_update"] <= 5)
        self.assertFalse(b.ok(52, {"game": "nope", "status": "", "joinable": ""})["ok"])
        self.srv.admin("set-presence", "kate", "alpha", "idle", "", "--age", "301")
        self.assertGreaterEqual(a.ok(46, {})["friends"][0]["seconds_since_update"], 301)
        # Messages and invitations.
        self.assertTrue(a.ok(74, {"to": "kate", "body": "hello"})["ok"])
        self.assertTrue(a.ok(74, {"to": "kate", "body": "join me", "game": "alpha", "invite": "room-9"})["ok"])
        self.assertFalse(a.ok(74, {"to": "kate", "body": ""})["ok"])
        self.assertFalse(a.ok(74, {"to": "root", "body": "not a friend"})["ok"])
        msgs = b.ok(76, {})["messages"]
        self.assertEqual([(m["from"], m["body"], m.get("game", ""), m.get("invite", "")) for m in msgs],
                         [("jack", "hello", "", ""), ("jack", "join me", "alpha", "room-9")])
        self.assertEqual(b.ok(76, {})["messages"], [])
        # A message sent from inside a game: the game, and its join code when it publishes one.
        self.assertTrue(a.ok(52, {"game": "alpha", "status": "exploring", "joinable": ""})["ok"])
        self.assertTrue(a.ok(74, {"to": "kate", "body": "in a game"})["ok"])
        self.assertTrue(a.ok(52, {"game": "alpha", "status": "hosting", "joinable": "room-4"})["ok"])
        self.assertTrue(a.ok(74, {"to": "kate", "body": "come along"})["ok"])
        msgs = b.ok(76, {})["messages"]
        self.assertEqual([(m["body"], m.get("game", ""), m.get("invite", "")) for m in msgs],
                         [("in a game", "alpha", ""), ("come along", "alpha", "room-4")])
        # Decline, remove, cancel.
        self.assertTrue(b.ok(50, {"friend": "jack", "action": "remove"})["ok"])
        self.assertEqual(a.ok(46, {})["friends"], [])
        self.assertFalse(b.ok(50, {"friend": "jack", "action": "remove"})["ok"])
        a.ok(48, {"friend": "kate"})
        self.assertTrue(b.ok(50, {"friend": "jack", "action": "decline"})["ok"])
        self.assertEqual(b.ok(46, {})["friends"], [])
        a.ok(48, {"friend": "kate"})
        self.assertTrue(a.ok(50, {"friend": "kate", "action": "remove"})["ok"])
        self.assertEqual(b.ok(46, {})["friends"], [])
        # Asking back accepts.
        a.ok(48, {"friend": "kate"})
        self.assertTrue(b.ok(48, {"friend": "jack"})["accepted"])
        self.assertEqual(a.ok(46, {})["friends"][0]["status"], "accepted")

    def test_ticket(self):
        c, _ = self.signed_in("lena")
        r = c.ok(58, {"game": "alpha"})
        self.assertTrue(r["ok"])
        self.assertTrue(r["ticket"].startswith("lena.alpha."))
        self.assertFalse(c.ok(58, {"game": "nope"})["ok"])

    # -- administration
    def test_admin_operations(self):
        user, _ = self.signed_in("mike")
        for op, body in [(68, {"username": "mike"}), (70, {"username": "mike", "is_admin": True}),
                         (72, {"username": "mike"}), (80, {"contains": ""})]:
            r = user.ok(op, body)
            self.assertEqual(r, {"ok": False, "error": "only administrators may do that"}, op)
        root = self.client()
        self.assertTrue(root.ok(20, {"username": "root", "password": "root-pass"})["is_admin"])
        r = root.ok(68, {"username": "mike"})
        self.assertEqual({k: r[k] for k in ("ok", "username", "email", "email_verified", "banned", "is_dev",
                                            "is_admin")},
                         {"ok": True, "username": "mike", "email": "", "email_verified": False, "banned": False,
                          "is_dev": False, "is_admin": False})
        self.assertFalse(root.ok(68, {"username": "ghost"})["ok"])
        self.assertTrue(root.ok(70, {"username": "mike", "email": "m@example.org", "email_verified": False})["ok"])
        self.assertEqual(self.srv.code_for("mike") != "", True)
        self.assertTrue(root.ok(70, {"username": "mike", "email_verified": True})["ok"])
        self.assertTrue(root.ok(68, {"username": "mike"})["email_verified"])
        self.assertFalse(root.ok(70, {"username": "mike", "shoe_size": 9})["ok"])
        self.assertFalse(root.ok(70, {"username": "mike", "banned": "yes"})["ok"])
        self.assertEqual(root.ok(72, {"username": "mike"}), {"ok": True, "email": "m@example.org"})
        self.assertTrue(root.ok(70, {"username": "mike", "banned": True, "ban_reason": "spam"})["ok"])
        r = root.ok(68, {"username": "mike"})
        self.assertEqual((r["banned"], r["ban_reason"]), (True, "spam"))
        self.assertEqual(user.req(46, {})[0], 3)
        self.assertTrue(root.ok(70, {"username": "mike", "banned": False, "ban_reason": ""})["ok"])
        self.signed_in("mike-newer")
        names = [a["username"] for a in root.ok(80, {"contains": "MIKE"})["accounts"]]
        self.assertEqual(names[:2], ["mike-newer", "mike"])
        self.assertEqual(root.ok(80, {"contains": "zzz-none"})["accounts"], [])
        self.assertIn("root", [a["username"] for a in root.ok(80, {"contains": ""})["accounts"]])

    # -- bad input and switches
    def test_bad_input_gets_error_reply(self):
        c = self.client()
        for payload in [b"", b"not json", b"[1,2]", b'{"a":1} x', b'{"a":NaN}', b"\xff\xfe", b'"\\ud800"',
                        b'{"username":"\\ud800","password":"x"}']:
            c.send_raw(HEADER.pack(len(payload), 22, 1) + payload)
            op, _, body = c.read_frame()
            self.assertEqual(op, 3, payload)
            self.assertIn("message", body)
        self.assertEqual(c.req(99, {})[0], 3)
        self.assertTrue(c.ok(10, {})["ok"])  # the connection still works
        c.send_raw(HEADER.pack(16 * 1024 * 1024 + 1, 10, 1))
        self.assertEqual(c.read_frame()[0], 3)
        self.assertIsNone(c.read_frame())
        # Version is accepted whatever it is; the reply carries 1.
        c2 = self.client()
        c2.sock.sendall(HEADER.pack(2, 10, 7) + b"{}")
        op, ver, _ = c2.read_frame()
        self.assertEqual((op, ver), (11, 1))

    def test_frame_switches(self):
        c = self.client()
        self.srv.control("error_next")
        self.assertEqual(c.req(10, {}), (3, {"message": "the server failed that request"}))
        self.assertEqual(c.req(10, {})[0], 11)
        self.srv.control("drop_next")
        self.assertEqual(c.req(10, {}), (None, None))
        c = self.client()
        self.srv.control("stall_next")
        c.send_raw(HEADER.pack(2, 10, 1) + b"{}")
        h = c.read_exact(8)
        n = HEADER.unpack(h)[0]
        self.assertIsNone(c.read_exact(n))
        c = self.client()
        self.srv.control("drop_next 2")
        self.assertEqual(c.req(10, {}), (None, None))
        c = self.client()
        self.assertEqual(c.req(10, {}), (None, None))
        c = self.client()
        self.srv.control("hang_next")
        c.sock.settimeout(0.5)
        c.send_raw(HEADER.pack(2, 10, 1) + b"{}")
        with self.assertRaises(socket.timeout):
            c.sock.recv(1)
        c.sock.settimeout(TIMEOUT)
        self.srv.control("reset")
        self.assertEqual(c.read_exact(1), None)
        # An opcode filter lets other requests through.
        c = self.client()
        self.srv.control("error_next 2 op=12")
        self.assertEqual(c.req(12, {"slug": "alpha", "platform": "windows"})[0], 3)
        self.assertEqual(c.req(10, {})[0], 11)
        self.assertEqual(c.req(12, {"slug": "alpha", "platform": "windows"})[0], 3)
        self.assertEqual(c.req(12, {"slug": "alpha", "platform": "windows"})[0], 13)
        d, r = self.signed_in("nora")
        self.srv.control("forget_sign_ins")
        self.assertEqual(d.req(46, {})[0], 3)
        self.assertTrue(d.ok(1, {"session": r["session"], "client": "launcher"})["ok"])
        self.assertEqual(d.req(46, {})[0], 47)
        self.srv.control("close_connections")
        self.assertEqual(d.req(10, {}), (None, None))
        with self.assertRaises(urllib.error.HTTPError):
            self.srv.control("no_such_switch")
        switched = [q for q in self.srv.requests() if q.get("switch") == "error_next"]
        self.assertTrue(switched)

    def test_http_switches(self):
        base = "http://127.0.0.1:%d" % self.srv.http_port
        path = "/games/launcher_version.txt"

        def fetch(p):
            with urllib.request.urlopen(base + p, timeout=TIMEOUT) as r:
                return r.status, r.headers, r.read()

        status, headers, body = fetch(path)
        self.assertEqual((status, body, headers["Content-Length"]), (200, b"0.42\n", "5"))
        with self.assertRaises(urllib.error.HTTPError) as e:
            fetch("/games/missing.zip")
        self.assertEqual(e.exception.code, 404)
        with self.assertRaises(urllib.error.HTTPError):
            fetch("/../../etc/passwd")
        self.srv.control("http_404 " + path)
        with self.assertRaises(urllib.error.HTTPError):
            fetch(path)
        self.srv.control("reset")
        self.srv.control("http_redirect /old " + path)
        self.assertEqual(fetch("/old")[2], b"0.42\n")
        self.srv.control("http_nolength " + path)
        status, headers, body = fetch(path)
        self.assertEqual((body, headers["Content-Length"]), (b"0.42\n", None))
        self.srv.control("http_chunked " + path)
        status, headers, body = fetch(path)
        self.assertEqual((body, headers["Transfer-Encoding"]), (b"0.42\n", "chunked"))
        self.srv.control("http_truncate " + path)
        with self.assertRaises(http.client.IncompleteRead):
            fetch(path)
        req = urllib.request.Request(base + "/games/alpha-2.0.zip", headers={"User-Agent": "probe/1 (+x)"})
        with urllib.request.urlopen(req, timeout=TIMEOUT) as r:
            self.assertEqual(r.read(), self.archive)
        self.assertIn('http GET /games/alpha-2.0.zip 200 user-agent="probe/1 (+x)"', self.srv.log_lines())

    # -- TLS
    def test_tls_limits(self):
        c = self.client()
        self.assertIn(c.sock.version(), ("TLSv1.2", "TLSv1.3"))
        with self.assertRaises(ssl.SSLCertVerificationError):
            self.srv.connect(hostname="other.example")
        s = Server(os.path.join(self.tmp, "data-old-tls"), "--tls-max", "1.1")
        try:
            with self.assertRaises(ssl.SSLError):
                s.connect()  # the default client context requires TLS 1.2
            ctx = ssl.create_default_context(cafile=s.ca)
            ctx.minimum_version = ssl.TLSVersion.TLSv1_1
            ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
            old = s.connect(context=ctx)
            self.assertEqual(old.sock.version(), "TLSv1.1")
            old.close()
        finally:
            s.stop()
        s = Server(os.path.join(self.tmp, "data-wrong-name"), "--cert-host", "wrong.example")
        try:
            with self.assertRaises(ssl.SSLCertVerificationError):
                s.connect()
            s.connect(hostname="wrong.example").close()
        finally:
            s.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/env python3
"""Development account server and web server of the Corvessa Vevururovaz studio.

An independent implementation of the account-server protocol (frames over TLS)
and of the studio's web server (plain HTTP files), used by the launcher's tests
and for running the launcher on a developer machine. Standard library only.

  devserver.py serve --data DIR [--host H] [--port N] [--http-port N] ...
  devserver.py admin --data DIR <command> ...

See devserver/README.md for the commands, the seed format and the test switches.
"""

import argparse
import hashlib
import hmac
import http.server
import json
import os
import re
import secrets
import signal
import socket
import socketserver
import sqlite3
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

MAX_PAYLOAD = 16 * 1024 * 1024
HEADER = struct.Struct(">IHH")
ERROR_OPCODE = 3
SESSION_DAYS = 30
CODE_LIFETIME = 24 * 3600
CODE_ATTEMPTS = 5
TICKET_LIFETIME = 300
USERNAME_RE = re.compile(r"^[A-Za-z0-9_.\-]{1,32}$")
SLUG_RE = re.compile(r"^[a-z0-9][a-z0-9_\-]{0,63}$")
MAX_MESSAGE = 2000
PRESENCE_FRESH_SECONDS = 300

BUILTIN_SEED = {
    "games": [
        {
            "slug": "demo",
            "name": "Demo Game",
            "latest_version": "1.0",
            "description": "A small game that shows what the launcher can do.",
            "build": {"version": "1.0", "file": "games/demo-1.0.zip"},
            "achievements": [
                {"code": "first_steps", "name": "First steps", "description": "Start the game."},
                {"code": "saved", "name": "Safe keeping", "description": "Store a cloud save."},
            ],
        }
    ],
}


class RequestError(Exception):
    """Raised by a handler to answer with opcode 3 {"message": text}."""


# ---------------------------------------------------------------------------
# Storage

SCHEMA = """
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT NOT NULL UNIQUE COLLATE NOCASE,
  pw_hash TEXT NOT NULL,
  email TEXT NOT NULL DEFAULT '',
  email_verified INTEGER NOT NULL DEFAULT 0,
  banned INTEGER NOT NULL DEFAULT 0,
  ban_reason TEXT NOT NULL DEFAULT '',
  is_dev INTEGER NOT NULL DEFAULT 0,
  is_admin INTEGER NOT NULL DEFAULT 0,
  created_at REAL NOT NULL);
CREATE TABLE IF NOT EXISTS sessions (
  token_hash TEXT PRIMARY KEY, account_id INTEGER NOT NULL, created_at REAL NOT NULL);
CREATE TABLE IF NOT EXISTS codes (
  account_id INTEGER PRIMARY KEY, code_hash TEXT NOT NULL, email TEXT NOT NULL,
  created_at REAL NOT NULL, attempts INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS games (slug TEXT PRIMARY KEY, position INTEGER NOT NULL, entry TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS builds (
  slug TEXT NOT NULL, platform TEXT NOT NULL, url TEXT NOT NULL, checksum TEXT,
  version TEXT NOT NULL, file TEXT NOT NULL DEFAULT '', PRIMARY KEY (slug, platform));
CREATE TABLE IF NOT EXISTS achievements (
  game TEXT NOT NULL, code TEXT NOT NULL, position INTEGER NOT NULL, name TEXT NOT NULL,
  description TEXT NOT NULL, PRIMARY KEY (game, code));
CREATE TABLE IF NOT EXISTS unlocks (
  account_id INTEGER NOT NULL, game TEXT NOT NULL, code TEXT NOT NULL, unlocked_at TEXT NOT NULL,
  PRIMARY KEY (account_id, game, code));
CREATE TABLE IF NOT EXISTS saves (
  account_id INTEGER NOT NULL, game TEXT NOT NULL, save TEXT NOT NULL, updated_at REAL NOT NULL,
  PRIMARY KEY (account_id, game));
CREATE TABLE IF NOT EXISTS friends (
  requester INTEGER NOT NULL, addressee INTEGER NOT NULL, accepted INTEGER NOT NULL DEFAULT 0,
  created_at REAL NOT NULL, PRIMARY KEY (requester, addressee));
CREATE TABLE IF NOT EXISTS presence (
  account_id INTEGER PRIMARY KEY, game TEXT NOT NULL, status TEXT NOT NULL, joinable TEXT NOT NULL,
  updated_at REAL NOT NULL);
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT, sender INTEGER NOT NULL, recipient INTEGER NOT NULL,
  body TEXT NOT NULL, game TEXT NOT NULL DEFAULT '', invite TEXT NOT NULL DEFAULT '',
  sent_at REAL NOT NULL, delivered INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS tickets (
  id INTEGER PRIMARY KEY AUTOINCREMENT, account_id INTEGER NOT NULL, game TEXT NOT NULL,
  issued_at REAL NOT NULL);
"""


def open_db(data_dir):
    """Opens (creating when new) the database; returns (connection, was_new)."""
    path = os.path.join(data_dir, "devserver.sqlite")
    was_new = not os.path.exists(path)
    db = sqlite3.connect(path, timeout=30, isolation_level=None, check_same_thread=False)
    db.row_factory = sqlite3.Row
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA busy_timeout=30000")
    db.executescript(SCHEMA)
    return db, was_new


def hash_password(password):
    salt = secrets.token_bytes(16)
    n, r, p = 16384, 8, 1
    digest = hashlib.scrypt(password.encode("utf-8"), salt=salt, n=n, r=r, p=p, dklen=32)
    return "scrypt$%d$%d$%d$%s$%s" % (n, r, p, salt.hex(), digest.hex())


_DUMMY_HASH = None


def check_password(stored, password):
    try:
        kind, n, r, p, salt, digest = stored.split("$")
        if kind != "scrypt":
            return False
        got = hashlib.scrypt(password.encode("utf-8"), salt=bytes.fromhex(salt), n=int(n), r=int(r),
                             p=int(p), dklen=len(digest) // 2)
        return hmac.compare_digest(got.hex(), digest)
    except (ValueError, UnicodeEncodeError):
        return False


def sha256_hex(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def now_iso(t=None):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() if t is None else t))


class Log:
    """Append-only text log shared by all threads; each line is written whole."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.file = open(path, "a", encoding="utf-8", errors="backslashreplace")

    def line(self, text):
        with self.lock:
            self.file.write(text.rstrip("\n") + "\n")
            self.file.flush()


def mask_secrets(value):
    if isinstance(value, dict):
        return {k: ("***" if k in ("password", "session") else mask_secrets(v)) for k, v in value.items()}
    if isinstance(value, list):
        return [mask_secrets(v) for v in value]
    return value


def dumps(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=True)


def _refuse_constant(name):
    raise ValueError("not JSON: " + name)


def parse_json_text(data):
    """Strict parse of one JSON text from bytes: UTF-8 only, no NaN/Infinity."""
    text = data.decode("utf-8")
    value = json.loads(text, parse_constant=_refuse_constant)
    # \u escapes can name lone surrogates, which are not text in any encoding.
    json.dumps(value, ensure_ascii=False).encode("utf-8")
    return value


class Store:
    """All persistent state. Every public method is called with `lock` held by
    the caller (the server serialises requests; the admin tool is a process of
    its own and relies on SQLite's locking)."""

    def __init__(self, data_dir, log, files_dir):
        self.data_dir = data_dir
        self.log = log
        self.files_dir = files_dir
        self.db, self.was_new = open_db(data_dir)
        self.lock = threading.RLock()
        self.http_base = ""
        self._checksums = {}
        key = self.meta("ticket_key")
        if key is None:
            key = secrets.token_hex(32)
            self.db.execute("INSERT OR REPLACE INTO meta VALUES ('ticket_key', ?)", (key,))
        self.ticket_key = bytes.fromhex(key)

    def meta(self, key):
        row = self.db.execute("SELECT value FROM meta WHERE key=?", (key,)).fetchone()
        return row["value"] if row else None

    # -- accounts
    def account(self, username):
        return self.db.execute("SELECT * FROM accounts WHERE username=?", (username,)).fetchone()

    def account_by_id(self, account_id):
        return self.db.execute("SELECT * FROM accounts WHERE id=?", (account_id,)).fetchone()

    def create_account(self, username, password, email="", verified=False, admin=False, dev=False):
        """Returns (account row, error text)."""
        if not USERNAME_RE.match(username or ""):
            return None, "user names are 1 to 32 letters, digits, '.', '_' or '-'"
        if not password:
            return None, "choose a password"
        if email and not valid_email(email):
            return None, "that email address is not valid"
        if self.account(username) is not None:
            return None, "that user name is taken"
        self.db.execute(
            "INSERT INTO accounts (username, pw_hash, email, email_verified, is_admin, is_dev, created_at)"
            " VALUES (?, ?, ?, ?, ?, ?, ?)",
            (username, hash_password(password), email, int(bool(verified and email)), int(admin), int(dev),
             time.time()))
        row = self.account(username)
        if email and not verified:
            self.send_code(row)
        return row, ""

    def send_code(self, row):
        """Makes a new verification code for the account's address and 'mails'
        it by writing it to the log."""
        code = "%06d" % secrets.randbelow(1000000)
        self.db.execute("INSERT OR REPLACE INTO codes VALUES (?, ?, ?, ?, 0)",
                        (row["id"], sha256_hex(code), row["email"], time.time()))
        self.log.line("verification code for %s <%s>: %s" % (row["username"], row["email"], code))
        return code

    def new_session(self, row):
        token = secrets.token_hex(32)
        self.db.execute("INSERT INTO sessions VALUES (?, ?, ?)", (sha256_hex(token), row["id"], time.time()))
        return token

    def session_account(self, token):
        if not isinstance(token, str) or not token:
            return None
        row = self.db.execute("SELECT account_id, created_at FROM sessions WHERE token_hash=?",
                              (sha256_hex(token),)).fetchone()
        if row is None or time.time() - row["created_at"] > SESSION_DAYS * 86400:
            return None
        return self.account_by_id(row["account_id"])

    def revoke_sessions(self, account_id=None):
        if account_id is None:
            self.db.execute("DELETE FROM sessions")
        else:
            self.db.execute("DELETE FROM sessions WHERE account_id=?", (account_id,))

    def account_record(self, row):
        return {
            "username": row["username"],
            "email": row["email"],
            "email_verified": bool(row["email_verified"]),
            "banned": bool(row["banned"]),
            "ban_reason": row["ban_reason"],
            "is_dev": bool(row["is_dev"]),
            "is_admin": bool(row["is_admin"]),
            "created_at": now_iso(row["created_at"]),
        }

    def update_user(self, row, fields):
        """Applies administrator field changes; returns an error text or ""."""
        allowed = {"email": str, "email_verified": bool, "banned": bool, "ban_reason": str,
                   "is_dev": bool, "is_admin": bool, "password": str}
        for key, value in fields.items():
            if key == "username":
                continue
            if key not in allowed:
                return "unknown field: " + key
            if not isinstance(value, allowed[key]):
                return "wrong type for field: " + key
        if "email" in fields and fields["email"] and not valid_email(fields["email"]):
            return "that email address is not valid"
        if "password" in fields and not fields["password"]:
            return "choose a password"
        sets, values = [], []
        for key in ("email", "email_verified", "banned", "ban_reason", "is_dev", "is_admin"):
            if key in fields:
                sets.append(key + "=?")
                values.append(int(fields[key]) if isinstance(fields[key], bool) else fields[key])
        if "password" in fields:
            sets.append("pw_hash=?")
            values.append(hash_password(fields["password"]))
        email_changed = "email" in fields and fields["email"] != row["email"]
        if email_changed and "email_verified" not in fields:
            sets.append("email_verified=0")
        if sets:
            self.db.execute("UPDATE accounts SET %s WHERE id=?" % ", ".join(sets), values + [row["id"]])
        if fields.get("banned") is True or "password" in fields:
            self.revoke_sessions(row["id"])
        fresh = self.account_by_id(row["id"])
        if email_changed:
            self.db.execute("DELETE FROM codes WHERE account_id=?", (row["id"],))
            if fresh["email"] and not fresh["email_verified"]:
                self.send_code(fresh)
        return ""

    # -- catalogue
    def apply_seed(self, seed, source="seed"):
        """Replaces the catalogue (games, builds, achievement definitions) with
        the seed's and adds its accounts, friendships and messages. Raises
        ValueError with a readable text on a malformed seed."""
        if not isinstance(seed, dict):
            raise ValueError("the seed must be a JSON object")
        games = seed.get("games", [])
        if not isinstance(games, list):
            raise ValueError('"games" must be an array')
        self.db.execute("BEGIN IMMEDIATE")
        try:
            self.db.execute("DELETE FROM games")
            self.db.execute("DELETE FROM builds")
            self.db.execute("DELETE FROM achievements")
            for position, game in enumerate(games):
                self._seed_game(position, game)
            for acc in seed.get("accounts", []):
                self._seed_account(acc)
            for pair in seed.get("friends", []):
                self._seed_friends(pair)
            self.db.execute("COMMIT")
        except Exception:
            self.db.execute("ROLLBACK")
            raise
        for msg in seed.get("messages", []):
            if not isinstance(msg, dict):
                raise ValueError("each message must be an object")
            err = self.send_message(self.account(str(msg.get("from", ""))), str(msg.get("to", "")),
                                    str(msg.get("body", "")), str(msg.get("game", "")),
                                    str(msg.get("invite", "")), require_friends=False)
            if err:
                raise ValueError("message: " + err)
        self.log.line("info catalogue seeded from %s: %d games" % (source, len(games)))

    def _seed_game(self, position, game):
        if not isinstance(game, dict):
            raise ValueError("each game must be an object")
        entry = {k: v for k, v in game.items() if k not in ("build", "builds", "achievements")}
        if not isinstance(game.get("slug"), str) or not game["slug"]:
            # A catalogue entry without a usable slug is listed as it stands (a
            # launcher must cope with one) but has no builds or achievements.
            if "build" in game or "builds" in game or "achievements" in game:
                raise ValueError('a game with builds or achievements needs a "slug" text')
            self.db.execute("INSERT OR REPLACE INTO games VALUES (?, ?, ?)",
                            ("#%d" % position, position, dumps(entry)))
            return
        slug = game["slug"]
        self.db.execute("INSERT OR REPLACE INTO games VALUES (?, ?, ?)", (slug, position, dumps(entry)))
        builds = dict(game.get("builds", {}))
        if "build" in game:
            builds.setdefault("windows", game["build"])
        for platform, build in builds.items():
            self.set_build(slug, build, platform, game.get("latest_version", ""))
        for pos, ach in enumerate(game.get("achievements", [])):
            if not isinstance(ach, dict) or not isinstance(ach.get("code"), str) or not ach["code"]:
                raise ValueError('each achievement of %s needs a "code" text' % slug)
            self.db.execute("INSERT OR REPLACE INTO achievements VALUES (?, ?, ?, ?, ?)",
                            (slug, ach["code"], pos, str(ach.get("name", ach["code"])),
                             str(ach.get("description", ""))))

    def set_build(self, slug, build, platform="windows", default_version=""):
        if not isinstance(build, dict):
            raise ValueError("the build of %s must be an object" % slug)
        file = str(build.get("file", ""))
        url = build.get("url")
        if url is None:
            url = "{http_base}/" + file.lstrip("/") if file else ""
        checksum = build.get("checksum")
        if checksum is not None:
            checksum = str(checksum)
        self.db.execute("INSERT OR REPLACE INTO builds VALUES (?, ?, ?, ?, ?, ?)",
                        (slug, platform, str(url), checksum, str(build.get("version", default_version)), file))

    def games(self):
        return [json.loads(r["entry"]) for r in self.db.execute("SELECT entry FROM games ORDER BY position, slug")]

    def game_exists(self, slug):
        return isinstance(slug, str) and not slug.startswith("#") and self.db.execute(
            "SELECT 1 FROM games WHERE slug=?", (slug,)).fetchone() is not None

    def build_info(self, slug, platform):
        row = self.db.execute("SELECT * FROM builds WHERE slug=? AND platform=?", (slug, platform)).fetchone()
        if row is None:
            return None
        checksum = row["checksum"]
        if checksum is None:
            checksum = self._file_checksum(row["file"]) if row["file"] else ""
        return {"url": row["url"].replace("{http_base}", self.http_base), "checksum": checksum,
                "version": row["version"]}

    def _file_checksum(self, rel):
        path = safe_join(self.files_dir, rel)
        if path is None:
            return ""
        try:
            st = os.stat(path)
        except OSError:
            return ""
        key = (path, st.st_size, st.st_mtime_ns)
        if key not in self._checksums:
            h = hashlib.sha256()
            with open(path, "rb") as f:
                for chunk in iter(lambda: f.read(1 << 20), b""):
                    h.update(chunk)
            self._checksums[key] = h.hexdigest()
        return self._checksums[key]

    # -- achievements
    def achievements(self, account_id, game):
        rows = self.db.execute(
            "SELECT a.code, a.name, a.description, u.unlocked_at FROM achievements a"
            " LEFT JOIN unlocks u ON u.game=a.game AND u.code=a.code AND u.account_id=?"
            " WHERE a.game=? ORDER BY a.position, a.code", (account_id, game))
        out = []
        for r in rows:
            e = {"code": r["code"], "name": r["name"], "description": r["description"]}
            if r["unlocked_at"] is not None:
                e["unlocked_at"] = r["unlocked_at"]
            out.append(e)
        return out

    def unlock(self, account_id, game, code):
        """Returns None for an unknown achievement, else whether it was new."""
        if self.db.execute("SELECT 1 FROM achievements WHERE game=? AND code=?", (game, code)).fetchone() is None:
            return None
        cur = self.db.execute("INSERT OR IGNORE INTO unlocks VALUES (?, ?, ?, ?)",
                              (account_id, game, code, now_iso()))
        return cur.rowcount == 1

    # -- friends
    def relation(self, a, b):
        """The friendship row between two account ids in either direction."""
        return self.db.execute(
            "SELECT * FROM friends WHERE (requester=? AND addressee=?) OR (requester=? AND addressee=?)",
            (a, b, b, a)).fetchone()

    def are_friends(self, a, b):
        rel = self.relation(a, b)
        return rel is not None and bool(rel["accepted"])

    def friends(self, account_id):
        rows = self.db.execute(
            "SELECT f.requester, f.addressee, f.accepted, a.id AS other_id, a.username FROM friends f"
            " JOIN accounts a ON a.id = CASE WHEN f.requester=? THEN f.addressee ELSE f.requester END"
            " WHERE f.requester=? OR f.addressee=? ORDER BY a.username COLLATE NOCASE",
            (account_id, account_id, account_id))
        out = []
        now = time.time()
        for r in rows:
            e = {"username": r["username"], "status": "accepted" if r["accepted"] else "pending",
                 "incoming": (not r["accepted"]) and r["addressee"] == account_id,
                 "game": "", "presence": "", "joinable": "", "seconds_since_update": -1}
            if r["accepted"]:
                p = self.db.execute("SELECT * FROM presence WHERE account_id=?", (r["other_id"],)).fetchone()
                if p is not None:
                    e.update(game=p["game"], presence=p["status"], joinable=p["joinable"],
                             seconds_since_update=max(0, int(now - p["updated_at"])))
            out.append(e)
        return out

    def add_friend(self, me, name):
        other = self.account(name) if isinstance(name, str) and name else None
        if other is None:
            return {"ok": False, "error": "there is no account with that name"}
        if other["id"] == me["id"]:
            return {"ok": False, "error": "you cannot add yourself as a friend"}
        rel = self.relation(me["id"], other["id"])
        if rel is not None:
            if rel["accepted"]:
                return {"ok": False, "error": "you are already friends with " + other["username"]}
            if rel["requester"] == me["id"]:
                return {"ok": False, "error": "you have already asked " + other["username"]}
            # They asked first: asking back accepts.
            self.db.execute("UPDATE friends SET accepted=1 WHERE requester=? AND addressee=?",
                            (other["id"], me["id"]))
            return {"ok": True, "accepted": True}
        self.db.execute("INSERT INTO friends VALUES (?, ?, 0, ?)", (me["id"], other["id"], time.time()))
        return {"ok": True, "accepted": False}

    def answer_friend(self, me, name, action):
        other = self.account(name) if isinstance(name, str) and name else None
        if action not in ("accept", "decline", "remove"):
            return {"ok": False, "error": "unknown action"}
        if other is None:
            return {"ok": False, "error": "there is no account with that name"}
        rel = self.relation(me["id"], other["id"])
        if action in ("accept", "decline"):
            if rel is None or rel["accepted"] or rel["addressee"] != me["id"]:
                return {"ok": False, "error": "there is no request from " + other["username"]}
            if action == "accept":
                self.db.execute("UPDATE friends SET accepted=1 WHERE requester=? AND addressee=?",
                                (other["id"], me["id"]))
            else:
                self.db.execute("DELETE FROM friends WHERE requester=? AND addressee=?", (other["id"], me["id"]))
            return {"ok": True}
        if rel is None:
            return {"ok": False, "error": other["username"] + " is not on your friends list"}
        self.db.execute("DELETE FROM friends WHERE requester=? AND addressee=?", (rel["requester"], rel["addressee"]))
        return {"ok": True}

    def set_presence(self, account_id, game, status, joinable, updated_at=None):
        self.db.execute("INSERT OR REPLACE INTO presence VALUES (?, ?, ?, ?, ?)",
                        (account_id, game, status, joinable, time.time() if updated_at is None else updated_at))

    def invitation_context(self, account_id):
        """(game, join code) of the sender's presence while it is fresh, else ("", "")."""
        p = self.db.execute("SELECT * FROM presence WHERE account_id=?", (account_id,)).fetchone()
        if p is None or not p["game"] or time.time() - p["updated_at"] > PRESENCE_FRESH_SECONDS:
            return "", ""
        return p["game"], p["joinable"]

    # -- messages
    def send_message(self, me, to, body, game="", invite="", require_friends=True):
        """Returns an error text or ""."""
        if me is None:
            return "there is no account with that name"
        other = self.account(to) if to else None
        if other is None:
            return "there is no account with that name"
        if require_friends and not self.are_friends(me["id"], other["id"]):
            return "you can only send messages to your friends"
        if not body.strip():
            return "the message is empty"
        if len(body) > MAX_MESSAGE:
            return "the message is too long"
        if game and not self.game_exists(game):
            return "there is no game called " + game
        self.db.execute("INSERT INTO messages (sender, recipient, body, game, invite, sent_at) VALUES (?, ?, ?, ?, ?, ?)",
                        (me["id"], other["id"], body, game, invite, time.time()))
        return ""

    def take_messages(self, account_id):
        rows = self.db.execute(
            "SELECT m.id, m.body, m.game, m.invite, m.sent_at, a.username FROM messages m"
            " JOIN accounts a ON a.id=m.sender WHERE m.recipient=? AND m.delivered=0 ORDER BY m.id",
            (account_id,)).fetchall()
        if rows:
            self.db.execute("UPDATE messages SET delivered=1 WHERE recipient=? AND id<=?", (account_id, rows[-1]["id"]))
        out = []
        for r in rows:
            m = {"from": r["username"], "body": r["body"], "sent_at": now_iso(r["sent_at"])}
            if r["game"]:
                m["game"] = r["game"]
            if r["invite"]:
                m["invite"] = r["invite"]
            out.append(m)
        return out

    def _seed_account(self, acc):
        if not isinstance(acc, dict):
            raise ValueError("each account must be an object")
        name = acc.get("username")
        if self.account(name) is not None:
            return
        row, err = self.create_account(name, acc.get("password", ""), acc.get("email", ""),
                                       bool(acc.get("email_verified", acc.get("verified", False))),
                                       bool(acc.get("is_admin", False)), bool(acc.get("is_dev", False)))
        if row is None:
            raise ValueError("account %r: %s" % (name, err))
        if acc.get("banned"):
            self.db.execute("UPDATE accounts SET banned=1, ban_reason=? WHERE id=?",
                            (str(acc.get("ban_reason", "")), row["id"]))

    def _seed_friends(self, pair):
        if not isinstance(pair, dict):
            raise ValueError('each friendship must be an object {"from", "to", "accepted"}')
        a, b = self.account(pair.get("from")), self.account(pair.get("to"))
        if a is None or b is None:
            raise ValueError("friendship between unknown accounts: %r" % pair)
        if self.relation(a["id"], b["id"]) is None:
            self.db.execute("INSERT INTO friends VALUES (?, ?, ?, ?)",
                            (a["id"], b["id"], int(bool(pair.get("accepted", True))), time.time()))

    # -- tickets
    def ticket(self, row, game):
        expires = int(time.time()) + TICKET_LIFETIME
        payload = "%s.%s.%d" % (row["username"], game, expires)
        mac = hmac.new(self.ticket_key, payload.encode("utf-8"), hashlib.sha256).hexdigest()
        self.db.execute("INSERT INTO tickets (account_id, game, issued_at) VALUES (?, ?, ?)",
                        (row["id"], game, time.time()))
        return payload + "." + mac


def valid_email(email):
    return isinstance(email, str) and len(email) <= 254 and re.match(r"^[^@\s]+@[^@\s]+$", email) is not None


def safe_join(root, rel):
    """The file `rel` under `root`, or None when it would leave `root`."""
    root = os.path.realpath(root)
    path = os.path.realpath(os.path.join(root, rel.lstrip("/")))
    if path != root and not path.startswith(root + os.sep):
        return None
    return path


# ---------------------------------------------------------------------------
# Test switches

class Switches:
    """Switches set through the control endpoint. Frame switches are consumed
    by the next request on any connection; HTTP switches hold until reset."""

    def __init__(self):
        self.lock = threading.Lock()
        self.frame = []          # pending one-shot actions, in order
        self.http = {}           # path -> ("404",) | ("redirect", target) | ("nolength",) | ...
        self.release = threading.Event()
        self.connections = set()

    def next_frame_action(self, opcode):
        """Takes the first pending frame switch that applies to `opcode`."""
        with self.lock:
            for i, (action, only) in enumerate(self.frame):
                if only is None or only == opcode:
                    del self.frame[i]
                    return action
            return None

    def command(self, text):
        parts = text.split()
        if not parts:
            raise ValueError("empty command")
        cmd, args = parts[0], parts[1:]
        with self.lock:
            if cmd in ("drop_next", "error_next", "stall_next", "hang_next", "reply_next"):
                count, only, reply = 1, None, None
                for arg in args:
                    if arg.startswith("op="):
                        only = int(arg[3:])
                    elif cmd == "reply_next" and arg.startswith("{"):
                        reply = json.loads(arg)
                    else:
                        count = int(arg)
                if count < 1 or count > 1000:
                    raise ValueError("bad count")
                if cmd == "reply_next" and not isinstance(reply, dict):
                    raise ValueError("reply_next needs a JSON object")
                action = ("reply_next", reply) if cmd == "reply_next" else cmd
                self.frame.extend([(action, only)] * count)
            elif cmd == "reset":
                self.frame.clear()
                self.http.clear()
                old, self.release = self.release, threading.Event()
                old.set()
            elif cmd == "http_404" and len(args) == 1:
                self.http[args[0]] = ("404",)
            elif cmd == "http_redirect" and len(args) == 2:
                self.http[args[0]] = ("redirect", args[1])
            elif cmd == "http_nolength" and len(args) == 1:
                self.http[args[0]] = ("nolength",)
            elif cmd == "http_chunked" and len(args) == 1:
                self.http[args[0]] = ("chunked",)
            elif cmd == "http_truncate" and len(args) == 1:
                self.http[args[0]] = ("truncate",)
            elif cmd == "close_connections":
                conns = list(self.connections)
                for c in conns:
                    c.close_now()
            elif cmd == "forget_sign_ins":
                for c in list(self.connections):
                    c.account_id = None
            elif cmd == "ping":
                pass
            else:
                raise ValueError("unknown control command: " + text)


# ---------------------------------------------------------------------------
# Frame protocol

class Handlers:
    """One method per opcode. Each takes (conn, body) and returns the reply
    object; RequestError gives an opcode 3 reply."""

    def __init__(self, store):
        self.store = store

    def signed_in(self, conn):
        if conn.account_id is None:
            raise RequestError("not signed in")
        row = self.store.account_by_id(conn.account_id)
        if row is None or row["banned"]:
            conn.account_id = None
            raise RequestError("not signed in")
        return row

    def admin(self, conn):
        row = self.signed_in(conn)
        if not row["is_admin"]:
            return row, {"ok": False, "error": "only administrators may do that"}
        return row, None

    @staticmethod
    def text(body, key):
        v = body.get(key, "")
        return v if isinstance(v, str) else ""

    @staticmethod
    def banned_reply(row):
        reason = row["ban_reason"]
        return {"ok": False, "banned": True, "ban_reason": reason,
                "error": "this account has been banned" + (": " + reason if reason else "")}

    def signed_in_reply(self, conn, row):
        conn.account_id = row["id"]
        return {"ok": True, "session": self.store.new_session(row), "username": row["username"],
                "email": row["email"], "email_verified": bool(row["email_verified"]),
                "is_admin": bool(row["is_admin"]), "is_dev": bool(row["is_dev"])}

    def op1(self, conn, body):
        row = self.store.session_account(body.get("session"))
        if row is None:
            conn.account_id = None
            return {"ok": False, "error": "that session is no longer valid"}
        if row["banned"]:
            conn.account_id = None
            return self.banned_reply(row)
        conn.account_id = row["id"]
        conn.client = self.text(body, "client")
        self.store.log.line("info session resumed for %s (client %r)" % (row["username"], conn.client))
        return {"ok": True, "username": row["username"]}

    def op10(self, conn, body):
        return {"ok": True, "games": self.store.games()}

    def op12(self, conn, body):
        slug, platform = self.text(body, "slug"), self.text(body, "platform")
        if not self.store.game_exists(slug):
            return {"ok": False, "error": "there is no game called " + slug}
        info = self.store.build_info(slug, platform)
        if info is None:
            return {"ok": False, "error": "there is no %s build of %s" % (platform or "such", slug)}
        info.update(ok=True, slug=slug, platform=platform)
        return info

    def op20(self, conn, body):
        name, password = self.text(body, "username"), self.text(body, "password")
        row = self.store.account(name) if name else None
        global _DUMMY_HASH
        if row is None:
            if _DUMMY_HASH is None:
                _DUMMY_HASH = hash_password("unused")
            check_password(_DUMMY_HASH, password)
            return {"ok": False, "error": "wrong user name or password"}
        if not check_password(row["pw_hash"], password):
            return {"ok": False, "error": "wrong user name or password"}
        if row["banned"]:
            return self.banned_reply(row)
        return self.signed_in_reply(conn, row)

    def op22(self, conn, body):
        email = body.get("email", "")
        if not isinstance(email, str):
            return {"ok": False, "error": "that email address is not valid"}
        row, err = self.store.create_account(self.text(body, "username"), self.text(body, "password"), email)
        if row is None:
            return {"ok": False, "error": err}
        return self.signed_in_reply(conn, row)

    def op28(self, conn, body):
        row = self.signed_in(conn)
        fields = body.get("fields")
        if not isinstance(fields, dict) or not isinstance(fields.get("email"), str):
            return {"ok": False, "error": "nothing to change"}
        email = fields["email"].strip()
        if not valid_email(email):
            return {"ok": False, "error": "that email address is not valid"}
        if email != row["email"]:
            self.store.db.execute("UPDATE accounts SET email=?, email_verified=0 WHERE id=?", (email, row["id"]))
            self.store.send_code(self.store.account_by_id(row["id"]))
        elif not row["email_verified"]:
            self.store.send_code(row)
        fresh = self.store.account_by_id(row["id"])
        return {"ok": True, "email": fresh["email"], "email_verified": bool(fresh["email_verified"])}

    def op30(self, conn, body):
        row = self.signed_in(conn)
        game = self.text(body, "game")
        if not self.store.game_exists(game):
            return {"ok": False, "error": "there is no game called " + game}
        r = self.store.db.execute("SELECT save FROM saves WHERE account_id=? AND game=?", (row["id"], game)).fetchone()
        if r is None:
            return {"ok": True}
        return {"ok": True, "save": json.loads(r["save"])}

    def op32(self, conn, body):
        row = self.signed_in(conn)
        game = self.text(body, "game")
        if not self.store.game_exists(game):
            return {"ok": False, "error": "there is no game called " + game}
        if "save" not in body:
            return {"ok": False, "error": "there is no save to store"}
        self.store.db.execute("INSERT OR REPLACE INTO saves VALUES (?, ?, ?, ?)",
                              (row["id"], game, dumps(body["save"]), time.time()))
        return {"ok": True}

    def op40(self, conn, body):
        row = self.signed_in(conn)
        game = self.text(body, "game")
        if not self.store.game_exists(game):
            return {"ok": False, "error": "there is no game called " + game}
        return {"ok": True, "achievements": self.store.achievements(row["id"], game)}

    def op42(self, conn, body):
        row = self.signed_in(conn)
        game, code = self.text(body, "game"), self.text(body, "code")
        new = self.store.unlock(row["id"], game, code) if self.store.game_exists(game) else None
        if new is None:
            return {"ok": False, "newly_unlocked": False, "error": "there is no such achievement"}
        return {"ok": True, "newly_unlocked": new}

    def op46(self, conn, body):
        row = self.signed_in(conn)
        return {"ok": True, "friends": self.store.friends(row["id"])}

    def op48(self, conn, body):
        return self.store.add_friend(self.signed_in(conn), self.text(body, "friend"))

    def op50(self, conn, body):
        return self.store.answer_friend(self.signed_in(conn), self.text(body, "friend"), self.text(body, "action"))

    def op52(self, conn, body):
        row = self.signed_in(conn)
        game, status, joinable = body.get("game", ""), body.get("status", ""), body.get("joinable", "")
        if not all(isinstance(v, str) for v in (game, status, joinable)):
            return {"ok": False, "error": "game, status and joinable must be texts"}
        if game and not self.store.game_exists(game):
            return {"ok": False, "error": "there is no game called " + game}
        if len(status) > 200 or len(joinable) > 200:
            return {"ok": False, "error": "that presence text is too long"}
        self.store.set_presence(row["id"], game, status, joinable)
        return {"ok": True}

    def op54(self, conn, body):
        row = self.signed_in(conn)
        if not row["email"]:
            return {"ok": False, "error": "there is no email address on this account"}
        if row["email_verified"]:
            return {"ok": False, "error": "that address is already verified", "email": row["email"]}
        self.store.send_code(row)
        return {"ok": True, "email": row["email"]}

    def op56(self, conn, body):
        row = self.signed_in(conn)
        code = self.text(body, "code").strip()
        if row["email_verified"]:
            return {"ok": True, "email_verified": True}
        c = self.store.db.execute("SELECT * FROM codes WHERE account_id=?", (row["id"],)).fetchone()
        if c is None or c["email"] != row["email"] or time.time() - c["created_at"] > CODE_LIFETIME:
            return {"ok": False, "error": "there is no code waiting; ask for a new one"}
        if c["attempts"] >= CODE_ATTEMPTS:
            return {"ok": False, "error": "too many wrong codes; ask for a new one"}
        if not hmac.compare_digest(c["code_hash"], sha256_hex(code)):
            self.store.db.execute("UPDATE codes SET attempts=attempts+1 WHERE account_id=?", (row["id"],))
            return {"ok": False, "error": "that code is not right"}
        self.store.db.execute("UPDATE accounts SET email_verified=1 WHERE id=?", (row["id"],))
        self.store.db.execute("DELETE FROM codes WHERE account_id=?", (row["id"],))
        return {"ok": True, "email_verified": True}

    def op58(self, conn, body):
        row = self.signed_in(conn)
        game = self.text(body, "game")
        if not self.store.game_exists(game):
            return {"ok": False, "error": "there is no game called " + game}
        return {"ok": True, "ticket": self.store.ticket(row, game), "username": row["username"],
                "expires_in": TICKET_LIFETIME}

    def admin_target(self, conn, body):
        """(the account named by "username", None) for an administrator's request,
        or (None, the refusal) when the caller is no administrator or no such account exists."""
        _, refused = self.admin(conn)
        if refused:
            return None, refused
        row = self.store.account(self.text(body, "username"))
        if row is None:
            return None, {"ok": False, "error": "there is no account with that name"}
        return row, None

    def op68(self, conn, body):
        row, refused = self.admin_target(conn, body)
        if refused:
            return refused
        rec = self.store.account_record(row)
        rec["ok"] = True
        return rec

    def op70(self, conn, body):
        row, refused = self.admin_target(conn, body)
        if refused:
            return refused
        err = self.store.update_user(row, body)
        return {"ok": False, "error": err} if err else {"ok": True}

    def op72(self, conn, body):
        row, refused = self.admin_target(conn, body)
        if refused:
            return refused
        if not row["email"]:
            return {"ok": False, "error": "that account has no email address"}
        self.store.send_code(row)
        return {"ok": True, "email": row["email"]}

    def op74(self, conn, body):
        row = self.signed_in(conn)
        game, invite = self.text(body, "game"), self.text(body, "invite")
        if not game and row is not None:
            # A message sent from inside a game carries that game, and, when the
            # game publishes a join code with its presence, that code as the
            # invitation the friend's launcher can accept.
            game, invite = self.store.invitation_context(row["id"])
        err = self.store.send_message(row, self.text(body, "to"), self.text(body, "body"), game, invite)
        return {"ok": False, "error": err} if err else {"ok": True}

    def op76(self, conn, body):
        row = self.signed_in(conn)
        return {"ok": True, "messages": self.store.take_messages(row["id"])}

    def op78(self, conn, body):
        me = self.signed_in(conn)
        other = self.store.account(self.text(body, "username"))
        game = self.text(body, "game")
        if other is None:
            return {"ok": False, "error": "there is no account with that name"}
        if other["id"] != me["id"] and not me["is_admin"] and not self.store.are_friends(me["id"], other["id"]):
            return {"ok": False, "error": "you can only see your friends' achievements"}
        if not self.store.game_exists(game):
            return {"ok": False, "error": "there is no game called " + game}
        return {"ok": True, "username": other["username"], "game": game,
                "achievements": self.store.achievements(other["id"], game)}

    def op80(self, conn, body):
        _, refused = self.admin(conn)
        if refused:
            return refused
        contains = self.text(body, "contains").strip().lower()
        rows = self.store.db.execute("SELECT * FROM accounts ORDER BY created_at DESC, id DESC").fetchall()
        accounts = [self.store.account_record(r) for r in rows
                    if not contains or contains in r["username"].lower() or contains in r["email"].lower()]
        return {"ok": True, "accounts": accounts}


class FrameConnection:
    """State of one TLS client connection, served on its own thread."""

    def __init__(self, server, sock, address, conn_id):
        self.server = server
        self.sock = sock
        self.address = address
        self.id = conn_id
        self.account_id = None
        self.client = ""
        self.closed = False

    def close_now(self):
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def read_exact(self, count):
        chunks, got = [], 0
        while got < count:
            part = self.sock.recv(min(count - got, 1 << 20))
            if not part:
                return None
            chunks.append(part)
            got += len(part)
        return b"".join(chunks)

    def send_frame(self, opcode, value, version=1):
        payload = dumps(value).encode("utf-8")
        self.sock.sendall(HEADER.pack(len(payload), opcode, version) + payload)

    def serve(self):
        log = self.server.log
        while not self.closed:
            header = self.read_exact(HEADER.size)
            if header is None:
                return
            length, opcode, version = HEADER.unpack(header)
            if length > MAX_PAYLOAD:
                log.line("request " + dumps({"opcode": opcode, "version": version, "body": None,
                                             "conn": self.id, "switch": None, "error": "too long"}))
                self.send_frame(ERROR_OPCODE, {"message": "frame too long"})
                return
            payload = self.read_exact(length)
            if payload is None:
                return
            try:
                body = parse_json_text(payload)
            except (ValueError, UnicodeError, RecursionError):
                body = None
            action = self.server.switches.next_frame_action(opcode)
            log.line("request " + dumps({"opcode": opcode, "version": version, "body": mask_secrets(body),
                                         "conn": self.id, "switch": action}))
            if action == "drop_next":
                return
            if action == "error_next":
                self.send_frame(ERROR_OPCODE, {"message": "the server failed that request"})
                continue
            if isinstance(action, tuple) and action[0] == "reply_next":
                self.send_frame(opcode + 1, action[1])
                continue
            if action == "hang_next":
                release = self.server.switches.release
                while not release.wait(0.2):
                    if self.closed:
                        return
                return
            opcode_out, reply = self.dispatch(opcode, body)
            if action == "stall_next":
                data = dumps(reply).encode("utf-8")
                frame = HEADER.pack(len(data), opcode_out, 1) + data
                self.sock.sendall(frame[:max(HEADER.size, len(frame) // 2)])
                return
            self.send_frame(opcode_out, reply)

    def dispatch(self, opcode, body):
        if not isinstance(body, dict):
            return ERROR_OPCODE, {"message": "the request is not a JSON object"}
        handler = getattr(self.server.handlers, "op%d" % opcode, None)
        if handler is None:
            return ERROR_OPCODE, {"message": "unknown opcode %d" % opcode}
        store = self.server.store
        with store.lock:
            try:
                reply = handler(self, body)
                dumps(reply).encode("utf-8")
                return opcode + 1, reply
            except RequestError as e:
                return ERROR_OPCODE, {"message": str(e)}
            except Exception as e:  # a bad request must never end the server
                if store.db.in_transaction:
                    store.db.execute("ROLLBACK")
                self.server.log.line("info request %d failed: %r" % (opcode, e))
                return ERROR_OPCODE, {"message": "the server could not handle that request"}


class FrameServer(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
    request_queue_size = 64

    def __init__(self, address, ssl_context, store, log, switches):
        self.ssl_context = ssl_context
        self.store = store
        self.log = log
        self.switches = switches
        self.handlers = Handlers(store)
        self.next_id = 0
        self.id_lock = threading.Lock()
        super().__init__(address, FrameRequestHandler)


class FrameRequestHandler(socketserver.BaseRequestHandler):
    def handle(self):
        server = self.server
        with server.id_lock:
            server.next_id += 1
            conn_id = server.next_id
        try:
            self.request.settimeout(30)
            tls = server.ssl_context.wrap_socket(self.request, server_side=True)
            tls.settimeout(None)
        except (ssl.SSLError, OSError) as e:
            server.log.line("info connection %d: TLS handshake failed: %s" % (conn_id, e))
            return
        conn = FrameConnection(server, tls, self.client_address, conn_id)
        with server.switches.lock:
            server.switches.connections.add(conn)
        try:
            conn.serve()
        except (ssl.SSLError, OSError) as e:
            if not conn.closed:
                server.log.line("info connection %d ended: %s" % (conn_id, e))
        except Exception as e:  # never let one connection's fault reach the server
            server.log.line("info connection %d failed: %r" % (conn_id, e))
        finally:
            with server.switches.lock:
                server.switches.connections.discard(conn)
            try:
                tls.close()
            except OSError:
                pass


# ---------------------------------------------------------------------------
# HTTP

class FilesHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "CorvessaDevServer/1.0"

    def log_message(self, fmt, *args):
        self.server.log.line("http " + (fmt % args))

    def log_request(self, code="-", size="-"):
        code = getattr(code, "value", code)
        self.server.log.line("http %s %s %s user-agent=%s" % (
            self.command, self.path, code, json.dumps(self.headers.get("User-Agent", ""))))

    def do_HEAD(self):
        self.answer(head=True)

    def do_GET(self):
        self.answer(head=False)

    def send_text(self, code, text, extra=None):
        data = text.encode("utf-8")
        self.send_response(code)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def answer(self, head):
        parsed = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(parsed.path)
        if path == "/_control":
            query = urllib.parse.parse_qs(parsed.query)
            try:
                self.server.switches.command(query.get("cmd", [""])[0])
            except (ValueError, IndexError) as e:
                self.send_text(400, str(e) + "\n")
                return
            self.server.log.line("info control: " + query.get("cmd", [""])[0])
            self.send_text(200, "ok\n")
            return
        with self.server.switches.lock:
            switch = self.server.switches.http.get(path)
        if switch and switch[0] == "404":
            self.send_text(404, "not found\n")
            return
        if switch and switch[0] == "redirect":
            self.send_text(302, "moved\n", {"Location": switch[1]})
            return
        file = safe_join(self.server.files_dir, path)
        if file is None or not os.path.isfile(file):
            self.send_text(404, "not found\n")
            return
        size = os.path.getsize(file)
        mode = switch[0] if switch else ""
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8" if file.endswith(".txt")
                         else "application/octet-stream")
        if mode == "nolength":
            self.send_header("Connection", "close")
            self.close_connection = True
        elif mode == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        if head:
            return
        limit = size // 2 if mode == "truncate" else size
        sent = 0
        with open(file, "rb") as f:
            while sent < limit:
                part = f.read(min(65536, limit - sent))
                if not part:
                    break
                sent += len(part)
                if mode == "chunked":
                    self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
                else:
                    self.wfile.write(part)
        if mode == "chunked":
            self.wfile.write(b"0\r\n\r\n")
        if mode == "truncate":
            self.wfile.flush()
            self.close_connection = True


class FilesServer(http.server.ThreadingHTTPServer):
    allow_reuse_address = True
    daemon_threads = True

    def __init__(self, address, files_dir, log, switches):
        self.files_dir = files_dir
        self.log = log
        self.switches = switches
        super().__init__(address, FilesHandler)


# ---------------------------------------------------------------------------
# Certificates

def run_openssl(args):
    res = subprocess.run(["openssl"] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if res.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (args[0], res.stderr.strip()))


def ensure_certificates(data_dir, cert_host):
    """Returns (ca_file, cert_file, key_file). The CA is made once per data
    folder and reused; a server certificate is made once per name set."""
    ca_key, ca_pem = os.path.join(data_dir, "ca.key"), os.path.join(data_dir, "ca.pem")
    if not (os.path.exists(ca_key) and os.path.exists(ca_pem)):
        tmp_key, tmp_pem = ca_key + ".tmp", ca_pem + ".tmp"
        run_openssl(["genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", tmp_key])
        os.chmod(tmp_key, 0o600)
        run_openssl(["req", "-x509", "-new", "-key", tmp_key, "-sha256", "-days", "3650",
                     "-subj", "/O=Corvessa Vevururovaz development/CN=Corvessa Vevururovaz development CA",
                     "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                     "-addext", "subjectKeyIdentifier=hash", "-out", tmp_pem])
        os.replace(tmp_key, ca_key)
        os.replace(tmp_pem, ca_pem)
    if cert_host:
        safe = re.sub(r"[^A-Za-z0-9.\-]", "_", cert_host)
        stem = os.path.join(data_dir, "server-" + safe)
        is_ip = re.match(r"^[0-9.]+$", cert_host) or ":" in cert_host
        san = ("IP:" if is_ip else "DNS:") + cert_host
        cn = cert_host
    else:
        stem = os.path.join(data_dir, "server")
        san = "DNS:localhost,IP:127.0.0.1"
        cn = "localhost"
    key, pem = stem + ".key", stem + ".pem"
    if not (os.path.exists(key) and os.path.exists(pem)):
        tmp_key, csr, tmp_pem = key + ".tmp", stem + ".csr", pem + ".tmp"
        ext = stem + ".ext"
        run_openssl(["genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", tmp_key])
        os.chmod(tmp_key, 0o600)
        run_openssl(["req", "-new", "-key", tmp_key, "-subj", "/CN=" + cn, "-out", csr])
        with open(ext, "w") as f:
            f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\nsubjectAltName=%s\n" % san)
        run_openssl(["x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-sha256", "-days", "825",
                     "-set_serial", "0x" + secrets.token_hex(12), "-extfile", ext, "-out", tmp_pem])
        os.replace(tmp_key, key)
        os.replace(tmp_pem, pem)
        for p in (csr, ext):
            os.unlink(p)
    return ca_pem, pem, key


def make_ssl_context(cert, key, tls_max):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if tls_max == "1.1":
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        ctx.minimum_version = ssl.TLSVersion.TLSv1_1
        ctx.maximum_version = ssl.TLSVersion.TLSv1_1
    elif tls_max:
        raise ValueError("--tls-max takes only 1.1")
    else:
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    return ctx


# ---------------------------------------------------------------------------
# Commands

def write_atomic(path, text):
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".ready-")
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def load_seed(path):
    with open(path, "rb") as f:
        return parse_json_text(f.read())


def cmd_serve(args):
    data = os.path.abspath(args.data)
    os.makedirs(data, exist_ok=True)
    files_dir = os.path.abspath(args.files or os.path.join(data, "files"))
    os.makedirs(files_dir, exist_ok=True)
    log_path = os.path.join(data, "devserver.log")
    log = Log(log_path)
    ca_file, cert, key = ensure_certificates(data, args.cert_host)
    ctx = make_ssl_context(cert, key, args.tls_max)
    store = Store(data, log, files_dir)
    if args.seed:
        store.apply_seed(load_seed(args.seed), args.seed)
    elif store.was_new:
        store.apply_seed(BUILTIN_SEED, "the built-in demo seed")
    switches = Switches()
    frames = FrameServer((args.host, args.port), ctx, store, log, switches)
    files = FilesServer((args.host, args.http_port), files_dir, log, switches)
    port, http_port = frames.server_address[1], files.server_address[1]
    store.http_base = "http://%s:%d" % (args.host, http_port)
    for srv in (frames, files):
        threading.Thread(target=srv.serve_forever, daemon=True).start()

    def stop(signum, frame):
        log.line("info stopping on signal %d" % signum)
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    log.line("info serving frames on %s:%d (TLS%s), files on %s from %s" % (
        args.host, port, " 1.1 only" if args.tls_max else "", store.http_base, files_dir))
    ready = {"port": port, "http_port": http_port, "ca_file": ca_file, "log_file": log_path, "pid": os.getpid()}
    if args.ready_file:
        write_atomic(args.ready_file, json.dumps(ready))
    print(json.dumps(ready), flush=True)
    while True:
        time.sleep(3600)


def admin_store(args):
    data = os.path.abspath(args.data)
    os.makedirs(data, exist_ok=True)
    log = Log(os.path.join(data, "devserver.log"))
    return Store(data, log, os.path.abspath(getattr(args, "files", None) or os.path.join(data, "files")))


def need_account(store, name):
    row = store.account(name)
    if row is None:
        raise SystemExit("there is no account called %s" % name)
    return row


def cmd_admin(args):
    store = admin_store(args)
    c = args.admin_cmd
    if c == "create-account":
        row, err = store.create_account(args.name, args.password, args.email or "", args.verified, args.admin,
                                        args.dev)
        if row is None:
            raise SystemExit(err)
        print("created " + row["username"])
    elif c == "set-build":
        if not store.game_exists(args.slug):
            raise SystemExit("there is no game called " + args.slug)
        store.set_build(args.slug, {"version": args.version, "url": args.url, "checksum": args.checksum},
                        args.platform)
        print("build of %s for %s is now %s" % (args.slug, args.platform, args.version))
    elif c == "seed":
        try:
            store.apply_seed(load_seed(args.file), args.file)
        except (ValueError, OSError, UnicodeDecodeError) as e:
            raise SystemExit("seed not applied: %s" % e)
        print("seeded from " + args.file)
    elif c == "update-user":
        row = need_account(store, args.name)
        try:
            fields = json.loads(args.fields)
        except ValueError:
            raise SystemExit("fields must be a JSON object")
        if not isinstance(fields, dict):
            raise SystemExit("fields must be a JSON object")
        err = store.update_user(row, fields)
        if err:
            raise SystemExit(err)
        print("updated " + row["username"])
    elif c == "show-user":
        print(dumps(store.account_record(need_account(store, args.name))))
    elif c == "list-accounts":
        for r in store.db.execute("SELECT * FROM accounts ORDER BY created_at DESC, id DESC"):
            print(dumps(store.account_record(r)))
    elif c == "friends":
        a, b = need_account(store, args.a), need_account(store, args.b)
        if store.relation(a["id"], b["id"]) is None:
            store.db.execute("INSERT INTO friends VALUES (?, ?, ?, ?)",
                             (a["id"], b["id"], int(not args.pending), time.time()))
        elif not args.pending:
            store.db.execute("UPDATE friends SET accepted=1 WHERE (requester=? AND addressee=?) OR"
                             " (requester=? AND addressee=?)", (a["id"], b["id"], b["id"], a["id"]))
        print("%s and %s are %s" % (a["username"], b["username"], "pending" if args.pending else "friends"))
    elif c == "send-message":
        err = store.send_message(need_account(store, args.sender), args.to, args.body, args.game or "",
                                 args.invite or "", require_friends=False)
        if err:
            raise SystemExit(err)
        print("sent")
    elif c == "set-presence":
        row = need_account(store, args.name)
        store.set_presence(row["id"], args.game, args.status, args.joinable, time.time() - args.age)
        print("presence of %s set" % row["username"])
    elif c == "unlock":
        row = need_account(store, args.name)
        new = store.unlock(row["id"], args.game, args.code)
        if new is None:
            raise SystemExit("there is no such achievement")
        print("unlocked" if new else "already unlocked")
    elif c == "revoke-sessions":
        store.revoke_sessions(need_account(store, args.name)["id"] if args.name else None)
        print("sessions revoked")
    elif c == "games":
        print(dumps(store.games()))
    else:
        raise SystemExit("unknown admin command")


def main(argv=None):
    p = argparse.ArgumentParser(prog="devserver.py", description="development account server and web server")
    sub = p.add_subparsers(dest="command", required=True)
    s = sub.add_parser("serve", help="serve the frame protocol over TLS and files over HTTP")
    s.add_argument("--data", required=True)
    s.add_argument("--host", default="127.0.0.1")
    s.add_argument("--port", type=int, default=30000)
    s.add_argument("--http-port", type=int, default=8080)
    s.add_argument("--seed")
    s.add_argument("--files")
    s.add_argument("--tls-max", choices=["1.1"])
    s.add_argument("--cert-host", default="")
    s.add_argument("--ready-file")
    a = sub.add_parser("admin", help="change the server's data (works while it serves)")
    a.add_argument("--data", required=True)
    a.add_argument("--files")
    asub = a.add_subparsers(dest="admin_cmd", required=True)
    x = asub.add_parser("create-account")
    x.add_argument("name")
    x.add_argument("password")
    x.add_argument("--email")
    x.add_argument("--verified", action="store_true")
    x.add_argument("--admin", action="store_true")
    x.add_argument("--dev", action="store_true")
    x = asub.add_parser("set-build")
    x.add_argument("slug")
    x.add_argument("version")
    x.add_argument("url")
    x.add_argument("checksum")
    x.add_argument("--platform", default="windows")
    x = asub.add_parser("seed")
    x.add_argument("file")
    x = asub.add_parser("update-user")
    x.add_argument("name")
    x.add_argument("fields", help='JSON object, e.g. {"banned": true, "ban_reason": "cheating"}')
    x = asub.add_parser("show-user")
    x.add_argument("name")
    asub.add_parser("list-accounts")
    x = asub.add_parser("friends")
    x.add_argument("a")
    x.add_argument("b")
    x.add_argument("--pending", action="store_true", help="a asked b; b has not answered")
    x = asub.add_parser("send-message")
    x.add_argument("sender")
    x.add_argument("to")
    x.add_argument("body")
    x.add_argument("--game")
    x.add_argument("--invite")
    x = asub.add_parser("set-presence")
    x.add_argument("name")
    x.add_argument("game")
    x.add_argument("status")
    x.add_argument("joinable", nargs="?", default="")
    x.add_argument("--age", type=int, default=0, help="seconds since the presence was published")
    x = asub.add_parser("unlock")
    x.add_argument("name")
    x.add_argument("game")
    x.add_argument("code")
    x = asub.add_parser("revoke-sessions")
    x.add_argument("name", nargs="?")
    asub.add_parser("games")
    args = p.parse_args(argv)
    if args.command == "serve":
        try:
            cmd_serve(args)
        except (OSError, RuntimeError, ValueError, UnicodeDecodeError) as e:
            print("devserver: %s" % e, file=sys.stderr)
            return 1
    else:
        cmd_admin(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A TLS frame server for tests that answers from a script.

Independent of the launcher's code: Python's ssl module and its own reading
of the frame format (8-byte big-endian header: u32 length, u16 opcode, u16
version, then the payload).

    scripted_tls_server.py --cert C --key K --script S --log L --ready R

The script is a JSON list of steps, used one per received request across all
connections:
    {"reply": VALUE}                 answer with VALUE (opcode = request + 1)
    {"reply": VALUE, "opcode": N}    answer with opcode N (3 = error reply)
    {"payload": TEXT}                answer with TEXT as the raw payload
    {"drop": true}                   close the connection without answering
    {"raw_hex": HEX}                 answer with these bytes, framed or not
    {"hold": PATH, ...}              wait until PATH exists, then do the rest
    {"delay": SECONDS, ...}          wait that long, then do the rest
    {"when": OPCODE, ...}            used only for a request with that opcode
Each request takes the first step left that it may use. When none is left,
requests get {"ok": false, "error": "script ended"}.

The log gets one JSON line per event: {"event": "connect"}, {"event": "recv",
"opcode", "body", "version"}, {"event": "send", "opcode"}, {"event": "close"}.
While a reply is held, further frames on the connection are still read and
logged as they arrive.
"""
import argparse
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time

lock = threading.Lock()
steps = []
log_file = None


def log(event):
    with lock:
        log_file.write(json.dumps(event) + "\n")
        log_file.flush()


def next_step(opcode):
    with lock:
        for i, step in enumerate(steps):
            if step.get("when", opcode) == opcode:
                return steps.pop(i)
        return {"reply": {"ok": False, "error": "script ended"}}


class Reader:
    """Frames from one TLS connection, logged when they arrive."""

    def __init__(self, conn):
        self.conn = conn
        self.buf = b""
        self.frames = []
        self.closed = False

    def pump(self, timeout):
        self.conn.settimeout(timeout)
        try:
            data = self.conn.recv(65536)
        except (socket.timeout, ssl.SSLWantReadError):
            return
        except (OSError, ssl.SSLError):
            self.closed = True
            return
        if not data:
            self.closed = True
            return
        self.buf += data
        while len(self.buf) >= 8:
            length, opcode, version = struct.unpack(">IHH", self.buf[:8])
            if len(self.buf) < 8 + length:
                break
            payload = self.buf[8:8 + length]
            self.buf = self.buf[8 + length:]
            try:
                body = json.loads(payload.decode("utf-8"))
            except ValueError:
                body = None
            log({"event": "recv", "opcode": opcode, "version": version, "body": body})
            self.frames.append(opcode)


def send(conn, opcode, payload):
    # Logged first, so that the log never shows the client's next request
    # before the reply that let it go.
    log({"event": "send", "opcode": opcode})
    conn.sendall(struct.pack(">IHH", len(payload), opcode, 1) + payload)


def serve(conn):
    log({"event": "connect"})
    reader = Reader(conn)
    try:
        while True:
            while not reader.frames and not reader.closed:
                reader.pump(None)
            if not reader.frames:
                break
            opcode = reader.frames.pop(0)
            step = next_step(opcode)
            if "hold" in step:
                while not os.path.exists(step["hold"]) and not reader.closed:
                    reader.pump(0.02)
            if "delay" in step:
                time.sleep(float(step["delay"]))
            if step.get("drop"):
                break
            if "raw_hex" in step:
                log({"event": "send", "opcode": -1})
                conn.sendall(bytes.fromhex(step["raw_hex"]))
                continue
            if "payload" in step:
                send(conn, step.get("opcode", opcode + 1), step["payload"].encode("utf-8"))
            else:
                text = json.dumps(step.get("reply", {}), separators=(",", ":"), ensure_ascii=False)
                send(conn, step.get("opcode", opcode + 1), text.encode("utf-8"))
    except (OSError, ssl.SSLError):
        pass
    finally:
        log({"event": "close"})
        try:
            conn.close()
        except OSError:
            pass


def main():
    global steps, log_file
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--script", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--ready", required=True)
    args = ap.parse_args()
    with open(args.script, encoding="utf-8") as f:
        steps = json.load(f)
    log_file = open(args.log, "a", encoding="utf-8")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    tmp = args.ready + ".tmp"
    with open(tmp, "w") as f:
        json.dump({"port": listener.getsockname()[1]}, f)
    os.rename(tmp, args.ready)
    while True:
        raw, _ = listener.accept()
        try:
            conn = ctx.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            continue
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)

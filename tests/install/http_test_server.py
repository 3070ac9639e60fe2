#!/usr/bin/env python3
"""A small HTTP file server for the download tests and benchmarks.

Serves the files of --root over HTTP/1.1 on 127.0.0.1 (port 0 = any free
port, written to --port-file once listening). Besides plain files:
  /redirect/PATH   answers 302 with Location /PATH
  /nolength/PATH   sends PATH's body without a Content-Length and closes
  /truncate/PATH   announces PATH's length, sends half of the body, closes
  /stall/PATH      announces PATH's length, sends half of the body, then
                   sends nothing more while the connection stays open
  /silent/ANY      reads the request and never answers
  /away/SCHEME/PORT/PATH
                   answers 302 with Location SCHEME://127.0.0.1:PORT/PATH
                   (file:///PATH for the scheme "file")
  /redirect-body/PATH
                   answers 302 with Location /PATH and a body of its own
  /redirect-drop/PATH
                   answers 302 with Location /PATH, keeping the connection
                   open as far as the client can tell, then closes it
With --cert and --key it speaks HTTPS instead of HTTP.
A missing file answers 404. The User-Agent of the last request is written to
--agent-file when given.
"""
import argparse
import http.server
import os
import shutil
import ssl
import sys
import time


def make_handler(root, agent_file):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            pass

        def _file(self, rel):
            path = os.path.realpath(os.path.join(root, rel.lstrip("/")))
            if not path.startswith(os.path.realpath(root) + os.sep) or not os.path.isfile(path):
                return None
            return path

        def setup(self):
            if isinstance(self.request, ssl.SSLSocket):
                self.request.do_handshake()
            super().setup()

        def _redirect(self, location):
            self.send_response(302)
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def do_GET(self):
            if agent_file:
                with open(agent_file, "w") as f:
                    f.write(self.headers.get("User-Agent", ""))
            url = self.path.split("?", 1)[0]
            if url.startswith("/silent/"):
                time.sleep(3600)
                return
            if url.startswith("/away/"):
                scheme, port, rest = url[len("/away/"):].split("/", 2)
                if scheme == "file":
                    self._redirect("file:///" + rest)
                else:
                    self._redirect("%s://127.0.0.1:%s/%s" % (scheme, port, rest))
                return
            if url.startswith("/redirect-body/"):
                body = b"this body belongs to the redirect, not to the file\n" * 50
                self.send_response(302)
                self.send_header("Location", url[len("/redirect-body"):])
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            if url.startswith("/redirect-drop/"):
                self._redirect(url[len("/redirect-drop"):])
                self.wfile.flush()
                self.close_connection = True
                return
            partial = None
            for prefix in ("/truncate/", "/stall/"):
                if url.startswith(prefix):
                    partial = prefix
                    url = url[len(prefix) - 1:]
            if partial:
                path = self._file(url)
                with open(path, "rb") as f:
                    data = f.read()
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data[: len(data) // 2])
                self.wfile.flush()
                if partial == "/stall/":
                    time.sleep(3600)
                self.close_connection = True
                return
            if url.startswith("/redirect/"):
                self.send_response(302)
                self.send_header("Location", url[len("/redirect"):])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            nolength = url.startswith("/nolength/")
            if nolength:
                url = url[len("/nolength"):]
            path = self._file(url)
            if path is None:
                body = b"not found\n"
                self.send_response(404)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            size = os.path.getsize(path)
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if nolength:
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(size))
            self.end_headers()
            self.wfile.flush()
            with open(path, "rb") as f:
                if nolength:
                    shutil.copyfileobj(f, self.wfile, 64 * 1024)
                    self.wfile.flush()
                else:
                    self.connection.sendfile(f)

    return Handler


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--agent-file", default="")
    ap.add_argument("--cert", default="")
    ap.add_argument("--key", default="")
    a = ap.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", a.port), make_handler(a.root, a.agent_file))
    server.daemon_threads = True
    if a.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(a.cert, a.key)
        # The handshake runs in the request's thread, not in the accept loop.
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    # A client that refuses the certificate ends its request; that is no news.
    server.handle_error = lambda request, address: None
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, a.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

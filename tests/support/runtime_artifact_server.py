#!/usr/bin/env python3
"""HTTPS file server for the managed-runtime tests: runtime_artifact_server.py PORT CERT KEY DIR.

Paths: /files/NAME (Range honoured with 206), /drop-once/NAME (the first answer ends after half the file,
then Range with 206), /stall-once/NAME (the first answer stops sending after half the file), /no-range/NAME (always 200), /nolen/NAME (no Content-Length), /status/CODE/NAME.
Each request's path and Range header are appended to DIR/requests.log."""
import http.server, os, ssl, sys, threading, time

port, cert, key, root = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
dropped = set()
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        rng = self.headers.get("Range") or ""
        with lock:
            with open(os.path.join(root, "requests.log"), "a") as f:
                f.write(f"{self.path} {rng}\n")
        parts = self.path.split("/")
        mode = parts[1]
        if mode == "status":
            self.send_response(int(parts[2]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        name = parts[-1]
        path = os.path.join(root, name)
        if not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        size = os.path.getsize(path)
        start = 0
        if rng.startswith("bytes=") and mode != "no-range":
            start = int(rng[6:].split("-")[0])
            if start >= size:
                self.send_response(416)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{size - 1}/{size}")
        else:
            self.send_response(200)
        limit = size
        if mode in ("drop-once", "stall-once"):
            with lock:
                first = name not in dropped
                dropped.add(name)
            if first:
                limit = size // 2
        if mode == "nolen":
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(size - start))
        self.end_headers()
        with open(path, "rb") as f:
            f.seek(start)
            left = limit - start
            while left > 0:
                chunk = f.read(min(65536, left))
                if not chunk:
                    break
                self.wfile.write(chunk)
                left -= len(chunk)
        if limit < size and mode == "stall-once":
            self.wfile.flush()
            time.sleep(60)  # holds the connection open without sending a byte
        if limit < size:
            self.wfile.flush()
            self.connection.shutdown(2)
            self.close_connection = True


ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
server.serve_forever()

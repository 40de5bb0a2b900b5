#!/usr/bin/env python3
# A plain HTTP/1.1 cloud-storage stand-in, independent of the project's own loopback cloud: a threaded
# server (one thread a connection, keep-alive) that answers GET /v1/cloud-storage/items/<id>/content with
# the item's bytes of a declared length, written in 64 KiB pieces, as a small server in another language
# would. Anything else is the cloud's 404 envelope. It ends when its standard input does (the bench that
# started it has gone, however it ended). With --tls, it serves HTTPS with that certificate and key (the
# interpreter's own TLS, its default protocols and session tickets), each connection's handshake made on
# that connection's thread.
#   plain_cloud.py [--tls CERT KEY] PORT ID=SIZE...
import http.server
import json
import os
import re
import socketserver
import ssl
import sys
import threading

PIECE = 64 * 1024
BLOCK = bytes((i * 131 + 7) & 0xFF for i in range(PIECE))
CONTENT = re.compile(r"^/v1/cloud-storage/items/([^/?]+)/content(?:\?.*)?$")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        match = CONTENT.match(self.path)
        size = self.server.items.get(match.group(1)) if match else None
        if size is None:
            body = json.dumps({"error": {"code": "not_found", "message": "内容不存在"}}).encode()
            self.send_response(404)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        left = size
        view = memoryview(BLOCK)
        while left > 0:
            n = min(PIECE, left)
            self.wfile.write(view[:n])
            left -= n


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    tls = None

    def finish_request(self, request, client_address):
        if self.tls is not None:
            request = self.tls.wrap_socket(request, server_side=True)
        self.RequestHandlerClass(request, client_address, self)

    def handle_error(self, request, client_address):
        # A client that left (or only probed the port) is no fault of the server's.
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)


def main():
    args = sys.argv[1:]
    tls = None
    if args[:1] == ["--tls"]:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args[1], args[2])
        args = args[3:]
    port = int(args[0])
    server = Server(("127.0.0.1", port), Handler)
    server.tls = tls
    server.items = {}
    for arg in args[1:]:
        name, size = arg.split("=", 1)
        server.items[name] = int(size)
    def end_with_input():
        sys.stdin.buffer.read()
        os._exit(0)

    threading.Thread(target=end_with_input, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()

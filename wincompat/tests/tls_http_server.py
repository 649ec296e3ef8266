#!/usr/bin/env python3
"""Loopback HTTPS server for the WinINet tests: python3 tls_http_server.py CERT KEY.

Listens on 127.0.0.1 at a free port, prints the port on one line, and answers every request with
204. It ends by itself after two minutes or 200 rounds of waiting, or when it is sent SIGTERM."""
import http.server
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        self.send_response(204)
        self.send_header("Connection", "close")
        self.end_headers()

    do_GET = answer
    do_POST = answer

    def log_message(self, *args):
        pass


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.timeout = 1
    print(server.server_address[1], flush=True)
    deadline = time.monotonic() + 120
    for _ in range(200):
        if time.monotonic() > deadline:
            break
        server.handle_request()


if __name__ == "__main__":
    main()

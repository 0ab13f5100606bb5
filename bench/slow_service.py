#!/usr/bin/env python3
"""A certificate service for scripts/bench-parallel that holds every answer back.

  slow_service.py --delay-ms 20        HTTP/1.1 with keep-alive on 127.0.0.1:
                                        GET /api/v1/cert/NAME     a small summary list, serial 01 active
                                        GET /api/v1/cert/NAME/01  a small record
  slow_service.py --hang               takes every connection and never answers

Prints "listening on http://127.0.0.1:PORT" once ready.
"""
import argparse
import json
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CERT = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUXv3m8vA0tqQ2b4H0bFQ0m8Wc8yYw\n-----END CERTIFICATE-----\n"
KEY = "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n-----END PRIVATE KEY-----\n"
SUMMARY = json.dumps([{"serial": "01", "active": True, "status": "active", "managed": True,
                       "expires": "2030-01-01T00:00:00Z"}]).encode()


def record(name):
    return json.dumps({"name": name, "active": True, "status": "active", "managed": True, "serial": "01",
                       "expires": "2030-01-01T00:00:00Z", "cert": CERT, "chain": "", "key": KEY}).encode()


def serve(delay):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def setup(self):
            super().setup()
            # Head and body go out in two writes; without this each answer
            # would wait for the client's delayed acknowledgement.
            self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def do_GET(self):
            time.sleep(delay)
            parts = self.path.split("/")
            body = SUMMARY if len(parts) == 5 else record(parts[4])
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    class Server(ThreadingHTTPServer):
        daemon_threads = True
        request_queue_size = 256

    srv = Server(("127.0.0.1", 0), Handler)
    print("listening on http://127.0.0.1:%d" % srv.server_address[1], flush=True)
    srv.serve_forever()


def hang():
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(1024)
    print("listening on http://127.0.0.1:%d" % ls.getsockname()[1], flush=True)
    held = []
    while True:
        conn, _ = ls.accept()
        held.append(conn)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--delay-ms", type=float, default=20)
    ap.add_argument("--hang", action="store_true")
    args = ap.parse_args()
    if args.hang:
        hang()
    else:
        serve(args.delay_ms / 1000)


if __name__ == "__main__":
    main()

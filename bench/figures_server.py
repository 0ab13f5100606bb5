#!/usr/bin/env python3
"""A certificate service for scripts/bench-figures: fixed answers of known sizes.

  GET /api/v1/cert/cert-N          a summary list of about 230 bytes, serial 01 active
  GET /api/v1/cert/cert-N/01       a small record
  GET /api/v1/cert/big             a summary list naming serial 01
  GET /api/v1/cert/big/01          a record of about 10 MB (the certificate text)
  GET /api/v1/cert/many            about 10 MB of summaries (76k), the first active
  GET /api/v1/cert/many/01         a small record
  GET /api/v1/cert/pad-N           a summary list of 10,000,000 bytes (one element, then white space)

Prints "listening on http://127.0.0.1:PORT" once ready; HTTP/1.1 with keep-alive.
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PEM_LINE = "MIIBszCCAVmgAwIBAgIUXv3m8vA0tqQ2b4H0bFQ0m8Wc8yYwCgYIKoZIzj0EAwIw\n"
KEY = "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n-----END PRIVATE KEY-----\n"
SMALL_CERT = "-----BEGIN CERTIFICATE-----\n" + PEM_LINE * 3 + "-----END CERTIFICATE-----\n"


def record(name, cert):
    return json.dumps({"name": name, "active": True, "status": "active", "managed": True,
                       "serial": "01", "expires": "2030-01-01T00:00:00Z", "cert": cert,
                       "chain": SMALL_CERT, "key": KEY}).encode()


def summary_list(n_extra):
    items = [{"serial": "01", "active": True, "status": "active", "managed": True,
              "expires": "2030-01-01T00:00:00Z"}]
    for i in range(n_extra):
        items.append({"serial": "%024x" % (i + 2), "active": False, "status": "expired",
                      "managed": True, "expires": "2024-01-01T00:00:00Z"})
    return json.dumps(items).encode()


# One PEM line is 65 bytes and 66 once escaped in JSON: about 10,000,000 bytes of body.
BIG_CERT = "-----BEGIN CERTIFICATE-----\n" + PEM_LINE * 151000 + "-----END CERTIFICATE-----\n"
BODIES = {
    "/api/v1/cert/big": summary_list(0),
    "/api/v1/cert/big/01": record("big", BIG_CERT),
    "/api/v1/cert/many": summary_list(76000),
    "/api/v1/cert/many/01": record("many", SMALL_CERT),
}
SMALL_SUMMARY = summary_list(1)
_PAD_HEAD = summary_list(0)
PADDED_SUMMARY = _PAD_HEAD + b" " * (10_000_000 - len(_PAD_HEAD))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = BODIES.get(self.path)
        if body is None and self.path.startswith("/api/v1/cert/pad-") and self.path.count("/") == 4:
            body = PADDED_SUMMARY
        if body is None and self.path.startswith("/api/v1/cert/cert-"):
            body = SMALL_SUMMARY if self.path.count("/") == 4 else record(self.path.split("/")[4], SMALL_CERT)
        if body is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print("listening on http://127.0.0.1:%d" % srv.server_address[1], flush=True)
    for k, v in BODIES.items():
        print("# %s %d bytes" % (k, len(v)), file=sys.stderr)
    print("# small summary %d bytes" % len(SMALL_SUMMARY), file=sys.stderr)
    print("# padded summary %d bytes" % len(PADDED_SUMMARY), file=sys.stderr)
    srv.serve_forever()


if __name__ == "__main__":
    main()

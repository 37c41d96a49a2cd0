#!/usr/bin/env python3
"""A stand-in for the Ridevaz API on 127.0.0.1, for the tests.

    ridevaz_server.py STATE_DIR [--tls CERT KEY]

Listens on a free port of 127.0.0.1 and prints it on a line of its own once it accepts
connections. Every request (CONNECT included, as a proxy sees it) is appended as one JSON line
to STATE_DIR/requests.jsonl before it is answered:

    {"method", "target", "headers": [[name, value], ...], "body_hex",
     "parts": [{"name", "filename", "headers": [[name, value], ...], "data_hex"}, ...]}

("parts" only for a multipart/form-data body, in the order of the body). The answers are the
lines of STATE_DIR/responses.jsonl, one per request in turn:

    {"status", "headers": [[name, value], ...], "body_hex", "cut", "delay_ms"}

Header values are written as Latin-1, so any byte can be sent. "cut": the head announces more
body than is sent, and the connection is closed after the body. "delay_ms": the answer waits
that long. Without a planned answer the reply is 599.
"""

import http.server
import json
import os
import re
import socketserver
import ssl
import sys
import threading
import time

STATE = sys.argv[1]
lock = threading.Lock()
answered = 0


def parse_multipart(content_type, body):
    match = re.search(r'boundary=("?)([^";]+)\1', content_type)
    if not match:
        return None
    delimiter = b"--" + match.group(2).encode("latin-1")
    parts = []
    for chunk in body.split(delimiter)[1:]:
        if chunk.startswith(b"--"):
            break
        chunk = chunk[2:] if chunk.startswith(b"\r\n") else chunk
        head, _, data = chunk.partition(b"\r\n\r\n")
        if data.endswith(b"\r\n"):
            data = data[:-2]
        headers = []
        for line in head.split(b"\r\n"):
            name, _, value = line.decode("latin-1").partition(":")
            headers.append([name.strip().lower(), value.strip()])
        disposition = dict(headers).get("content-disposition", "")
        name = re.search(r'\bname="([^"]*)"', disposition)
        filename = re.search(r'\bfilename="([^"]*)"', disposition)
        parts.append({
            "name": name.group(1) if name else None,
            "filename": filename.group(1) if filename else None,
            "headers": headers,
            "data_hex": data.hex(),
        })
    return parts


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_one(self):
        global answered
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        record = {
            "method": self.command,
            "target": self.path,
            "headers": [[k.lower(), v] for k, v in self.headers.items()],
            "body_hex": body.hex(),
        }
        content_type = self.headers.get("Content-Type", "")
        if content_type.startswith("multipart/form-data"):
            record["parts"] = parse_multipart(content_type, body)
        with lock:
            with open(os.path.join(STATE, "requests.jsonl"), "a") as log:
                log.write(json.dumps(record) + "\n")
            try:
                with open(os.path.join(STATE, "responses.jsonl")) as plan:
                    lines = [line for line in plan if line.strip()]
            except FileNotFoundError:
                lines = []
            answer = json.loads(lines[answered]) if answered < len(lines) else {"status": 599}
            answered += 1
        time.sleep(answer.get("delay_ms", 0) / 1000)
        payload = bytes.fromhex(answer.get("body_hex", ""))
        head = "HTTP/1.1 %d Status\r\n" % answer["status"]
        named = set()
        for name, value in answer.get("headers", []):
            head += "%s: %s\r\n" % (name, value)
            named.add(name.lower())
        if "content-length" not in named:
            extra = 100 if answer.get("cut") else 0
            head += "Content-Length: %d\r\n" % (len(payload) + extra)
        head += "\r\n"
        self.wfile.write(head.encode("latin-1") + payload)
        self.wfile.flush()
        if answer.get("cut") or self.command == "CONNECT":
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_CONNECT = handle_one


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) == 5 and sys.argv[2] == "--tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


main()

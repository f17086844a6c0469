#!/usr/bin/env python3
"""Loopback peers for bench/bulk.sh, each behind a counting relay.

  bulk_peers.py PORTFILE INFLUX_URL

Starts an Elasticsearch-like index (POST /INDEX/_doc answers 201; POST
/INDEX/_bulk reads the NDJSON and answers 200 with one 201 item per action), a
GELF HTTP input (202, a body of one message or of messages separated by line
feeds) and, for the real InfluxDB at INFLUX_URL, nothing but the relay. Every
target is reached through a relay that parses each request's head and
Content-Length, forwards it, and counts requests and bytes on the wire (head +
body as sent, compressed when it was). Writes "es gelf influx stats" ports to
PORTFILE; GET http://127.0.0.1:STATS/ answers the counters as JSON, and
POST http://127.0.0.1:STATS/reset zeroes them."""
import gzip
import http.server
import json
import socket
import sys
import threading
import urllib.parse

counters = {}
lock = threading.Lock()


def count(name, requests, wire, body, plain):
    with lock:
        c = counters.setdefault(name, {"requests": 0, "wire_bytes": 0, "body_bytes": 0, "documents": 0})
        c["requests"] += requests
        c["wire_bytes"] += wire
        c["body_bytes"] += body
        c["documents"] += plain


def documents_in(body, headers_text, path):
    if "content-encoding: gzip" in headers_text.lower():
        body = gzip.decompress(body)
    lines = [l for l in body.split(b"\n") if l.strip()]
    if path.split("?")[0].endswith("/_bulk"):
        return len(lines) // 2
    if path.startswith("/write"):
        return len(lines)
    return len(lines)


def relay(name, listen, upstream_port):
    def serve(client):
        up = socket.create_connection(("127.0.0.1", upstream_port))

        def back():
            try:
                while True:
                    d = up.recv(65536)
                    if not d:
                        break
                    client.sendall(d)
            except OSError:
                pass
            finally:
                try:
                    client.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

        threading.Thread(target=back, daemon=True).start()
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    d = client.recv(65536)
                    if not d:
                        return
                    buf += d
                head, buf = buf.split(b"\r\n\r\n", 1)
                head_text = head.decode("latin-1")
                length = 0
                for line in head_text.split("\r\n")[1:]:
                    k, _, v = line.partition(":")
                    if k.strip().lower() == "content-length":
                        length = int(v.strip())
                while len(buf) < length:
                    d = client.recv(65536)
                    if not d:
                        return
                    buf += d
                body, buf = buf[:length], buf[length:]
                path = head_text.split(" ")[1] if " " in head_text else "/"
                count(name, 1, len(head) + 4 + len(body), len(body), documents_in(body, head_text, path))
                up.sendall(head + b"\r\n\r\n" + body)
        except OSError:
            pass
        finally:
            try:
                up.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def accept():
        while True:
            c, _ = listen.accept()
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()


class Receiver(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.headers.get("Content-Encoding") == "gzip":
            body = gzip.decompress(body)
        path = self.path.split("?")[0]
        if path.endswith("/_bulk"):
            lines = [l for l in body.split(b"\n") if l.strip()]
            items = []
            for i in range(0, len(lines) - 1, 2):
                json.loads(lines[i + 1])
                items.append({"create": {"_index": "hvk", "status": 201}})
            answer = json.dumps({"took": 1, "errors": False, "items": items}).encode()
            self.send_response(200)
        elif path.endswith("/_doc"):
            json.loads(body)
            answer = b'{"result":"created"}'
            self.send_response(201)
        else:  # GELF HTTP input
            for l in body.split(b"\n"):
                if l.strip():
                    json.loads(l)
            answer = b""
            self.send_response(202)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *a):
        pass


class Stats(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def reply(self, data):
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with lock:
            self.reply(json.dumps(counters).encode())

    def do_POST(self):
        with lock:
            counters.clear()
        self.reply(b"{}")

    def log_message(self, *a):
        pass


def server(handler):
    s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=s.serve_forever, daemon=True).start()
    return s.server_address[1]


def listener():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    return s


def main():
    influx_port = urllib.parse.urlparse(sys.argv[2]).port
    ports = []
    for name, upstream in (("elastic", server(Receiver)), ("gelf", server(Receiver)), ("influx", influx_port)):
        l = listener()
        relay(name, l, upstream)
        ports.append(l.getsockname()[1])
    ports.append(server(Stats))
    with open(sys.argv[1], "w") as f:
        f.write(" ".join(map(str, ports)) + "\n")
    threading.Event().wait()


if __name__ == "__main__":
    main()

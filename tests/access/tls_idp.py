#!/usr/bin/env python3
"""A local HTTPS identity provider for the single sign-on client's tests.

usage: tls_idp.py CERT KEY PORT_FILE

Serves TLS with CERT and KEY on 127.0.0.1, on a port the system picks, and
writes that port to PORT_FILE once it accepts connections. Each POST path
is one behaviour (ROUTES); it runs until it is signalled.
"""
import base64
import http.server
import json
import os
import socket
import ssl
import sys
import threading
import urllib.parse

MIB = 1 << 20
CLIENT_ID = "bf-cli"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # replies keep the connection open

    def log_message(self, fmt, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.form = urllib.parse.parse_qs(self.rfile.read(length).decode(), keep_blank_values=True)
        route = ROUTES.get(self.path)
        if route is None:
            self.reply(404, {"error": "not_found"})
        else:
            route(self)

    def field(self, name):
        values = self.form.get(name, [])
        return values[0] if len(values) == 1 else None

    def reply(self, status, doc, extra=()):
        body = json.dumps(doc).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def raw(self, data):
        try:
            self.wfile.write(data)
            self.wfile.flush()
        except OSError:  # the client gave up, as it should on oversized replies
            self.close_connection = True


# --- the device flow -----------------------------------------------------

lock = threading.Lock()
polls = {}  # device code -> token requests seen


def b64url(doc):
    return base64.urlsafe_b64encode(json.dumps(doc).encode()).rstrip(b"=").decode()


def device(h):
    form_ok = h.headers.get("Content-Type") == "application/x-www-form-urlencoded"
    if not form_ok or h.field("client_id") != CLIENT_ID or h.field("scope") != "openid profile email":
        return h.reply(400, {"error": "invalid_request"})
    with lock:
        code = "dev-%d" % len(polls)
        polls[code] = 0
    h.reply(200, {"device_code": code, "user_code": "TLS-4321",
                  "verification_uri": "https://localhost/activate", "interval": 1, "expires_in": 600})


def token(h):
    code = h.field("device_code")
    with lock:
        known = code in polls
        if known:
            polls[code] += 1
            seen = polls[code]
    if (h.field("grant_type") != "urn:ietf:params:oauth:grant-type:device_code" or not known
            or h.field("client_id") != CLIENT_ID):
        return h.reply(400, {"error": "invalid_grant"})
    if seen == 1:
        return h.reply(400, {"error": "authorization_pending"})
    claims = {"sub": "u-tls", "email": "tls@example.com", "aud": CLIENT_ID}
    h.reply(200, {"access_token": "AT-tls-" + code, "token_type": "Bearer", "expires_in": 3600,
                  "refresh_token": "RT-tls", "id_token": "eyJhbGciOiJub25lIn0." + b64url(claims) + ".sig"})


# --- reply framings --------------------------------------------------------

def echo(h):
    h.reply(200, {"form": {k: v[0] for k, v in h.form.items()},
                  "content_type": h.headers.get("Content-Type"), "accept": h.headers.get("Accept")})


def length_kept_open(h):
    h.reply(200, {"framing": "length"})


def length_then_cut(h):
    body = json.dumps({"framing": "length"}).encode()
    h.raw(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    # Shutting the TCP socket down under the TLS layer: no close_notify.
    h.request.shutdown(socket.SHUT_RDWR)
    h.close_connection = True


def chunked_body(h, parts):
    h.send_response(200)
    h.send_header("Content-Type", "application/json")
    h.send_header("Transfer-Encoding", "chunked")
    h.end_headers()
    for part in parts:
        h.raw(b"%x\r\n%s\r\n" % (len(part), part))
    h.raw(b"0\r\n\r\n")


def chunked(h):
    chunked_body(h, [b'{"framing": ', b'"chunked", ', b'"pad": "' + b"x" * 3000 + b'"}'])


def oversized_length(h):
    h.send_response(200)
    h.send_header("Content-Type", "application/json")
    h.send_header("Content-Length", str(2 * MIB))
    h.end_headers()
    for _ in range(32):
        h.raw(b"x" * (MIB // 16))


def oversized_chunked(h):
    chunked_body(h, [b"x" * (MIB // 16)] * 32)


def silent(h):
    # Holds the request unanswered until the client goes away.
    try:
        h.request.recv(1)
    except OSError:
        pass
    h.close_connection = True


def redirect(h):
    h.reply(307, {}, [("Location", "/chunked")])


def redirect_plain(h):
    h.reply(307, {}, [("Location", "http://127.0.0.1:%d/echo" % h.server.server_address[1])])


def redirect_other_host(h):
    # Same server and port under another name: another origin all the same.
    h.reply(307, {}, [("Location", "https://127.0.0.1:%d/echo" % h.server.server_address[1])])


def redirect_other_port(h):
    h.reply(308, {}, [("Location", "https://localhost:%d/echo" % (h.server.server_address[1] + 1))])


def redirect_loop(h):
    h.reply(307, {}, [("Location", "/redirect-loop")])


ROUTES = {
    "/device": device, "/token": token, "/echo": echo,
    "/length-kept-open": length_kept_open, "/length-then-cut": length_then_cut, "/chunked": chunked,
    "/oversized-length": oversized_length, "/oversized-chunked": oversized_chunked,
    "/silent": silent, "/redirect": redirect, "/redirect-plain": redirect_plain,
    "/redirect-other-host": redirect_other_host, "/redirect-other-port": redirect_other_port,
    "/redirect-loop": redirect_loop,
}


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes are what some tests are about


def main():
    cert, key, port_file = sys.argv[1:4]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = Server(("127.0.0.1", 0), Handler)
    # The handshake runs in the connection's thread, so a client that
    # stalls or refuses it holds up no one else.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()

"""Who zelcamera lets in, over real sockets: on loopback, a foreign Host or Origin and a text body
are refused and change nothing; on 0.0.0.0 (inside the test's own network namespace) the token is
needed and works each way, and ?token= sets the cookie; https and wss with a certificate made
here; bad token and certificate files end the program with status 2 and one line."""

import json
import os
import re
import signal
import socket
import ssl
import stat
import subprocess
import tempfile
import threading
import unittest
import urllib.error
import urllib.request

import camera_harness as h

KEY = "dGhlIHNhbXBsZSBub25jZQ=="
NOISE = ["--signal", "noise"]


def fetch(path, headers=(), body=None, method=None, base=h.BASE, context=None):
    """(status, headers, body) of one request; refusals are answers, not exceptions."""
    req = urllib.request.Request(base + path, data=body, method=method)
    for name, value in headers:
        req.add_header(name, value)
    try:
        with urllib.request.urlopen(req, timeout=10, context=context) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def upgrade(headers=(), key=KEY, wrap=None):
    """The status line and headers the camera answers a WebSocket upgrade with."""
    sock = socket.create_connection(("127.0.0.1", h.PORT), timeout=10)
    if wrap:
        sock = wrap(sock)
    with sock:
        lines = ["GET /ws HTTP/1.1", "Upgrade: websocket", "Connection: Upgrade",
                 "Sec-WebSocket-Version: 13", *[f"{n}: {v}" for n, v in headers]]
        if not any(n.lower() == "host" for n, _ in headers):
            lines.append(f"Host: 127.0.0.1:{h.PORT}")
        if key is not None:
            lines.append(f"Sec-WebSocket-Key: {key}")
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = sock.recv(4096)
            if not chunk:
                break
            reply += chunk
        return reply.split(b"\r\n\r\n")[0].decode(errors="replace")


def status_of(reply):
    return int(reply.split()[1]) if reply.startswith("HTTP/1.1 ") else 0


class GuardedCamera(h.Camera):
    """A camera whose API wants `headers` (the token), read from the start line if it printed one;
    `base` and `context` for https."""

    def __init__(self, camera_args, base=h.BASE, context=None, token_file=None):
        self.base, self.context, self.token_file = base, context, token_file
        self.auth, self.start_line = None, ""
        super().__init__(NOISE, camera_args)

    def wait_for_maps(self, timeout=15):
        # Standard error is read as it comes, so that the lines after the start line are kept.
        self.lines = []
        self.reader = threading.Thread(target=lambda: self.lines.extend(self.camera.stderr))
        self.reader.start()
        end = h.time.monotonic() + timeout
        while not self.lines and self.camera.poll() is None and h.time.monotonic() < end:
            h.time.sleep(0.05)
        self.start_line = self.lines[0] if self.lines else ""
        match = re.search(r"\?token=(\S+)", self.start_line)
        if match:
            self.auth = urllib.parse.unquote(match.group(1))
        elif self.token_file:
            with open(self.token_file) as f:
                self.auth = f.readline().strip()
        while h.time.monotonic() < end:
            if self.camera.poll() is not None:
                raise RuntimeError(f"zelcamera ended: {self.lines}")
            status, _, body = self.get("/api/status")
            if status == 200 and json.loads(body)["maps"] > 0:
                return
            h.time.sleep(0.1)
        raise RuntimeError("zelcamera made no map in time")

    def stop(self):
        if self.camera.poll() is None:
            self.camera.send_signal(signal.SIGTERM)
        try:
            self.camera.wait(timeout=10)
            self.reader.join(timeout=10)
        finally:
            self.sim.send_signal(signal.SIGTERM)
            self.sim.communicate(timeout=10)
        return self.camera.returncode, "".join(self.lines)

    def bearer(self):
        return [("Authorization", f"Bearer {self.auth}")] if self.auth else []

    def get(self, path, headers=()):
        return fetch(path, [*self.bearer(), *headers], base=self.base, context=self.context)


class OnLoopback(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cam = GuardedCamera([])

    @classmethod
    def tearDownClass(cls):
        status, err = cls.cam.stop()
        assert status == 0, err

    def test_websocket_from_a_foreign_origin_is_refused_and_from_its_own_accepted(self):
        self.assertEqual(status_of(upgrade([("Origin", "http://evil.example")])), 403)
        self.assertEqual(status_of(upgrade([("Origin", "null")])), 403)
        self.assertEqual(status_of(upgrade([("Origin", f"http://127.0.0.1:{h.PORT}")])), 101)
        self.assertEqual(status_of(upgrade([("Origin", f"http://localhost:{h.PORT}"),
                                            ("Host", f"localhost:{h.PORT}")])), 101)
        self.assertEqual(status_of(upgrade()), 101)  # no Origin: a script, not a page
        for key in ["short", None, "AAAAAAAAAAAAAAAAAAAAAAA=", "!" * 24]:
            self.assertEqual(status_of(upgrade(key=key)), 400, key)

    def test_a_foreign_host_reads_nothing(self):
        for path in ["/", "/api/status", "/api/map.npy", "/api/geometry", "/camera.js"]:
            status, _, body = fetch(path, [("Host", f"evil.example:{h.PORT}")])
            self.assertEqual(status, 403, path)
            self.assertNotIn(b"ZMAP", body)
        self.assertEqual(status_of(upgrade([("Host", "evil.example")])), 403)

    def test_a_post_a_page_elsewhere_could_send_changes_nothing(self):
        before = h.get_json("/api/status")["freq"]
        cases = [([("Content-Type", "text/plain")], 415),
                 ([("Content-Type", "text/plain"), ("Origin", "http://evil.example")], 403),
                 ([("Content-Type", "application/json"), ("Origin", "http://evil.example")], 403),
                 ([("Content-Type", "application/x-www-form-urlencoded")], 415), ([], 415)]
        for headers, expected in cases:
            status, _, _ = fetch("/api/settings", headers, b'{"freq": 2500}', "POST")
            self.assertEqual(status, expected, headers)
        self.assertEqual(h.get_json("/api/status")["freq"], before)
        status, _, _ = fetch("/api/settings", [("Content-Type", "application/json"),
                                               ("Origin", f"http://127.0.0.1:{h.PORT}")],
                             json.dumps({"freq": before}).encode(), "POST")
        self.assertEqual(status, 200)

    def test_no_cross_origin_headers_and_refusals_are_counted(self):
        before = h.get_json("/api/status")["access"]
        self.assertEqual((before["mode"], before["tls"]), ("loopback", False))
        for method in ["GET", "OPTIONS", "POST"]:
            _, headers, _ = fetch("/api/status", [("Origin", "http://evil.example"),
                                                  ("Access-Control-Request-Method", "POST")],
                                  method=method)
            self.assertFalse([k for k in headers if k.lower().startswith("access-control")])
        fetch("/", [("Host", "evil.example")])
        self.assertGreaterEqual(h.get_json("/api/status")["access"]["refused"],
                                before["refused"] + 2)


class BeyondLoopback(unittest.TestCase):
    """0.0.0.0 inside the test's own network namespace, reached at 127.0.0.1."""

    @classmethod
    def setUpClass(cls):
        cls.cam = GuardedCamera(["--listen", "0.0.0.0"])

    @classmethod
    def tearDownClass(cls):
        status, err = cls.cam.stop()
        assert status == 0, err
        assert cls.cam.auth not in err.replace(cls.cam.start_line, ""), "the token was logged"

    def test_the_start_line_prints_the_address_with_the_token_and_warns_of_plain_http(self):
        self.assertRegex(self.cam.start_line, rf"serving http://\S+:{h.PORT}/\?token=\S+ ")
        self.assertGreaterEqual(len(self.cam.auth), 22)

    def test_without_the_token_401_and_with_it_200_each_way(self):
        token = self.cam.auth
        for path in ["/", "/api/status", "/api/map.npy", "/camera.js", "/nothing"]:
            self.assertEqual(fetch(path)[0], 401, path)
        self.assertEqual(fetch("/api/status", [("Authorization", "Bearer nope")])[0], 401)
        self.assertEqual(fetch("/api/status", [("Authorization", "Bearer")])[0], 401)
        self.assertIn(fetch("/api/status", [("Authorization", "\x01\x02")])[0], (400, 401))
        self.assertEqual(fetch("/api/status?token=%zz")[0], 400)
        self.assertEqual(fetch("/api/status", [("Authorization", f"Bearer {token}")])[0], 200)
        self.assertEqual(fetch(f"/api/status?token={token}")[0], 200)
        self.assertEqual(fetch("/api/status", [("Cookie", f"zelcamera_token_{h.PORT}={token}")])[0],
                         200)
        self.assertEqual(status_of(upgrade()), 401)
        self.assertEqual(status_of(upgrade([("Authorization", f"Bearer {token}")])), 101)
        status, headers, body = fetch("/", [("Accept", "text/html")])
        self.assertEqual(status, 401)
        self.assertIn(b'name="token"', body)  # the form to paste it
        self.assertEqual(headers.get("WWW-Authenticate"), "Bearer")

    def test_the_query_token_sets_a_strict_http_only_cookie_that_opens_the_stream(self):
        status, headers, body = fetch(f"/?token={self.cam.auth}")
        self.assertEqual(status, 200)
        self.assertIn(b"camera.js", body)
        cookie = headers["Set-Cookie"]
        parts = [p.strip() for p in cookie.split(";")]
        self.assertEqual(parts[0], f"zelcamera_token_{h.PORT}={self.cam.auth}")
        self.assertIn("HttpOnly", parts)
        self.assertIn("SameSite=Strict", parts)
        self.assertNotIn("Secure", parts)  # plain http: a secure cookie would not come back
        self.assertEqual(status_of(upgrade([("Cookie", parts[0]),
                                            ("Origin", f"http://127.0.0.1:{h.PORT}")])), 101)
        self.assertEqual(status_of(upgrade([("Cookie", parts[0]),
                                            ("Origin", "http://evil.example")])), 403)
        access = json.loads(self.cam.get("/api/status")[2])["access"]
        self.assertEqual((access["mode"], access["tls"]), ("token", False))
        self.assertGreater(access["refused"], 0)


def make_certificate(directory, name="cert"):
    cert, key = (os.path.join(directory, f"{name}.{x}.pem") for x in ("crt", "key"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    return cert, key


class OverTls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.cert, cls.key = make_certificate(cls.dir.name)
        cls.context = ssl.create_default_context(cafile=cls.cert)
        cls.token_file = os.path.join(cls.dir.name, "token")
        cls.cam = GuardedCamera(["--listen", "0.0.0.0", "--tls-cert", cls.cert, "--tls-key",
                                 cls.key, "--token-file", cls.token_file],
                                base=f"https://127.0.0.1:{h.PORT}", context=cls.context,
                                token_file=cls.token_file)

    @classmethod
    def tearDownClass(cls):
        status, err = cls.cam.stop()
        cls.dir.cleanup()
        assert status == 0, err

    def test_https_and_wss_serve_with_the_token_from_a_file_made_for_it(self):
        self.assertEqual(stat.S_IMODE(os.stat(self.token_file).st_mode), 0o600)
        self.assertNotIn("token=", self.cam.start_line)  # the file keeps it
        self.assertIn("https://", self.cam.start_line)
        status, _, body = self.cam.get("/api/status")
        self.assertEqual(status, 200)
        self.assertTrue(json.loads(body)["access"]["tls"])
        status, headers, _ = fetch(f"/?token={self.cam.auth}", base=self.cam.base,
                                   context=self.context)
        self.assertEqual(status, 200)
        self.assertIn("Secure", headers["Set-Cookie"])
        self.assertEqual(fetch("/api/status", base=self.cam.base, context=self.context)[0], 401)
        wrap = lambda s: self.context.wrap_socket(s, server_hostname="127.0.0.1")  # noqa: E731
        self.assertEqual(status_of(upgrade(self.cam.bearer(), wrap=wrap)), 101)
        self.assertEqual(status_of(upgrade(wrap=wrap)), 401)
        with self.assertRaises(OSError):  # plain http is not served beside it
            urllib.request.urlopen(h.BASE + "/api/status", timeout=5).read()
        self.assertEqual(self.cam.camera.poll(), None)


class OpenBeyondLoopback(unittest.TestCase):
    def test_no_token_serves_anyone_and_says_so(self):
        cam = GuardedCamera(["--listen", "0.0.0.0", "--no-token"])
        try:
            self.assertEqual(fetch("/api/status")[0], 200)
            self.assertEqual(status_of(upgrade([("Origin", "http://evil.example")])), 403)
        finally:
            status, err = cam.stop()
        self.assertEqual(status, 0, err)
        self.assertRegex(err, r"zelcamera: warning: --no-token: anyone who can reach port \d+ "
                              r"can watch and listen")
        self.assertIn("zelcamera: warning: no TLS beyond this machine", err)


class BadAccessFiles(unittest.TestCase):
    """Each ends with status 2 and one line before anything is served: no emulator is needed,
    and the port stays free."""

    def run_camera(self, *args):
        return subprocess.run([h.ZELCAMERA, "--geometry", h.GEOMETRY, *args],
                              capture_output=True, text=True, timeout=30)

    def test_each_problem_is_one_line_and_status_2(self):
        with tempfile.TemporaryDirectory() as d:
            cert, key = make_certificate(d)
            other_cert, other_key = make_certificate(d, "other")
            short = os.path.join(d, "short")
            with open(short, "w") as f:
                f.write("tooshort\n")
            garbage = os.path.join(d, "garbage.pem")
            with open(garbage, "w") as f:
                f.write("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n")
            cases = [
                (["--token-file", short], "fewer than 16"),
                (["--token-file", d], "cannot read token file"),
                (["--token-file", os.path.join(d, "none", "token")], "cannot create token file"),
                (["--token-file", short, "--no-token"], "exclude each other"),
                (["--tls-cert", cert], "--tls-cert needs --tls-key"),
                (["--tls-key", key], "--tls-key needs --tls-cert"),
                (["--tls-cert", os.path.join(d, "missing"), "--tls-key", key], "missing"),
                (["--tls-cert", cert, "--tls-key", os.path.join(d, "missing")], "missing"),
                (["--tls-cert", garbage, "--tls-key", key], "does not load"),
                (["--tls-cert", cert, "--tls-key", garbage], "does not load"),
                (["--tls-cert", cert, "--tls-key", other_key], "is not the key"),
                (["--tls-cert", other_cert, "--tls-key", d], "--tls-key"),
            ]
            for args, reason in cases:
                r = self.run_camera("--listen", "0.0.0.0", *args)
                self.assertEqual(r.returncode, 2, (args, r.stderr))
                self.assertEqual(len(r.stderr.splitlines()), 1, (args, r.stderr))
                self.assertTrue(r.stderr.startswith("zelcamera: "), r.stderr)
                self.assertIn(reason, r.stderr, args)


if __name__ == "__main__":
    unittest.main(verbosity=2)

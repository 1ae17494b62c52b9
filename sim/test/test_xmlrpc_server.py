#!/usr/bin/env python3
"""End-to-end tests of tolvan-sim's HTTP server: hostile and careless clients, introspection,
static files and listening.

Usage: test_xmlrpc_server.py PATH_OF_TOLVAN_SIM [unittest arguments, e.g. a class name]

Every test starts its own `tolvan-sim run --serve --xmlrpc-port 0`, kills whatever is left of
it in tearDown and removes the four shared-memory names before and after.
"""
import http.client
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_tolvan_sim as base  # noqa: E402  (the Controller and fixture of the other suite)

# What the server promises (documented in docs/tolvan-sim.md).
MAX_BODY = 512 * 1024
IDLE_TIMEOUT = 5.0
REQUEST_TIMEOUT = 10.0
# Generous margins: a loaded 2-core machine under a sanitizer is slow, not wrong.
ANSWER_DEADLINE = 10.0
CLOSE_DEADLINE = 15.0
OTHER_CLIENT_DEADLINE = 1.0
SIGTERM_DEADLINE = 2.0

FAULT_REFUSED = -507
FAULT_LIMIT = -509


def call_xml(method, params_xml=""):
    return ('<?xml version="1.0"?><methodCall><methodName>%s</methodName><params>%s</params>'
            '</methodCall>' % (method, params_xml)).encode()


def deep_arrays(depth):
    value = "<value><int>1</int></value>"
    for _ in range(depth):
        value = "<value><array><data>" + value + "</data></array></value>"
    return call_xml("getStatus", "<param>" + value + "</param>")


def deep_elements(depth):
    return call_xml("getStatus", "<a>" * depth + "</a>" * depth)


BILLION_LAUGHS = (
    b'<?xml version="1.0"?>\n<!DOCTYPE lolz [\n<!ENTITY lol "lol">\n'
    + b"".join(b'<!ENTITY lol%d "%s">\n' % (i, (b"&lol%d;" % (i - 1) if i > 1 else b"&lol;") * 10)
               for i in range(1, 10))
    + b']>\n<methodCall><methodName>getStatus</methodName><params><param><value><string>'
    b"&lol9;</string></value></param></params></methodCall>")

EXTERNAL_ENTITY = (
    b'<?xml version="1.0"?>\n<!DOCTYPE call [<!ENTITY secret SYSTEM "file:///etc/passwd">]>\n'
    b"<methodCall><methodName>sim.failOutput</methodName><params><param><value><string>"
    b"&secret;</string></value></param></params></methodCall>")


def big_call(size):
    return call_xml("getStatus", "<param><value><string>" + "x" * size + "</string></value></param>")


def connect(port, timeout=ANSWER_DEADLINE):
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def read_head(sock, deadline=ANSWER_DEADLINE):
    """The status line and header of one answer, or b'' if the server closed first."""
    sock.settimeout(deadline)
    data = b""
    while b"\r\n\r\n" not in data:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return data


def status_of(head):
    match = re.match(rb"HTTP/1\.[01] (\d{3}) ", head)
    return int(match.group(1)) if match else None


def post(port, body, headers=None, timeout=ANSWER_DEADLINE):
    """POSTs with http.client; (HTTP status, parsed result, fault or None)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("POST", "/RPC2", body,
                     dict({"Content-Type": "text/xml"}, **(headers or {})))
        response = conn.getresponse()
        data = response.read()
    finally:
        conn.close()
    if response.status != 200:
        return response.status, None
    try:
        return 200, xmlrpc.client.loads(data)[0][0]
    except xmlrpc.client.Fault as fault:
        return 200, fault


def expect_fault(port, body, code, copies):
    results = [None] * copies

    def one(i):
        results[i] = post(port, body)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(copies)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for status, result in results:
        assert status == 200, "HTTP %s" % status
        assert isinstance(result, xmlrpc.client.Fault), "no fault: %r" % (result,)
        assert result.faultCode == code, "fault %d %s" % (result.faultCode, result.faultString)


def expect_http(port, body, status, copies=1):
    for _ in range(copies):
        got, _ = post(port, body)
        assert got == status, "HTTP %s, expected %s" % (got, status)


def huge_streamed_body(port, size=50 * 1024 * 1024):
    """Sends a 50 MiB body while reading: the answer must come before the body is through."""
    sock = connect(port)
    try:
        sock.sendall(b"POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                     b"Content-Length: %d\r\n\r\n" % size)

        def sender():
            chunk = b"x" * 65536
            try:
                for _ in range(size // len(chunk)):
                    sock.sendall(chunk)
            except OSError:
                pass  # the server stopped reading after its answer: expected

        thread = threading.Thread(target=sender, daemon=True)
        thread.start()
        head = read_head(sock)
        assert status_of(head) == 413, "answer %r" % head[:80]
    finally:
        sock.close()


def big_bodies(port):
    """Over the limit whether the header announces it or a chunked body grows past it."""
    expect_http(port, big_call(600 * 1024), 413, 4)
    chunk = b"x" * 65536
    chunks = b"".join(b"%x\r\n%s\r\n" % (len(chunk), chunk) for _ in range(10))
    raw_request(port, b"POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n" + chunks + b"0\r\n\r\n", 413)


def raw_request(port, request, status):
    sock = connect(port)
    try:
        sock.sendall(request)
        head = read_head(sock)
        assert status_of(head) == status, "answer %r, expected %d" % (head[:80], status)
    finally:
        sock.close()


def bad_content_length(port):
    for value in (b"abc", b"-5", b"12, 13"):
        raw_request(port, b"POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                    b"Content-Length: " + value + b"\r\n\r\n" + call_xml("getStatus"), 400)


def oversized_headers(port):
    for header in (b"X-Filler: " + b"a" * 64 * 1024 + b"\r\n",
                   b"".join(b"X-F%d: %s\r\n" % (i, b"b" * 100) for i in range(400))):
        raw_request(port, b"POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n" + header
                    + b"Content-Length: 10\r\n\r\n0123456789", 431)


def idle_keep_alive_clients(port, count=64):
    """Ordinary keep-alive clients that made one call and went quiet: the server lets them
    go after its idle time-out, and serves everyone else meanwhile."""
    conns = []
    try:
        for _ in range(count):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=ANSWER_DEADLINE)
            conn.request("POST", "/RPC2", call_xml("getStatus"), {"Content-Type": "text/xml"})
            response = conn.getresponse()
            assert response.status == 200
            response.read()
            assert not response.will_close, "the server did not keep the connection"
            conns.append(conn)
        started = time.monotonic()
        for conn in conns:
            conn.sock.settimeout(CLOSE_DEADLINE)
            data = conn.sock.recv(100)
            assert data == b"", "an idle connection received %r" % data
        elapsed = time.monotonic() - started
        assert elapsed < CLOSE_DEADLINE, "idle connections held %.1f s" % elapsed
    finally:
        for conn in conns:
            conn.close()


def half_sent_requests(port, count=16):
    socks = [connect(port, timeout=CLOSE_DEADLINE) for _ in range(count)]
    try:
        for sock in socks:
            sock.sendall(b"POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                         b"Content-Length: 200\r\n\r\n<?xml version=")
        for sock in socks:
            head = read_head(sock, CLOSE_DEADLINE)
            assert status_of(head) == 408, "answer %r" % head[:80]
    finally:
        for sock in socks:
            sock.close()


# (name, what the hostile client does against the port; raises AssertionError if the server
# did not answer with a fault or HTTP error in time)
HOSTILE = [
    ("arrays nested 1000 deep", lambda p: expect_fault(p, deep_arrays(1000), FAULT_LIMIT, 16)),
    ("elements nested 3000 deep",
     lambda p: expect_fault(p, deep_elements(3000), FAULT_LIMIT, 16)),
    ("billion laughs", lambda p: expect_fault(p, BILLION_LAUGHS, FAULT_REFUSED, 16)),
    ("external entity", lambda p: expect_fault(p, EXTERNAL_ENTITY, FAULT_REFUSED, 4)),
    ("600 KiB body", big_bodies),
    ("50 MiB body", huge_streamed_body),
    ("bad Content-Length", bad_content_length),
    ("oversized headers", oversized_headers),
    ("64 idle keep-alive clients", idle_keep_alive_clients),
    ("16 half-sent requests", half_sent_requests),
]


def timed_get_status(port):
    """Seconds one getStatus from a fresh client takes; fails if it is not answered."""
    started = time.monotonic()
    status, result = post(port, call_xml("getStatus"), timeout=ANSWER_DEADLINE)
    elapsed = time.monotonic() - started
    assert status == 200 and isinstance(result, dict) and result["success"] == 1, (status, result)
    return elapsed


class ServerTestCase(base.SimTestCase):
    def start(self, *args):
        controller = self.start_controller("--serve", "--xmlrpc-port", "0", *args)
        self.port = int(re.search(r":(\d+)/RPC2$", controller.url).group(1))
        return controller

    def stop_within_deadline(self, controller):
        started = time.monotonic()
        controller.proc.send_signal(signal.SIGTERM)
        try:
            rc = controller.proc.wait(timeout=base.PROCESS_DEADLINE)
        except subprocess.TimeoutExpired:
            self.fail("SIGTERM did not end the controller")
        elapsed = time.monotonic() - started
        self.assertEqual(rc, 0, controller.log())
        self.assertLess(elapsed, SIGTERM_DEADLINE, "SIGTERM took %.1f s" % elapsed)
        self.assertEqual(base.shm_left(), [])
        self.assertNotRegex(controller.log(), r"Sanitizer|runtime error")


class HostileClients(ServerTestCase):
    def test_every_hostile_client_is_answered_and_starves_nobody(self):
        for name, attack in HOSTILE:
            with self.subTest(name):
                base.remove_shm()
                controller = self.start()
                failure = []

                def run():
                    try:
                        attack(self.port)
                    except Exception as e:  # reported on the test's thread
                        failure.append(e)

                worker = threading.Thread(target=run)
                worker.start()
                slowest = 0.0
                while True:
                    slowest = max(slowest, timed_get_status(self.port))
                    worker.join(0.2)
                    if not worker.is_alive():
                        break
                self.assertEqual(failure, [])
                self.assertLess(slowest, OTHER_CLIENT_DEADLINE,
                                "another client's getStatus took %.2f s" % slowest)
                self.assertLess(timed_get_status(self.port), OTHER_CLIENT_DEADLINE)
                self.stop_within_deadline(controller)

    def test_sigterm_ends_the_controller_while_clients_hold_connections(self):
        controller = self.start()
        socks = [connect(self.port) for _ in range(32)]
        for sock in socks[:16]:
            sock.sendall(b"POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99\r\n\r\n<?x")
        try:
            timed_get_status(self.port)
            self.stop_within_deadline(controller)
        finally:
            for sock in socks:
                sock.close()

    def test_one_connection_serves_many_calls(self):
        self.start()
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=ANSWER_DEADLINE)
        try:
            first = None
            for i in range(100):
                conn.request("POST", "/RPC2", call_xml("getStatus"), {"Content-Type": "text/xml"})
                response = conn.getresponse()
                self.assertEqual(response.status, 200)
                response.read()
                self.assertFalse(response.will_close, "closed after %d calls" % (i + 1))
                first = first or conn.sock
                self.assertIs(conn.sock, first)
        finally:
            conn.close()

    def test_connections_beyond_the_limit_are_told_to_come_back(self):
        self.start()
        socks = [connect(self.port) for _ in range(256)]
        try:
            extra = connect(self.port)
            head = read_head(extra)
            extra.close()
            self.assertEqual(status_of(head), 503, head[:80])
        finally:
            for sock in socks:
                sock.close()
        # Once the hoard is gone the server serves again.
        base.wait_until(lambda: self._answers(), "getStatus after the hoard closed")

    def _answers(self):
        try:
            return timed_get_status(self.port) < ANSWER_DEADLINE
        except (AssertionError, OSError):
            return False

    def test_ordinary_bad_calls_still_get_faults(self):
        self.start()
        cases = [
            (b"", -503),
            (b"<?xml version='1.0'?><methodCall><methodName>getSt", -503),
            (b"not xml at all", -503),
            (call_xml("noSuchMethod"), -506),
            (call_xml("setGripper", "<param><value><int>1</int></value></param>"), -501),
            (call_xml("setGripper"), -501),
            ("<?xml version='1.0' encoding='UTF-16'?><methodCall/>".encode("utf-16"), -507),
        ]
        for body, code in cases:
            with self.subTest(body=body[:40]):
                status, result = post(self.port, body)
                self.assertEqual(status, 200)
                self.assertIsInstance(result, xmlrpc.client.Fault)
                self.assertEqual(result.faultCode, code, result.faultString)
        # Fifteen levels of arrays are within the limit and reach the method.
        status, result = post(self.port, deep_arrays(15))
        self.assertEqual((status, result["success"]), (200, 1))


class Introspection(ServerTestCase):
    def test_every_method_is_listed_with_a_signature_and_one_line_of_help(self):
        self.start()
        server = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % self.port)
        names = server.system.listMethods()
        expected = {"setGripper", "getStatus", "sim.setPartPresent", "sim.setInputPresent",
                    "sim.failOutput", "sim.getOutputs", "sim.getInput", "sim.getPayload",
                    "sim.getToolLoad", "sim.getEvents", "sim.hardwareReady",
                    "sim.restartHardware", "system.listMethods", "system.methodSignature",
                    "system.methodHelp", "system.methodExist"}
        self.assertTrue(expected <= set(names), expected - set(names))
        self.assertEqual(names, sorted(names))
        for name in names:
            with self.subTest(name):
                self.assertTrue(server.system.methodExist(name))
                help_text = server.system.methodHelp(name)
                self.assertTrue(help_text and "\n" not in help_text, repr(help_text))
                signatures = server.system.methodSignature(name)
                self.assertIsInstance(signatures, list)
                self.assertTrue(all(isinstance(t, str) for t in signatures[0]))
        self.assertEqual(server.system.methodSignature("setGripper"), [["int", "boolean"]])
        self.assertFalse(server.system.methodExist("noSuchMethod"))
        with self.assertRaises(xmlrpc.client.Fault) as raised:
            server.system.methodHelp("noSuchMethod")
        self.assertEqual(raised.exception.faultCode, -506)


class StaticFiles(ServerTestCase):
    def setUp(self):
        super().setUp()
        self.tmp = tempfile.TemporaryDirectory()
        root = os.path.join(self.tmp.name, "web")
        os.makedirs(os.path.join(root, "sub"))
        files = {"index.html": b"<html>front</html>", "app.js": b"let a = 1;",
                 "style.css": b"body{}", "sub/icon.svg": b"<svg/>", "sub/pic.png": b"\x89PNG",
                 ".hidden.html": b"hidden", "notes.txt": b"notes"}
        for name, data in files.items():
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)
        with open(os.path.join(self.tmp.name, "secret.html"), "wb") as f:
            f.write(b"secret")
        os.symlink(os.path.join(self.tmp.name, "secret.html"), os.path.join(root, "link.html"))
        self.root = root

    def tearDown(self):
        super().tearDown()
        self.tmp.cleanup()

    def request(self, method, target, body=None, headers=None):
        sock = connect(self.port)
        try:
            head = "%s %s HTTP/1.1\r\nConnection: close\r\n" % (method, target)
            headers = dict({"Host": "127.0.0.1:%d" % self.port}, **(headers or {}))
            for key, value in headers.items():
                head += "%s: %s\r\n" % (key, value)
            body = body or b""
            head += "Content-Length: %d\r\n\r\n" % len(body)
            sock.sendall(head.encode() + body)
            data = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
        finally:
            sock.close()
        header, _, payload = data.partition(b"\r\n\r\n")
        match = re.search(rb"\r\ncontent-type: ([^\r]*)", header, re.I)
        return status_of(header), match.group(1).decode() if match else None, payload

    def test_files_under_the_web_root_and_nothing_else(self):
        self.start("--web-root", self.root)
        cases = [
            ("GET", "/", 200, "text/html", b"<html>front</html>"),
            ("GET", "/index.html?x=1", 200, "text/html", b"<html>front</html>"),
            ("GET", "/app.js", 200, "text/javascript", b"let a = 1;"),
            ("GET", "/style.css", 200, "text/css", b"body{}"),
            ("GET", "/sub/icon.svg", 200, "image/svg+xml", b"<svg/>"),
            ("GET", "/sub/pic.png", 200, "image/png", b"\x89PNG"),
            ("GET", "/sub/", 404, None, None),
            ("GET", "/missing.html", 404, None, None),
            ("GET", "/notes.txt", 404, None, None),
            ("GET", "/.hidden.html", 404, None, None),
            ("GET", "/../secret.html", 404, None, None),
            ("GET", "/sub/../../secret.html", 404, None, None),
            ("GET", "/%2e%2e/secret.html", 404, None, None),
            ("GET", "/sub%2f..%2f..%2fsecret.html", 404, None, None),
            ("GET", "/link.html", 404, None, None),
            ("GET", "/index.html%00.png", 404, None, None),
            ("GET", "http://evil/../secret.html", 404, None, None),
            ("GET", "/RPC2", 405, None, None),
            ("PUT", "/index.html", 405, None, None),
            ("DELETE", "/RPC2", 405, None, None),
            ("OPTIONS", "/RPC2", 405, None, None),
            ("POST", "/", 404, None, None),
        ]
        for method, target, status, ctype, body in cases:
            with self.subTest(method=method, target=target):
                got, got_type, payload = self.request(method, target, call_xml("getStatus"))
                self.assertEqual(got, status)
                if ctype:
                    self.assertTrue(got_type.startswith(ctype), got_type)
                    self.assertEqual(payload, body)
        # The page and XML-RPC share the port.
        status, result = post(self.port, call_xml("getStatus"))
        self.assertEqual((status, result["success"]), (200, 1))

    def test_calls_from_other_sites_are_refused(self):
        self.start("--web-root", self.root)
        own = "127.0.0.1:%d" % self.port
        cases = [
            ({"Content-Type": "text/xml"}, 200),
            ({"Content-Type": "text/plain"}, 200),
            ({}, 200),
            ({"Origin": "http://" + own}, 200),
            ({"Host": "localhost:%d" % self.port, "Origin": "http://localhost:%d" % self.port},
             200),
            ({"Origin": "http://evil.example"}, 403),
            ({"Origin": "null"}, 403),
            ({"Origin": "http://127.0.0.1:1"}, 403),
            ({"Host": "evil.example:%d" % self.port,
              "Origin": "http://evil.example:%d" % self.port}, 403),
        ]
        for headers, status in cases:
            with self.subTest(headers=headers):
                got, _, payload = self.request("POST", "/RPC2", call_xml("getStatus"), headers)
                self.assertEqual(got, status, payload)
                if status == 200:
                    self.assertIn(b"<methodResponse>", payload)

    def test_a_missing_web_root_is_a_usage_error(self):
        # Found before anything is touched: no record is made, no port is served.
        done = subprocess.run(
            [base.SIM, "run", "--serve", "--xmlrpc-port", "0", "--web-root",
             os.path.join(self.tmp.name, "nowhere")],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=base.PROCESS_DEADLINE)
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn(b"--web-root", done.stderr)
        self.assertEqual(base.shm_left(), [])


class Listening(ServerTestCase):
    def test_a_busy_port_fails_before_the_device_is_touched(self):
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", 0))
        blocker.listen()
        try:
            port = blocker.getsockname()[1]
            result = self.run_sim("run", "--serve", "--xmlrpc-port", str(port))
        finally:
            blocker.close()
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("cannot listen on 127.0.0.1:%d" % port, result.stderr)
        self.assertNotIn("onCreate", result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertEqual(base.shm_left(), [])

    def test_host_names_are_resolved(self):
        controller = base.Controller(["--serve", "--xmlrpc-port", "0", "--xmlrpc-bind",
                                      "localhost"])
        self.controllers.append(controller)
        url = controller.wait_for_line(r"^xmlrpc: listening on (http://\S+/RPC2)$").group(1)
        self.assertEqual(xmlrpc.client.ServerProxy(url).getStatus()["success"], 1)
        result = self.run_sim("run", "--serve", "--xmlrpc-bind", "no-such-host.invalid")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("cannot resolve 'no-such-host.invalid'", result.stderr)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    base.SIM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)

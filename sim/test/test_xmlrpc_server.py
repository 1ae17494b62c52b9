#!/usr/bin/env python3
"""End-to-end tests of tolvan-sim's HTTP server: hostile and careless clients, introspection,
static files and listening.

Usage: test_xmlrpc_server.py PATH_OF_TOLVAN_SIM [unittest arguments, e.g. a class name]

Every test starts its own `tolvan-sim run --serve --xmlrpc-port 0`, kills whatever is left of
it in tearDown and removes the four shared-memory names before and after.
"""
import http.client
import json
import os
import re
import resource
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

MAX_HEADER = 16 * 1024
MAX_CONNECTIONS = 256
EVENTS_KEPT = 1000
# What one hostile client may add to the controller's peak resident memory.
RSS_GROWTH_LIMIT = 16 * 1024 * 1024


def peak_rss(pid):
    """The process's peak resident set size in bytes (VmHWM)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM for pid %d" % pid)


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


def post(port, body, headers=None, timeout=ANSWER_DEADLINE, source=None):
    """POSTs with http.client, from the loopback address source if given; (HTTP status,
    parsed result, fault or None)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout,
                                      source_address=(source, 0) if source else None)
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
    body = call_xml("getStatus")
    for fields in (b"Content-Length: abc\r\n", b"Content-Length: -5\r\n",
                   b"Content-Length: 12, 13\r\n",
                   b"Content-Length: %d\r\nContent-Length: %d\r\n" % (len(body), len(body))):
        raw_request(port, b"POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                    + fields + b"\r\n" + body, 400)


def unknown_transfer_codings(port):
    """A body in a coding the server does not decode is neither read as empty nor as chunked."""
    body = call_xml("getStatus")
    chunked = b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
    for coding in (b"xchunked", b"gzip, chunked", b"gzip", b"chunked, chunked"):
        raw_request(port, b"POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                    b"Transfer-Encoding: " + coding + b"\r\n\r\n" + chunked, 501)
    # The one coding that is implemented still works.
    sock = connect(port)
    try:
        sock.sendall(b"POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                     b"Transfer-Encoding: Chunked\r\n\r\n" + chunked)
        data = read_all(sock)
    finally:
        sock.close()
    assert status_of(data) == 200 and b"<name>success</name>" in data, data[:200]


def read_all(sock, deadline=ANSWER_DEADLINE):
    sock.settimeout(deadline)
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def streamed_forever(port, head, filler=b"a" * 65536, size=64 * 1024 * 1024):
    """Sends `head`, then `filler` until `size` bytes or the server stops reading; the HTTP
    status of the answer, which must come before the stream is through."""
    sock = connect(port)
    try:
        sock.sendall(head)

        def sender():
            try:
                for _ in range(size // len(filler)):
                    sock.sendall(filler)
            except OSError:
                pass  # the server answered and closed: expected

        thread = threading.Thread(target=sender, daemon=True)
        thread.start()
        return status_of(read_head(sock))
    finally:
        sock.close()


CHUNKED_HEAD = (b"POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n")
# A chunk-size line whose extension never ends, and a trailer field that never ends.
ENDLESS_CHUNK_EXTENSION = CHUNKED_HEAD + b"10;ext="
ENDLESS_TRAILER = CHUNKED_HEAD + b"5\r\nhello\r\n0\r\nX-Trailer: "


def endless_lines(target, copies=1, size=64 * 1024 * 1024):
    """Each copy is refused at once (400 or 431), and memory does not follow what they send."""
    for head in (ENDLESS_CHUNK_EXTENSION, ENDLESS_TRAILER):
        before = peak_rss(target.pid)
        statuses = [None] * copies

        def one(i):
            statuses[i] = streamed_forever(target.port, head, size=size)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(copies)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        grown = peak_rss(target.pid) - before
        print("%r x%d: peak RSS +%.1f MB" % (head[-12:], copies, grown / 1e6), file=sys.stderr)
        assert all(s in (400, 431) for s in statuses), "answers %r" % statuses
        assert grown <= RSS_GROWTH_LIMIT * (1 if copies == 1 else 2), \
            "peak RSS grew by %.1f MB" % (grown / 1e6)


def oversized_headers(port):
    # Just over the limit however it is made up: one field, many small ones, or a long
    # request line with fields that are each within the limit.
    small_fields = b"".join(b"X-F%03d: %s\r\n" % (i, b"b" * 90) for i in range(MAX_HEADER // 90))
    for target, header in ((b"/RPC2", b"X-Filler: " + b"a" * 64 * 1024 + b"\r\n"),
                           (b"/RPC2", b"".join(b"X-F%d: %s\r\n" % (i, b"b" * 100)
                                               for i in range(400))),
                           (b"/RPC2", small_fields),
                           (b"/RPC2?" + b"q" * (MAX_HEADER // 2), small_fields[:MAX_HEADER // 2])):
        raw_request(port, b"POST " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    b"Content-Type: text/xml\r\n" + header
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


def keep_alive_poller(port):
    """A client that made one call and keeps its connection for the next."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=ANSWER_DEADLINE)
    conn.request("POST", "/RPC2", call_xml("getStatus"), {"Content-Type": "text/xml"})
    response = conn.getresponse()
    response.read()
    assert response.status == 200 and not response.will_close
    return conn


def pollers_at_the_cap(port, probes=24):
    """As many polling keep-alive clients as the server has slots: new clients are still
    served, each taking the slot of the client that has waited longest."""
    conns = []
    try:
        for _ in range(MAX_CONNECTIONS):
            conns.append(keep_alive_poller(port))
        slowest = 0.0
        for _ in range(probes):
            slowest = max(slowest, timed_get_status(port))
        print("new client at the cap: slowest %.3f s" % slowest, file=sys.stderr)
    finally:
        for conn in conns:
            conn.close()


def odd_methods_and_bodies(port):
    """HEAD gets its status without a body; a UTF-8 byte-order mark before the XML is fine."""
    sock = connect(port)
    try:
        sock.sendall(b"HEAD /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        data = read_all(sock)
    finally:
        sock.close()
    head, _, rest = data.partition(b"\r\n\r\n")
    assert status_of(head) == 405 and rest == b"", "HEAD answered %r" % data
    status, result = post(port, b"\xef\xbb\xbf" + call_xml("getStatus"))
    assert status == 200 and isinstance(result, dict) and result["success"] == 1, (status, result)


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
    ("arrays nested 1000 deep",
     lambda t: expect_fault(t.port, deep_arrays(1000), FAULT_LIMIT, 16)),
    ("elements nested 3000 deep",
     lambda t: expect_fault(t.port, deep_elements(3000), FAULT_LIMIT, 16)),
    ("billion laughs", lambda t: expect_fault(t.port, BILLION_LAUGHS, FAULT_REFUSED, 16)),
    ("external entity", lambda t: expect_fault(t.port, EXTERNAL_ENTITY, FAULT_REFUSED, 4)),
    ("600 KiB body", lambda t: big_bodies(t.port)),
    ("50 MiB body", lambda t: huge_streamed_body(t.port)),
    ("bad Content-Length", lambda t: bad_content_length(t.port)),
    ("unknown transfer codings", lambda t: unknown_transfer_codings(t.port)),
    ("oversized headers", lambda t: oversized_headers(t.port)),
    ("endless chunk extension and trailer", endless_lines),
    ("16 endless chunk extensions and trailers at once",
     lambda t: endless_lines(t, copies=16, size=32 * 1024 * 1024)),
    ("64 idle keep-alive clients", lambda t: idle_keep_alive_clients(t.port)),
    ("256 polling keep-alive clients", lambda t: pollers_at_the_cap(t.port)),
    ("16 half-sent requests", lambda t: half_sent_requests(t.port)),
    ("HEAD and a byte-order mark", lambda t: odd_methods_and_bodies(t.port)),
]


class Target:
    """The controller under attack: its port and process id."""

    def __init__(self, port, pid):
        self.port = port
        self.pid = pid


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
                try:
                    self.withstands(attack, controller)
                finally:
                    # A row that failed must not leave its controller to the next one.
                    controller.kill()

    def withstands(self, attack, controller):
        failure = []

        def run():
            try:
                attack(Target(self.port, controller.proc.pid))
            except Exception as e:  # reported on the test's thread
                failure.append(e)

        worker = threading.Thread(target=run)
        worker.start()
        slowest = 0.0
        try:
            while True:
                slowest = max(slowest, timed_get_status(self.port))
                worker.join(0.2)
                if not worker.is_alive():
                    break
        finally:
            worker.join()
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

    def test_a_fifo_swapped_into_the_web_root_holds_no_thread(self):
        # A file checked as regular and opened by name may be a FIFO by then; opening a FIFO
        # that has no writer blocks for ever.
        with tempfile.TemporaryDirectory() as tmp:
            root = os.path.join(tmp, "web")
            os.makedirs(root)
            page = os.path.join(root, "page.html")
            regular, fifo = os.path.join(tmp, "regular"), os.path.join(tmp, "fifo")
            with open(regular, "wb") as f:
                f.write(b"<html>page</html>")
            os.mkfifo(fifo)
            os.link(regular, page)
            os.link(regular, os.path.join(root, "index.html"))
            controller = self.start("--web-root", root)
            stop = threading.Event()

            def swap():
                turn = 0
                while not stop.is_set():
                    fresh = os.path.join(root, "swap%d" % (turn % 2))
                    os.link(regular if turn % 2 else fifo, fresh)
                    os.replace(fresh, page)
                    # Renaming a link onto another link of the same file leaves both.
                    if os.path.lexists(fresh):
                        os.unlink(fresh)
                    turn += 1

            def fetch():
                while not stop.is_set():
                    try:
                        sock = connect(self.port, timeout=1.0)
                        sock.sendall(b"GET /page.html HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     b"Connection: close\r\n\r\n")
                        read_all(sock, 1.0)
                        sock.close()
                    except OSError:
                        pass  # a hung answer is what the check after the load finds

            workers = [threading.Thread(target=swap)] + [threading.Thread(target=fetch)
                                                         for _ in range(8)]
            for worker in workers:
                worker.start()
            try:
                fetched = 0
                # Enough rounds for the swap to land between check and open many times over.
                while fetched < 2000:
                    sock = connect(self.port)
                    sock.sendall(b"GET /page.html HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 b"Connection: close\r\n\r\n")
                    status = status_of(read_all(sock))
                    sock.close()
                    self.assertIn(status, (200, 404))
                    fetched += 1
            finally:
                stop.set()
                for worker in workers:
                    worker.join()
            self.assertLess(timed_get_status(self.port), ANSWER_DEADLINE)
            self.stop_within_deadline(controller)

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

    def test_connections_beyond_the_limit_make_room_or_are_told_to_come_back(self):
        # Clients that stall in the middle of a request hold no slot against a newcomer: the
        # one that began first is answered 408 and makes room. (Bursts of clients whose
        # requests have just come, which keep their slots, are told 503: HostilePeers.)
        self.start()
        socks = []

        def busy_client():
            sock = connect(self.port)
            socks.append(sock)
            sock.sendall(b"POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99\r\n")

        try:
            for _ in range(MAX_CONNECTIONS):
                busy_client()
            self.assertLess(timed_get_status(self.port), ANSWER_DEADLINE)
            # The first of them was told, not dropped.
            self.assertEqual(status_of(read_head(socks[0])), 408)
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
            # An i8 that Debian's xmlrpc-c would crash the controller on.
            (call_xml("setGripper", "<param><value><i8>1:</i8></value></param>"), -503),
            # UTF-16 is read; UTF-32 is not.
            ("<?xml version='1.0' encoding='UTF-16'?><methodCall/>".encode("utf-16"), -503),
            ("<?xml version='1.0' encoding='UTF-32'?><methodCall/>".encode("utf-32-be"), -507),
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


class EventGrowth(ServerTestCase):
    CALLS = 20000

    def test_events_are_bounded_and_read_from_where_the_caller_left_off(self):
        self.start()
        server = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % self.port)
        # Every hardware-ready signal now ends in an Error record.
        server.sim.failOutput("power", True)
        self.hammer(call_xml("sim.hardwareReady"), self.CALLS, connections=8)
        # The bus queues a few events at most and refuses the rest, and it delivers one
        # re-application at a time: on a slow (sanitized) build most of the pipelined calls
        # find it full. Go on calling, one at a time, until more were published than are kept.
        # The count is read from past the newest event: an answer without the kept events,
        # which on a sanitized build take longer to encode than a delivery takes.
        deadline = time.monotonic() + base.PROCESS_DEADLINE * 2
        while server.sim.getEvents(10 ** 9)["next"] < 2 * EVENTS_KEPT:
            self.assertLess(time.monotonic(), deadline, "more events than are kept, in time")
            server.sim.hardwareReady()
        started = time.monotonic()
        status, raw = self.raw_call(call_xml("sim.getEvents"))
        elapsed = time.monotonic() - started
        print("getEvents after %d calls: %d bytes in %.3f s" % (self.CALLS, len(raw), elapsed),
              file=sys.stderr)
        self.assertEqual(status, 200)
        events = xmlrpc.client.loads(raw)[0][0]
        self.assertLessEqual(len(events), EVENTS_KEPT)
        self.assertLess(len(raw), 1024 * 1024)
        self.assertLess(elapsed, ANSWER_DEADLINE)

        # Asked with a number: what is kept from there on, what was dropped, where to go on.
        log = server.sim.getEvents(0)
        self.assertEqual(len(log["events"]), EVENTS_KEPT)
        self.assertEqual(log["dropped"] + EVENTS_KEPT, log["next"])
        newest = server.sim.getEvents(log["next"] - 3)
        self.assertLessEqual(3, len(newest["events"]))
        self.assertEqual(newest["events"][:3], log["events"][-3:])
        self.assertEqual(server.sim.getEvents(10 ** 9)["events"], [])
        for bad in ([-1], ["x"]):
            with self.subTest(bad=bad), self.assertRaises(xmlrpc.client.Fault) as raised:
                server.sim.getEvents(*bad)
            self.assertEqual(raised.exception.faultCode, -501)
        self.stop_within_deadline(self.controllers[-1])

    def test_history_since_the_newest_sample_the_caller_has(self):
        self.start()
        server = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % self.port)
        first = base.wait_until(lambda: server.sim.getHistory(30), "a sample")
        newest = first[-1]["t"]
        later = base.wait_until(lambda: server.sim.getHistory(30, newest), "a newer sample")
        self.assertTrue(all(sample["t"] > newest for sample in later), later)
        whole = server.sim.getHistory(30)
        self.assertEqual(later, [s for s in whole if s["t"] > newest][:len(later)])
        self.assertEqual(server.sim.getHistory(30, whole[-1]["t"] + 3600), [])

    def raw_call(self, body):
        sock = connect(self.port)
        try:
            sock.sendall(b"POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                         b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
            data = read_all(sock)
        finally:
            sock.close()
        head, _, payload = data.partition(b"\r\n\r\n")
        return status_of(head), payload

    def hammer(self, body, count, connections):
        """Sends `count` calls pipelined over a few keep-alive connections; waits for every
        answer (a result or a fault)."""
        request = (b"POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n%s"
                   % (len(body), body))
        failures = []

        def one(calls):
            sock = connect(self.port)
            try:
                sender = threading.Thread(target=sock.sendall, args=(request * calls,))
                sender.start()
                answered = 0
                tail = b""
                sock.settimeout(ANSWER_DEADLINE)
                while answered < calls:
                    chunk = sock.recv(1 << 20)
                    if not chunk:
                        break
                    # Counted over the seam with the previous chunk too.
                    data = tail + chunk
                    answered += data.count(b"</methodResponse>")
                    tail = data[data.rfind(b">") + 1:]
                sender.join()
                if answered != calls:
                    failures.append((answered, tail[-200:]))
            finally:
                sock.close()

        threads = [threading.Thread(target=one, args=(count // connections,))
                   for _ in range(connections)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(failures, [])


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
        # Every form a method takes, and parameters a method does not read are ignored.
        self.assertIn(["struct", "int"], server.system.methodSignature("sim.getEvents"))
        self.assertIn(["array"], server.system.methodSignature("sim.getEvents"))
        self.assertIn(["array", "double", "double"],
                      server.system.methodSignature("sim.getHistory"))
        self.assertEqual(server.system.listMethods("extra"), names)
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


HOSTILE_PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile_peer.py")
# What the attacks last: long enough for the head deadline to end their connections and
# for them to be replaced, short enough for a 2-core machine.
ATTACK_SECONDS = 4.0
POLL_PERIOD = 0.25
# Five addresses hold more than the 256 slots between them, at 64 each.
ATTACK_SOURCES = "127.0.0.1,127.0.0.3,127.0.0.4,127.0.0.5,127.0.0.6"
POLLER_SOURCE = "127.0.0.2"


# What UndefinedBehaviorSanitizer prints when it cannot test an object's memory.
SANITIZER_OUT_OF_DESCRIPTORS = "<memory cannot be printed>"


def post_from(source, port, body, headers=None, timeout=ANSWER_DEADLINE):
    """post() from a given loopback address: (HTTP status, parsed result or fault)."""
    return post(port, body, headers, timeout, source)


def start_peer(mode, port, sources, count, seconds):
    return subprocess.Popen([sys.executable, HOSTILE_PEER, mode, str(port), sources, str(count),
                             str(seconds)], stdout=subprocess.PIPE, text=True)


def peer_report(peer):
    out, _ = peer.communicate(timeout=base.PROCESS_DEADLINE + ATTACK_SECONDS)
    assert peer.returncode == 0, "the hostile peer failed (rc %d)" % peer.returncode
    return json.loads(out)


# (name, attack mode, connections the attacker keeps, the addresses it comes from, the
# poller's address)
SLOW_PEERS = [
    ("slow heads from five addresses", "slow-head", 320, ATTACK_SOURCES, POLLER_SOURCE),
    ("held bodies from five addresses", "held-body", 320, ATTACK_SOURCES, POLLER_SOURCE),
    # One address that the poller shares: the slowest of that address makes room.
    ("slow heads from the poller's own address", "slow-head", 100, "127.0.0.1", "127.0.0.1"),
]

# (name, how they send, connections, the addresses they come from)
BURSTS = [
    ("1000 sending as they connect, from four addresses", "burst", 1000,
     "127.0.0.1,127.0.0.3,127.0.0.4,127.0.0.5"),
    ("1000 sending as they connect, from one address", "burst", 1000, "127.0.0.1"),
    ("600 all connected before any sends", "connect-then-send", 600,
     "127.0.0.1,127.0.0.3,127.0.0.4,127.0.0.5"),
]


class HostilePeers(ServerTestCase):
    """Peers that are processes of their own against a running controller."""

    def test_slow_peers_take_no_slot_a_poller_needs(self):
        for name, mode, count, sources, poller in SLOW_PEERS:
            with self.subTest(name):
                base.remove_shm()
                controller = self.start()
                try:
                    rss_before = peak_rss(controller.proc.pid)
                    peer = start_peer(mode, self.port, sources, count, ATTACK_SECONDS)
                    statuses, slowest = [], 0.0
                    while peer.poll() is None:
                        started = time.monotonic()
                        try:
                            status, result = post_from(poller, self.port, call_xml("getStatus"))
                            ok = status == 200 and isinstance(result, dict) and result["success"]
                            statuses.append(200 if ok else status)
                        except OSError as e:
                            statuses.append(repr(e))
                        slowest = max(slowest, time.monotonic() - started)
                        time.sleep(max(0.0, POLL_PERIOD - (time.monotonic() - started)))
                    report = peer_report(peer)
                    growth = peak_rss(controller.proc.pid) - rss_before
                    print("%s: %d connections, %.0f/s; poller %d/%d answered, slowest %.3f s; "
                          "peak RSS +%.1f MB" % (name, report["opened"], report["per_second"],
                                                 statuses.count(200), len(statuses), slowest,
                                                 growth / 1e6), file=sys.stderr)
                    self.assertGreaterEqual(len(statuses), 4)
                    self.assertEqual([s for s in statuses if s != 200], [])
                    self.stop_within_deadline(controller)
                finally:
                    controller.kill()

    def test_bursts_beyond_the_cap_are_answered_200_or_503(self):
        for name, mode, count, sources in BURSTS:
            with self.subTest(name):
                base.remove_shm()
                controller = self.start()
                try:
                    report = peer_report(start_peer(mode, self.port, sources, count,
                                                    CLOSE_DEADLINE))
                    statuses = report["statuses"]
                    print("burst of %s: %d answered 200, %d 503, %d other" % (
                        name, statuses.count(200), statuses.count(503),
                        len(statuses) - statuses.count(200) - statuses.count(503)),
                        file=sys.stderr)
                    self.assertEqual(len(statuses), count)
                    self.assertEqual([s for s in statuses if s not in (200, 503)], [],
                                     "0: closed without an answer")
                    self.assertGreater(statuses.count(200), 0)
                    self.assertLess(timed_get_status(self.port), ANSWER_DEADLINE)
                    self.stop_within_deadline(controller)
                finally:
                    controller.kill()

    def test_a_descriptor_limit_refuses_or_sheds_and_never_ends_the_controller(self):
        # (RLIMIT_NOFILE, whether the controller serves under it: True, False, or None for
        # either, as the descriptors it holds at the start decide; a sanitizer's runtime
        # holds a few more)
        for limit, serves in ((12, False), (16, None), (20, None), (64, True)):
            with self.subTest(limit=limit):
                base.remove_shm()
                proc = self.run_limited(limit)
                try:
                    said = []
                    line = proc.stderr.readline()
                    while line and "listening on" not in line:
                        said.append(line)
                        line = proc.stderr.readline()
                    if not line:
                        proc.wait(timeout=base.PROCESS_DEADLINE)
                        err = "".join(said) + proc.stderr.read()
                        if SANITIZER_OUT_OF_DESCRIPTORS in err:
                            # UndefinedBehaviorSanitizer tests memory through a pipe of its
                            # own; without a descriptor for it, it reports a sound object
                            # and halts the controller mid-start: no finding of ours.
                            base.remove_shm()
                            self.skipTest("the sanitizer ran out of descriptors itself")
                        self.assertNotEqual(serves, True, "rc %d: %s" % (proc.returncode, err))
                        self.assertEqual(proc.returncode, 1)
                        self.assertNotIn("terminate called", err)
                        self.assertEqual(base.shm_left(), [], err)
                        continue
                    self.assertNotEqual(serves, False, line)
                    self.serves_beyond_its_descriptors(proc, int(re.search(
                        r":(\d+)/RPC2$", line.strip()).group(1)))
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    proc.stderr.close()

    def serves_beyond_its_descriptors(self, proc, port):
        """Idle clients beyond what the descriptors allow are shed or told 503; another
        client is still served, and SIGTERM ends the controller as usual."""
        conns = []
        try:
            for _ in range(100):
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=ANSWER_DEADLINE)
                conns.append(conn)
                try:
                    conn.request("POST", "/RPC2", call_xml("getStatus"),
                                 {"Content-Type": "text/xml"})
                    response = conn.getresponse()
                    response.read()
                    self.assertIn(response.status, (200, 503))
                except (ConnectionError, http.client.RemoteDisconnected):
                    pass  # a connection shed to make room
                self.assertIsNone(proc.poll(), "the controller ended")
            base.wait_until(lambda: self.answered_from(POLLER_SOURCE, port), "getStatus")
        finally:
            for conn in conns:
                conn.close()
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=base.PROCESS_DEADLINE), 0)
        self.assertEqual(base.shm_left(), [])

    def answered_from(self, source, port):
        try:
            status, result = post_from(source, port, call_xml("getStatus"))
        except OSError:
            return False
        return status == 200 and result["success"] == 1

    def run_limited(self, limit):
        def lower():
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        return subprocess.Popen([base.SIM, "run", "--serve", "--xmlrpc-port", "0"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True, preexec_fn=lower)


def raw_exchange(port, head, body=b"", send_body=True):
    """Sends `head`, then `body` once the server said nothing or 100: the first answer's
    status line, then the next's if the first was 100."""
    sock = connect(port)
    try:
        sock.sendall(head)
        if not send_body:
            return [status_of(read_head(sock))]
        sock.sendall(body)
        data = read_all(sock)
    finally:
        sock.close()
    return [int(code) for code in re.findall(rb"HTTP/1\.[01] (\d{3}) ", data)]


def expect_head(version, fields, length):
    return (b"POST /RPC2 HTTP/" + version + b"\r\n" + b"".join(f + b"\r\n" for f in fields)
            + b"Content-Type: text/xml\r\nConnection: close\r\nContent-Length: %d\r\n\r\n"
            % length)


LATIN1_CALL = ("<?xml version='1.0' encoding='ISO-8859-1'?><methodCall><methodName>"
               "sim.failOutput</methodName><params><param><value><string>%s</string></value>"
               "</param><param><value><boolean>1</boolean></value></param></params>"
               "</methodCall>")


def xml_answer(inner):
    """The exact HTTP answer carrying a methodResponse around `inner`."""
    body = (b'<?xml version="1.0" encoding="UTF-8"?>\r\n<methodResponse>' + inner
            + b"</methodResponse>\r\n")
    return (b"HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: %d"
            b"\r\n\r\n" % len(body)) + body


def fault_answer(code, text):
    return xml_answer(b"<fault><value><struct><member><name>faultCode</name><value><i4>%d</i4>"
                      b"</value></member><member><name>faultString</name><value><string>%s"
                      b"</string></value></member></struct></value></fault>" % (code, text))


def text_answer(status, text, fields=b"", close=True):
    """The exact plain-text answer: its status line, fields and `text` with a line end."""
    return (b"HTTP/1.1 " + status + b"\r\nContent-Type: text/plain; charset=utf-8\r\n"
            b"Content-Length: %d\r\n" % (len(text) + 1) + fields
            + (b"Connection: close\r\n" if close else b"") + b"\r\n" + text + b"\n")


def posted(body, head=b"Host: 127.0.0.1\r\n", version=b"1.1"):
    return (b"POST /RPC2 HTTP/" + version + b"\r\n" + head
            + b"Content-Type: text/xml\r\nContent-Length: %d\r\n\r\n" % len(body) + body)


GET_STATUS_ANSWER = xml_answer(
    b"<params><param><value><struct><member><name>activated</name><value><i4>1</i4></value>"
    b"</member><member><name>mounted</name><value><i4>1</i4></value></member><member><name>"
    b"status</name><value><i4>3</i4></value></member><member><name>success</name><value><i4>1"
    b"</i4></value></member></struct></value></param></params>")

def exact_answers(port):
    """(what, request, the exact answer) for a server on `port`."""
    own = b"%d" % port
    return [
        ("getStatus", posted(call_xml("getStatus")), GET_STATUS_ANSWER),
        ("getStatus as Python's client writes it",
         posted(b"<?xml version='1.0'?>\n<methodCall>\n<methodName>getStatus</methodName>\n"
                b"<params>\n</params>\n</methodCall>\n"), GET_STATUS_ANSWER),
        ("an Origin of this server in other case",
         posted(call_xml("getStatus"),
                b"Host: LocalHost:" + own + b"\r\nOrigin: HTTP://localhost:" + own + b"\r\n"),
         GET_STATUS_ANSWER),
        ("the page's history call after its newest sample",
         posted(call_xml("sim.getHistory", "<param><value><double>30</double></value></param>"
                                           "<param><value><double>1e12</double></value></param>"),
                b"Host: 127.0.0.1:" + own + b"\r\nOrigin: http://127.0.0.1:" + own + b"\r\n"),
         xml_answer(b"<params><param><value><array><data></data></array></value></param>"
                    b"</params>")),
        ("an unknown method", posted(call_xml("noSuchMethod")),
         fault_answer(-506, b"unknown method: noSuchMethod")),
        ("a parameter of the wrong type",
         posted(call_xml("sim.getEvents", "<param><value><string>x</string></value></param>")),
         fault_answer(-501, b"parameter 0: expected int, got string")),
        ("an int beyond 32 bits",
         posted(call_xml("sim.getEvents",
                         "<param><value><int>99999999999</int></value></param>")),
         fault_answer(-503, b"cannot read the call: &lt;int&gt; is not a 32-bit integer: "
                            b"'99999999999'")),
        ("a dateTime", posted(call_xml("getStatus", "<param><value><dateTime.iso8601>"
                                                    "20200101T00:00:00</dateTime.iso8601></value>"
                                                    "</param>")),
         fault_answer(-501, b"unsupported XML-RPC value type")),
        ("junk after the call",
         posted(b"<methodCall>\n<methodName>x</methodName>\n</methodCall>\n<x/>"),
         fault_answer(-503, b"cannot read the call: junk after document element at line 4")),
        ("a DOCTYPE", posted(b'<?xml version="1.0"?><!DOCTYPE x><methodCall><methodName>getStatus'
                             b'</methodName></methodCall>'),
         fault_answer(-507, b"request refused: XML-RPC takes no DOCTYPE or entity declarations")),
        ("a NUL byte", posted(b"<methodCall><methodName>get\x00Status</methodName></methodCall>"),
         fault_answer(-507, b"request refused: the body is not text (it holds a NUL byte)")),
        ("too deep", posted(call_xml("getStatus", "<a>" * 70 + "</a>" * 70)),
         fault_answer(-509, b"request refused: elements nested deeper than 64")),
        ("an Origin of another site",
         posted(call_xml("getStatus"),
                b"Host: 127.0.0.1:" + own + b"\r\nOrigin: http://EVIL.Example\r\n"),
         text_answer(b"403 Forbidden", b"refused: a request from origin 'http://evil.example'")),
        ("a Host of another site",
         posted(call_xml("getStatus"), b"Host: Evil.Example:" + own + b"\r\n"),
         text_answer(b"403 Forbidden",
                     b"refused: Host 'evil.example:" + own + b"' is not this machine")),
        ("HTTP/1.1 without Host", posted(call_xml("getStatus"), b""),
         text_answer(b"400 Bad Request", b"no Host header")),
        ("two Content-Length", posted(call_xml("getStatus"),
                                      b"Host: 127.0.0.1\r\nContent-Length: 97\r\n"),
         text_answer(b"400 Bad Request", b"more than one Content-Length")),
        ("a transfer coding", b"POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip, "
                              b"chunked\r\n\r\n0\r\n\r\n",
         text_answer(b"501 Not Implemented", b"transfer coding not implemented (only chunked is)")),
        ("a content coding", posted(call_xml("getStatus"),
                                    b"Host: 127.0.0.1\r\nContent-Encoding: gzip\r\n"),
         text_answer(b"415 Unsupported Media Type",
                     b"content coding not accepted (only identity is)",
                     b"Accept-Encoding: identity\r\n")),
        ("a body too large", posted(b"x" * (MAX_BODY + 1)),
         text_answer(b"413 Payload Too Large", b"request body larger than 524288 bytes")),
        ("PUT", b"PUT /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n",
         text_answer(b"405 Method Not Allowed", b"only GET and POST are served",
                     b"Allow: GET, POST\r\n", close=False)),
        ("GET /RPC2", b"GET /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         text_answer(b"405 Method Not Allowed", b"XML-RPC takes POST", b"Allow: POST\r\n",
                     close=False)),
        ("a malformed field", b"POST /RPC2 HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n",
         text_answer(b"400 Bad Request", b"malformed HTTP request: bad field")),
    ]


class HttpDetails(ServerTestCase):
    def test_answers_are_written_byte_for_byte(self):
        # Callers and scripts read these answers and their texts as they are.
        self.start()
        with xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % self.port) as proxy:
            base.wait_until(lambda: proxy.getStatus()["status"] == base.GS_RELEASED,
                            "getStatus status %d" % base.GS_RELEASED)
        for what, request, answer in exact_answers(self.port):
            with self.subTest(what):
                sock = connect(self.port)
                try:
                    sock.sendall(request)
                    sock.shutdown(socket.SHUT_WR)
                    got = read_all(sock)
                finally:
                    sock.close()
                self.assertEqual(got, answer)

    def test_expect_host_and_content_coding(self):
        self.start()
        call = call_xml("getStatus")
        host = b"Host: 127.0.0.1"
        # (what, head, whether the body is sent, the statuses expected in order)
        cases = [
            ("HTTP/1.0 ignores Expect", expect_head(b"1.0", [host, b"Expect: 100-continue"],
                                                    len(call)), True, [200]),
            ("HTTP/1.1 gets its 100", expect_head(b"1.1", [host, b"Expect: 100-continue"],
                                                  len(call)), True, [100, 200]),
            ("a cross-site call is refused before any 100",
             expect_head(b"1.1", [host, b"Origin: http://evil.example", b"Expect: 100-continue"],
                         len(call)), False, [403]),
            ("HTTP/1.1 without Host", expect_head(b"1.1", [], len(call)), True, [400]),
            ("HTTP/1.1 with two Host fields",
             expect_head(b"1.1", [host, b"Host: evil.example"], len(call)), True, [400]),
            ("HTTP/1.0 without Host", expect_head(b"1.0", [], len(call)), True, [200]),
            ("gzip", expect_head(b"1.1", [host, b"Content-Encoding: gzip"], len(call)), True,
             [415]),
            ("identity", expect_head(b"1.1", [host, b"Content-Encoding: identity"], len(call)),
             True, [200]),
        ]
        for what, head, send_body, expected in cases:
            with self.subTest(what):
                self.assertEqual(raw_exchange(self.port, head, call, send_body), expected)

    def test_declared_encodings_are_read_as_declared(self):
        self.start()
        # (what, body, the fault expected, a text its message must hold)
        cases = [
            ("Latin-1", (LATIN1_CALL % "gr\u00fc\u00df").encode("latin-1"), -501,
             "gr\u00fc\u00df"),
            # Latin-1 bytes C3 A9 are two characters, not one.
            ("Latin-1 bytes that look like UTF-8", (LATIN1_CALL % "caf").encode()
             .replace(b"caf", b"caf\xc3\xa9"), -501, "caf\u00c3\u00a9"),
            ("UTF-16", (LATIN1_CALL.replace("ISO-8859-1", "UTF-16") % "gr\u00fc\u00df")
             .encode("utf-16"), -501, "gr\u00fc\u00df"),
            ("US-ASCII", (LATIN1_CALL.replace("ISO-8859-1", "US-ASCII") % "x").encode(), -501,
             "'x'"),
            ("UTF-8", (LATIN1_CALL.replace("ISO-8859-1", "UTF-8") % "gr\u00fc\u00df").encode(),
             -501, "gr\u00fc\u00df"),
            ("an encoding not read", (LATIN1_CALL.replace("ISO-8859-1", "windows-1252") % "x")
             .encode(), -507, "windows-1252"),
            ("undeclared, not UTF-8", call_xml("sim.failOutput",
                                               "<param><value><string>\xff</string></value>"
                                               "</param>").replace(b"\xc3\xbf", b"\xff"), -503,
             "not well-formed"),
        ]
        for what, body, code, text in cases:
            with self.subTest(what):
                status, result = post(self.port, body)
                self.assertEqual(status, 200)
                self.assertIsInstance(result, xmlrpc.client.Fault)
                self.assertEqual(result.faultCode, code, result.faultString)
                self.assertIn(text, result.faultString)
        # Python's own client, declaring Latin-1.
        proxy = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % self.port,
                                          encoding="ISO-8859-1")
        with self.assertRaises(xmlrpc.client.Fault) as raised:
            proxy.sim.failOutput("gr\u00fc\u00df", True)
        self.assertIn("gr\u00fc\u00df", raised.exception.faultString)


def xml_double(text):
    return "<param><value><double>%s</double></value></param>" % text


def xml_int(value):
    return "<param><value><i8>%d</i8></value></param>" % value


SPECIAL_DOUBLES = [("NaN", "nan"), ("infinity", "inf"), ("huge", "1e308"), ("negative", "-1"),
                   ("zero", "0")]


class SimArguments(ServerTestCase):
    """Each sim.* method that takes a number, given the numbers that break arithmetic: it
    refuses the value with a fault or answers as documented, and the controller answers
    every method afterwards."""

    def call(self, method, params=""):
        status, result = post(self.port, call_xml(method, params))
        self.assertEqual(status, 200)
        return result

    def set_gripper(self, grip):
        self.call("setGripper", "<param><value><boolean>%d</boolean></value></param>" % grip)
        base.wait_until(lambda: self.call("sim.getOutputs")["grip"] == bool(grip),
                        "the grip output %s" % bool(grip))

    def vacuum_after_a_grip(self):
        # A worn cup shows in the rise of a grip after the first.
        self.set_gripper(True)
        base.wait_until(lambda: self.call("sim.getVacuum")["grips_on_cup"] >= 1, "a grip")
        vacuum = self.call("sim.getVacuum")
        self.set_gripper(False)
        return vacuum

    def test_every_number_is_refused_or_answered_as_documented(self):
        fault = xmlrpc.client.Fault
        never = lambda v: v == -1  # noqa: E731
        finite = lambda v: v >= 0  # noqa: E731
        # (method, how the value is sent, {row: None for a fault, else a check of the answer})
        tables = [
            ("sim.setWear", xml_double,
             {"NaN": None, "infinity": None, "huge": never, "negative": None, "zero": finite}),
            ("sim.setLeak", xml_double,
             {"NaN": None, "infinity": None, "huge": None, "negative": None, "zero": finite}),
            ("sim.getHistory", xml_double,
             {"NaN": None, "infinity": None, "huge": lambda v: isinstance(v, list),
              "negative": None, "zero": lambda v: v == []}),
        ]
        self.start()
        for method, encode, rows in tables:
            for row, text in SPECIAL_DOUBLES:
                with self.subTest(method=method, value=row):
                    result = self.call(method, encode(text))
                    check = rows[row]
                    if check is None:
                        self.assertIsInstance(result, fault)
                    else:
                        self.assertNotIsInstance(result, fault)
                        if method == "sim.getHistory":
                            self.assertTrue(check(result), result)
                        else:
                            vacuum = self.vacuum_after_a_grip()
                            self.assertTrue(check(vacuum["rise_ms"]), vacuum)
                    # Whatever the value, the controller still answers.
                    self.assertNotIsInstance(self.call("sim.getVacuum"), fault)
                    self.call("sim.setWear", xml_double("0"))
                    self.call("sim.setLeak", xml_double("0"))
        # The time after which sim.getHistory answers, and sim.getEvents' next number.
        for row, text in SPECIAL_DOUBLES:
            with self.subTest(method="sim.getHistory after", value=row):
                result = self.call("sim.getHistory", xml_double("1") + xml_double(text))
                if row in ("NaN", "infinity"):
                    self.assertIsInstance(result, fault)
                else:
                    self.assertIsInstance(result, list)
        for row, value in [("huge", 2 ** 62), ("negative", -1), ("zero", 0)]:
            with self.subTest(method="sim.getEvents", value=row):
                result = self.call("sim.getEvents", xml_int(value))
                if row == "negative":
                    self.assertIsInstance(result, fault)
                else:
                    self.assertEqual(set(result), {"events", "dropped", "next"})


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

    def test_a_non_loopback_address_checks_the_origin_not_the_host(self):
        # Reached under any name of the machine: the Host says nothing; a page of another
        # site is still refused by its Origin.
        controller = base.Controller(["--serve", "--xmlrpc-port", "0", "--xmlrpc-bind", "0.0.0.0"])
        self.controllers.append(controller)
        self.port = int(controller.wait_for_line(r"^xmlrpc: listening on http://0\.0\.0\.0:(\d+)/RPC2$")
                        .group(1))
        own = "127.0.0.1:%d" % self.port
        cases = [
            ({"Host": "gripper.example:%d" % self.port}, 200),
            ({"Host": own, "Origin": "http://" + own}, 200),
            ({"Host": own, "Origin": "http://evil.example"}, 403),
        ]
        for headers, status in cases:
            with self.subTest(headers=headers):
                got, _ = post(self.port, call_xml("getStatus"), headers)
                self.assertEqual(got, status)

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

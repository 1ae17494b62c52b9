#!/usr/bin/env python3
"""End-to-end tests of tolvan-sim, driven through Python's own XML-RPC client.

Usage: test_tolvan_sim.py PATH_OF_TOLVAN_SIM [unittest arguments, e.g. a class name]

Every test starts its own processes, kills whatever is left of them in tearDown and removes
the four shared-memory names before and after, also when it fails. It removes them only
while it holds the controller lock that `tolvan-sim run` and `demo` hold, so running the
tests beside a live controller fails at once instead of wiping that controller's records.
"""
import contextlib
import ctypes
import fcntl
import glob
import http.client
import json
import mmap
import os
import queue
import re
import resource
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xmlrpc.client

SIM = None


def record_names():
    """The shared-memory folder and the names of the four records, the lock and
    the state file, read from the names' header (the one place that spells them);
    TOLVAN_RECORDS_HEADER names the header, else the source tree's."""
    header = os.environ.get("TOLVAN_RECORDS_HEADER") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "backend", "include",
        "tolvan_gripper", "record_names.h")
    with open(header, encoding="utf-8") as f:
        text = f.read()

    def constant(name):
        return re.search(r'\b%s = "([^"]+)";' % name, text).group(1)

    prefix = constant("SHM_PREFIX")
    suffixes = re.findall(r'\b[A-Z]+_RECORD_SUFFIX = "([^"]+)";', text)
    if len(suffixes) != 4:
        raise RuntimeError("expected four record suffixes in %s, found %r" % (header, suffixes))
    return (constant("SHM_FOLDER"), [prefix + s for s in suffixes],
            prefix + constant("LOCK_SUFFIX"), prefix + constant("STATE_SUFFIX"))


SHM_FOLDER, SHM_NAMES, LOCK_NAME, STATE_NAME = record_names()


def shm_path(name):
    """The file of a shared-memory name."""
    return SHM_FOLDER + name


LOCK_PATH = shm_path(LOCK_NAME)
STATE_PATH = shm_path(STATE_NAME)
# The phases of `inspect --json` in which a controller process holds the lock.
ALIVE_PHASES = ("starting", "running", "activation-failed", "stopping", "stopped")
FOUND_CONTROLLER = False
LISTEN_DEADLINE = 20.0
STATE_DEADLINE = 10.0
PROCESS_DEADLINE = 60.0

CARTON = [0.4, 0.0, 0.0, 0.03, 0.0005, 0.0005, 0.0003, 0.0, 0.0, 0.0]
TOOL = [1.2, 0.001, -0.002, 0.06, 0.002, 0.002, 0.001, 0.0, 0.0, 0.0]
ZERO_LOAD = [0.0, 0.0, 0.0, 0.0, 0.001, 0.001, 0.001, 0.0, 0.0, 0.0]
LOAD_FIELDS = ["mass", "x", "y", "z", "xx", "yy", "zz", "xy", "xz", "yz"]

# getStatus status codes
GS_IDLE, GS_GRIPPED, GS_NO_PART, GS_RELEASED = 0, 1, 2, 3


def load_list(values):
    return ",".join(repr(v) for v in values)


def load_struct_matches(struct, values):
    return all(abs(struct[name] - v) < 1e-9 for name, v in zip(LOAD_FIELDS, values))


def shm_left():
    return [n for n in SHM_NAMES if os.path.exists(shm_path(n))]


def remove_shm():
    for name in SHM_NAMES:
        try:
            os.unlink(shm_path(name))
        except FileNotFoundError:
            pass


def controller_state():
    """The controller object of `tolvan-sim inspect --json` (the program owns the lock protocol)."""
    result = subprocess.run([SIM, "inspect", "--json"], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=PROCESS_DEADLINE)
    return json.loads(result.stdout)["controller"]


@contextlib.contextmanager
def controller_lock(test):
    """Runs the block only when no controller process holds the lock (fails the test when one
    does, so that the tests never wipe a live controller's records). A controller on its way
    out is given a second."""
    global FOUND_CONTROLLER
    deadline = time.monotonic() + (0 if FOUND_CONTROLLER else 1.0)
    state = controller_state()
    while state["phase"] in ALIVE_PHASES:
        if time.monotonic() >= deadline:
            FOUND_CONTROLLER = True  # the other tests give up at once
            test.fail("another controller is running (%s, lock %s); stop it before running "
                      "these tests" % (state["state"], LOCK_PATH))
        time.sleep(0.01)
        state = controller_state()
    yield


def remove_state():
    """Removes the lock and state files (only while no controller holds the lock)."""
    for path in (LOCK_PATH, STATE_PATH):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


def record_bytes():
    """The four records' bytes, to tell that nothing changed them."""
    out = {}
    for name in SHM_NAMES:
        with open(shm_path(name), "rb") as f:
            out[name] = f.read()
    return out


def wait_until(condition, what, timeout=STATE_DEADLINE):
    """Polls condition() until it returns something true; fails after the deadline."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = condition()
        if last:
            return last
        time.sleep(0.02)
    raise AssertionError("timed out after %.0f s waiting for %s (last: %r)" % (timeout, what, last))


class Controller:
    """A `tolvan-sim run` process whose standard error is read on a thread."""

    def __init__(self, args, stdin=subprocess.DEVNULL, prefix=(), **popen):
        self.proc = subprocess.Popen(list(prefix) + [SIM, "run"] + list(args), stdin=stdin,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     bufsize=1, **popen)
        self.lines = queue.Queue()
        self.stderr = []
        self.stdout = []
        self.readers = [
            threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr, True),
                             daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stdout, self.stdout, False),
                             daemon=True)]
        for reader in self.readers:
            reader.start()
        self.url = None

    def _read(self, stream, keep, announce):
        for line in stream:
            keep.append(line.rstrip("\n"))
            if announce:
                self.lines.put(line.rstrip("\n"))
        if announce:
            self.lines.put(None)

    def wait_for_line(self, pattern, timeout=LISTEN_DEADLINE):
        """The first standard-error line from now on that matches; fails on exit or deadline."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no line matching %r within %.0f s; stderr so far:\n%s"
                                     % (pattern, timeout, self.log()))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError("controller ended (rc=%s) before %r; stderr:\n%s"
                                     % (self.proc.wait(), pattern, self.log()))
            match = re.search(pattern, line)
            if match:
                return match

    def wait_listening(self):
        self.url = self.wait_for_line(r"^xmlrpc: listening on (http://127\.0\.0\.1:\d+/RPC2)$").group(1)
        return self

    def proxy(self):
        return xmlrpc.client.ServerProxy(self.url)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def wait(self):
        """The exit code, once the process ended and its last lines were read."""
        rc = self.proc.wait(timeout=PROCESS_DEADLINE)
        for reader in self.readers:
            reader.join(timeout=PROCESS_DEADLINE)
        return rc

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        return self.wait()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def log(self):
        return "\n".join(self.stderr)


class SimTestCase(unittest.TestCase):
    def setUp(self):
        with controller_lock(self):
            remove_shm()
            remove_state()
        self.controllers = []

    def tearDown(self):
        for controller in self.controllers:
            controller.kill()
        with controller_lock(self):
            remove_shm()
            remove_state()

    def start_controller(self, *args, stdin=subprocess.DEVNULL, prefix=(), **popen):
        controller = Controller(args, stdin=stdin, prefix=prefix, **popen)
        self.controllers.append(controller)
        return controller.wait_listening()

    def run_sim(self, *args, timeout=PROCESS_DEADLINE):
        try:
            return subprocess.run([SIM] + list(args), stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            self.fail("tolvan-sim %s did not end within %.0f s" % (" ".join(args), timeout))

    def client(self, *args, expect=0):
        result = self.run_sim("client", *args)
        self.assertEqual(result.returncode, expect,
                         "client %s: rc %d, stderr:\n%s" % (" ".join(args), result.returncode,
                                                            result.stderr))
        return result

    def wait_status(self, server, code):
        wait_until(lambda: server.getStatus()["status"] == code, "getStatus status %d" % code)

    def wait_outputs(self, server, **expected):
        wait_until(lambda: all(server.sim.getOutputs()[k] == v for k, v in expected.items()),
                   "outputs %r" % expected)


class XmlRpcEndToEnd(SimTestCase):
    def test_get_status_before_and_after_a_grip(self):
        server = self.start_controller("--serve", "--xmlrpc-port", "0").proxy()
        self.wait_status(server, GS_RELEASED)
        self.assertEqual(server.getStatus(),
                         {"success": 1, "status": GS_RELEASED, "activated": 1, "mounted": 1})
        self.client("grip", "--blocking", "--payload", load_list(CARTON))
        self.wait_status(server, GS_GRIPPED)
        self.assertEqual(server.getStatus()["success"], 1)
        self.assertGreater(server.sim.getInput(), 12.0)

    def test_set_gripper_switches_the_outputs(self):
        server = self.start_controller("--serve", "--xmlrpc-port", "0").proxy()
        self.wait_outputs(server, power=True, grip=False)
        self.assertEqual(server.setGripper(True), 1)
        self.wait_outputs(server, power=True, grip=True, release=False)
        self.wait_status(server, GS_GRIPPED)
        self.assertEqual(server.setGripper(False), 1)
        self.wait_outputs(server, power=True, grip=False, release=True)
        self.wait_status(server, GS_RELEASED)

    def test_payload_follows_a_grip_with_a_named_payload(self):
        server = self.start_controller("--serve", "--xmlrpc-port", "0").proxy()
        self.client("grip", "--blocking", "--payload", load_list(CARTON))
        wait_until(lambda: load_struct_matches(server.sim.getPayload(), CARTON),
                   "the payload variable to hold the carton")
        self.client("release", "--blocking")
        wait_until(lambda: load_struct_matches(server.sim.getPayload(), ZERO_LOAD),
                   "the payload variable to be the zero load again")

    def test_malformed_calls_get_faults_and_the_server_stays_up(self):
        server = self.start_controller("--serve", "--xmlrpc-port", "0").proxy()
        calls = [
            ("setGripper", ()),                      # missing parameter
            ("setGripper", ("grip",)),               # string for bool
            ("setGripper", (1,)),                    # int for bool
            ("sim.setPartPresent", ()),
            ("sim.failOutput", ("valve", True)),     # unknown output
            ("sim.failOutput", ("power",)),
            ("no.such.method", ()),
        ]
        for name, args in calls:
            with self.subTest(method=name, args=args):
                with self.assertRaises(xmlrpc.client.Fault):
                    getattr(server, name)(*args)
                self.assertEqual(server.getStatus()["success"], 1)
        self.assertEqual(server.sim.getOutputs()["power"], True)

    def test_sigterm_ends_with_0_and_leaves_no_names(self):
        controller = self.start_controller("--serve", "--xmlrpc-port", "0")
        self.assertEqual(shm_left(), SHM_NAMES)
        self.assertEqual(controller.stop(signal.SIGTERM), 0, controller.log())
        self.assertEqual(shm_left(), [])


class WebServing(SimTestCase):
    """The page's files and XML-RPC on one port."""

    def request(self, controller, method, path, body=None, headers=None):
        host, port = controller.url.split("/")[2].split(":")
        connection = http.client.HTTPConnection(host, int(port), timeout=STATE_DEADLINE)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.getheader("Content-Type"), response.read()
        finally:
            connection.close()

    def test_page_files_and_errors(self):
        controller = self.start_controller("--serve", "--xmlrpc-port", "0")
        page = controller.wait_for_line(r"^web: the gripper's page is at (http://\S+/)$").group(1)
        self.assertEqual(page, controller.url[: -len("RPC2")])
        cases = [
            # method, path, status, content type (prefix), text in the body
            ("GET", "/", 200, "text/html; charset=utf-8", b"<html"),
            ("GET", "/index.html", 200, "text/html; charset=utf-8", b"app.js"),
            ("GET", "/app.js", 200, "text/javascript; charset=utf-8", b"getStatus"),
            ("GET", "/xmlrpc.js", 200, "text/javascript; charset=utf-8", b"methodCall"),
            ("GET", "/style.css", 200, "text/css; charset=utf-8", b"{"),
            ("GET", "/favicon.svg", 200, "image/svg+xml", b"<svg"),
            ("GET", "/no-such-page.html", 404, "text/plain", b"no such file"),
            ("GET", "/app.js/", 404, "text/plain", b""),
            ("GET", "/../CMakeLists.txt", 404, "text/plain", b""),
            ("GET", "/%2e%2e/etc/passwd", 404, "text/plain", b""),
            ("GET", "/.hidden.js", 404, "text/plain", b""),
            ("GET", "/README", 404, "text/plain", b""),
            ("PUT", "/", 405, "text/plain", b""),
            ("DELETE", "/index.html", 405, "text/plain", b""),
            ("POST", "/", 404, "text/plain", b""),
            ("GET", "/RPC2", 405, "text/plain", b""),
        ]
        for method, path, status, content_type, text in cases:
            with self.subTest(method=method, path=path):
                got_status, got_type, body = self.request(controller, method, path)
                self.assertEqual(got_status, status, body)
                self.assertTrue((got_type or "").startswith(content_type), got_type)
                self.assertIn(text, body)
        # What another site's page could send through the user's browser unasked is refused
        # by its Origin; a script (no Origin) may send any content type.
        call = b'<?xml version="1.0"?><methodCall><methodName>getStatus</methodName></methodCall>'
        host = controller.url.split("/")[2]
        for headers, status in (({"Origin": "http://evil.example"}, 403),
                                ({"Origin": "http://" + host}, 200),
                                ({"Content-Type": "text/plain"}, 200), ({}, 200)):
            with self.subTest(headers=headers):
                got_status, _, body = self.request(controller, "POST", "/RPC2", call, headers)
                self.assertEqual(got_status, status, body)
        # The page itself runs only its own scripts.
        connection = http.client.HTTPConnection(*controller.url.split("/")[2].split(":"))
        connection.request("GET", "/")
        policy = connection.getresponse().getheader("Content-Security-Policy")
        connection.close()
        self.assertIn("default-src 'self'", policy)
        # XML-RPC is unchanged for xmlrpc.client, on the same port.
        server = controller.proxy()
        self.wait_status(server, GS_RELEASED)
        self.assertEqual(server.setGripper(True), 1)
        self.wait_status(server, GS_GRIPPED)
        self.assertEqual(controller.stop(), 0, controller.log())

    def test_history_follows_the_board(self):
        server = self.start_controller("--serve", "--xmlrpc-port", "0", "--vacuum-ms", "0").proxy()
        self.wait_outputs(server, power=True, grip=False)
        self.assertEqual(server.setGripper(True), 1)
        self.wait_status(server, GS_GRIPPED)
        latest = wait_until(lambda: [s for s in server.sim.getHistory(0.5) if s["input"] and
                                     s["input"] > 12.0 and s["grip"]],
                            "a sample with the grip on and the input above 12.0")[-1]
        self.assertEqual(set(latest), {"t", "input", "power", "grip", "release"})
        self.assertTrue(latest["power"])
        self.assertFalse(latest["release"])
        self.assertLess(abs(latest["t"] - time.time()), 5.0)
        history = server.sim.getHistory(30)
        self.assertEqual([s["t"] for s in history], sorted(s["t"] for s in history))
        self.assertLessEqual(history[-1]["t"] - history[0]["t"], 30.0)
        self.assertEqual(server.sim.getHistory(0), [])
        self.assertGreater(len(server.sim.getHistory(1)), 0)  # an int is accepted too
        # A dropped input record shows as nil.
        server.sim.setInputPresent(False)
        wait_until(lambda: server.sim.getHistory(0.2)[-1]["input"] is None, "a sample without input")
        server.sim.setInputPresent(True)
        for bad in ((), (-1.0,), ("10",), (float("inf"),)):
            with self.subTest(args=bad):
                with self.assertRaises(xmlrpc.client.Fault):
                    server.sim.getHistory(*bad)

    def test_sim_state_reports_the_controls(self):
        server = self.start_controller("--serve", "--xmlrpc-port", "0").proxy()
        expected = {"part_present": True, "input_present": True, "part_stuck": False,
                    "refuse_power": False, "refuse_grip": False, "refuse_release": False,
                    "activation": "ok", "activation_error": ""}
        self.assertEqual(server.sim.getSimState(), expected)
        server.sim.setPartPresent(False)
        server.sim.setInputPresent(False)
        server.sim.failOutput("grip", True)
        server.sim.stickPart()
        expected.update(part_present=False, input_present=False, refuse_grip=True,
                        part_stuck=True)
        self.assertEqual(server.sim.getSimState(), expected)
        server.sim.failOutput("grip", False)
        self.assertFalse(server.sim.getSimState()["refuse_grip"])


class TwoProcesses(SimTestCase):
    def test_client_grip_and_release_against_a_controller(self):
        server = self.start_controller("--serve").proxy()
        result = self.client("grip", "--blocking", "--payload", load_list(CARTON))
        self.assertEqual(result.stdout.splitlines()[-1], "result=OK code=0 message=")
        wait_until(lambda: load_struct_matches(server.sim.getPayload(), CARTON),
                   "the controller's payload variable to hold the client's payload")
        status = self.client("status")
        self.assertIn("status: GRIPPED released=0 gripped=1 no_part=0 error=0", status.stdout)
        self.client("release", "--blocking")
        self.wait_status(server, GS_RELEASED)
        self.wait_outputs(server, grip=False, release=True)

    def test_client_without_a_controller_fails_fast_and_clearly(self):
        for args in (["grip", "--blocking"], ["release", "--blocking"], ["status"], ["grip"]):
            with self.subTest(args=args):
                result = self.run_sim("client", *args, timeout=30)
                self.assertIn(result.returncode, (3, 4), result.stderr)
                self.assertIn("no controller running", result.stderr)
                self.assertEqual(shm_left(), [])

    def test_client_gives_up_on_a_grip_that_never_ends(self):
        # No part: the blocking grip waits for ever, but the client's time-out ends it.
        self.start_controller("--serve", "--part", "absent")
        result = self.run_sim("client", "grip", "--blocking", "--timeout-ms", "500", timeout=30)
        self.assertEqual(result.returncode, 4, result.stderr)
        self.assertRegex(result.stdout, r"result=EXCEPTION code=-1 message=.*timed out")

    def test_bad_usage_exits_2_naming_the_problem(self):
        with tempfile.NamedTemporaryFile("w", suffix=".xml") as not_args:
            not_args.write("<other/>")
            not_args.flush()
            cases = [
                (["client"], "name a command"),
                (["client", "wave"], "unknown command"),
                (["client", "grip", "--payload", "1,2,3"], "exactly 10"),
                (["client", "grip", "--payload", "-1,0,0,0,0,0,0,0,0,0"], "negative"),
                (["client", "release", "--payload", load_list(CARTON)], "only goes with grip"),
                (["client", "grip", "--timeout-ms", "0"], "positive"),
                (["run", "--tool-load", "1,0,0,0,0,0,0,0,0,nan"], "not finite"),
                (["run", "--activation-params", "/nonexistent/args.xml"], "activation-params"),
                (["run", "--activation-params", not_args.name], "activation-params"),
                (["run", "--part", "maybe"], "present or absent"),
                (["run", "--vacuum-ms", "-5"], "negative"),
                (["run", "--no-such-option"], "no-such-option"),
                (["teleport"], "unknown command"),
            ]
            for args, reason in cases:
                with self.subTest(args=args):
                    result = self.run_sim(*args, timeout=30)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(reason, result.stderr)
                    self.assertEqual(shm_left(), [])

    def test_a_refused_argument_file_says_why_and_where_and_names_it_once(self):
        # (what the file holds, what the refusal says)
        cases = [
            (b"<?xml version='1.0'?>\n<!DOCTYPE args>\n<args/>", "refused at line 2"),
            (b"<args>\n<arg type='int'>2\0</arg></args>", "refused at line 2: it holds a NUL"),
            (b"<args>" + b"<n>" * 70 + b"</n>" * 70 + b"</args>", "nested deeper than 64"),
            (b"<?xml version='1.0' encoding='EBCDIC'?><args/>", "encoding 'EBCDIC'"),
        ]
        for content, says in cases:
            with self.subTest(says=says), tempfile.NamedTemporaryFile(suffix=".xml") as f:
                f.write(content)
                f.flush()
                result = self.run_sim("run", "--activation-params", f.name, timeout=30)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(says, result.stderr)
                self.assertEqual(result.stderr.count(f.name), 1, result.stderr)


class RestartHardware(SimTestCase):
    def test_restart_reapplies_activation_and_mount(self):
        for generation in ("1", "2"):
            with self.subTest(generation=generation):
                controller = self.start_controller("--serve", "--generation", generation,
                                                   "--tool-load", load_list(TOOL))
                server = controller.proxy()
                self.wait_outputs(server, power=True)
                wait_until(lambda: load_struct_matches(server.sim.getToolLoad(), TOOL),
                           "the tool load to be mounted")
                self.assertIs(server.sim.restartHardware(), True)
                # The restart itself dropped the power and forgot the tool load; only the
                # device re-applying activation and mount brings them back.
                self.wait_outputs(server, power=True, grip=False)
                wait_until(lambda: load_struct_matches(server.sim.getToolLoad(), TOOL),
                           "the tool load to be set again")
                self.assertEqual(server.sim.getEvents(), [])
                self.assertEqual(controller.stop(), 0, controller.log())

    def test_restart_after_a_grip_drops_the_payload_with_the_part(self):
        server = self.start_controller("--serve").proxy()
        self.client("grip", "--blocking", "--payload", load_list(CARTON))
        wait_until(lambda: load_struct_matches(server.sim.getPayload(), CARTON),
                   "the payload variable to hold the carton")
        # The restart drops the outputs and the part falls while the device re-activates:
        # the robot must not go on carrying a payload it no longer holds.
        self.assertIs(server.sim.restartHardware(), True)
        self.wait_status(server, GS_RELEASED)
        wait_until(lambda: load_struct_matches(server.sim.getPayload(), ZERO_LOAD),
                   "the payload variable to be the zero load")

    def test_failed_reapplication_publishes_a_record(self):
        server = self.start_controller("--serve").proxy()
        self.wait_outputs(server, power=True)
        self.assertIs(server.sim.failOutput("power", True), True)
        server.sim.restartHardware()
        events = wait_until(server.sim.getEvents, "an Error or Exception record")
        self.assertIn(events[0]["kind"], ("Error", "Exception"))
        self.assertEqual(events[0]["instance"], "gripper")
        self.assertIsInstance(events[0]["code"], int)
        self.assertTrue(events[0]["message"])
        self.assertEqual(server.sim.getOutputs()["power"], False)
        # Once the output works again, the next HWReady brings the device back.
        server.sim.failOutput("power", False)
        server.sim.hardwareReady()
        self.wait_outputs(server, power=True)


class ControllerExit(SimTestCase):
    def test_no_names_left_however_the_controller_ends(self):
        ways = {
            "quit": lambda c: (c.send("quit"), c.wait())[1],
            "end of input": lambda c: (c.proc.stdin.close(), c.wait())[1],
            "SIGINT": lambda c: c.stop(signal.SIGINT),
            "SIGTERM": lambda c: c.stop(signal.SIGTERM),
            "SIGHUP (terminal closed)": lambda c: c.stop(signal.SIGHUP),
        }
        for way, stop in ways.items():
            with self.subTest(way=way):
                controller = self.start_controller(stdin=subprocess.PIPE)
                self.assertEqual(shm_left(), SHM_NAMES)
                self.assertEqual(stop(controller), 0, controller.log())
                self.assertEqual(shm_left(), [])
                self.assertIn("controller: onDestroy: OK", controller.stderr)

    def test_what_the_demo_says_is_gone_is_gone(self):
        demo = subprocess.run([SIM, "demo"], stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=PROCESS_DEADLINE * 2)
        self.assertEqual(demo.returncode, 0, demo.stderr)
        claims = [line for line in demo.stderr.splitlines()
                  if "[ok]" in line and SHM_FOLDER in line]
        self.assertTrue(claims, demo.stderr)
        for line in claims:
            named = re.findall(re.escape(SHM_FOLDER) + r"[^\s,;()]+", line)
            self.assertTrue(named, line)
            for pattern in named:
                with self.subTest(pattern=pattern):
                    self.assertEqual(glob.glob(pattern), [], line)

    def test_standard_input_commands_are_answered(self):
        controller = self.start_controller("--vacuum-ms", "0", stdin=subprocess.PIPE)
        server = controller.proxy()
        exchanges = [
            ("status", r"^status: released=1 .*power=on grip=off"),
            ("grip block " + load_list(CARTON), r"^grip: result=OK code=0"),
            ("status", r"^status: released=0 gripped=1 .*payload=0\.4,"),
            ("release block", r"^release: result=OK code=0"),
            ("part absent", r"^part: absent"),
            ("hwready", r"^hwready: result=OK"),
            ("grip 1,2,3", r"^grip: error: .*exactly 10"),
            ("grip block block", r"^grip: error"),
            ("release now", r"^release: error"),
            ("dance", r"^error: cannot read 'dance'"),
        ]
        for line, answer in exchanges:
            with self.subTest(line=line):
                if line == "status":
                    # The monitor publishes the status on its own cycle.
                    wait_until(lambda: server.getStatus()["status"] in (GS_RELEASED, GS_GRIPPED),
                               "a published status")
                controller.send(line)
                controller.wait_for_line(answer, timeout=STATE_DEADLINE)
        self.assertFalse(server.sim.getOutputs()["grip"])
        controller.send("quit")
        self.assertEqual(controller.wait(), 0)
        self.assertEqual(shm_left(), [])

    def test_ctrl_c_during_the_demo_tears_down_and_exits_130(self):
        demo = subprocess.Popen([SIM, "demo", "--vacuum-ms", "60000"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            lines = []
            for line in demo.stderr:  # the grip waits for a vacuum that takes a minute
                lines.append(line.rstrip("\n"))
                if "$ tolvan-sim client grip" in line:
                    break
            wait_until(lambda: shm_left() == SHM_NAMES, "the demo's records")
            demo.send_signal(signal.SIGINT)
            _, rest = demo.communicate(timeout=PROCESS_DEADLINE)
        finally:
            if demo.poll() is None:
                demo.kill()
                demo.wait()
        log = "\n".join(lines) + "\n" + rest
        self.assertEqual(demo.returncode, 130, log)
        self.assertIn("controller: onDestroy: OK", log)
        self.assertIn("demo: interrupted; torn down", log)
        self.assertNotIn("[FAIL]", log)
        self.assertEqual(shm_left(), [])

    def test_an_over_long_line_is_dropped_whole(self):
        controller = self.start_controller(stdin=subprocess.PIPE)
        controller.send("x" * 70000 + " quit")  # its tail must not run as a command
        controller.wait_for_line(r"^error: line too long, dropped$", timeout=STATE_DEADLINE)
        controller.send("part absent")
        controller.wait_for_line(r"^part: absent$", timeout=STATE_DEADLINE)
        self.assertIsNone(controller.proc.poll())
        self.assertFalse([l for l in controller.stderr if "cannot read" in l], controller.log())
        controller.send("quit")
        self.assertEqual(controller.wait(), 0)

    def test_a_command_still_running_at_quit_gets_one_grace_period(self):
        controller = self.start_controller("--part", "absent", stdin=subprocess.PIPE)
        controller.send("grip block")  # no part: waits for a grip that never comes
        controller.send("quit")
        controller.wait_for_line(r"^run: waiting up to 10 s for grip block .*no time-out",
                                 timeout=STATE_DEADLINE)
        rc = controller.wait()
        self.assertEqual(rc, 1, controller.log())
        self.assertEqual(len([l for l in controller.stderr if "waiting up to" in l]), 1)
        self.assertTrue([l for l in controller.stderr
                         if l.startswith("run: grip block still running after 10 s")],
                        controller.log())
        self.assertEqual(shm_left(), [])


class CommandLine(SimTestCase):
    """What a user or a script meets at the command line."""

    def test_a_second_controller_is_refused_and_the_first_keeps_its_records(self):
        first = self.start_controller("--serve")
        server = first.proxy()
        self.wait_status(server, GS_RELEASED)
        before = record_bytes()
        pid = str(first.proc.pid)
        for args in (["run", "--serve"], ["run", "--serve", "--xmlrpc-port", "1"], ["demo"]):
            with self.subTest(args=args):
                result = self.run_sim(*args, timeout=30)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("tolvan-sim: another controller is running (pid %s); stop it first"
                              % pid, result.stderr)
                self.assertNotIn("controller: loaded", result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertEqual(shm_left(), SHM_NAMES)
                self.assertEqual(record_bytes(), before)
        self.assertEqual(self.client("status").returncode, 0)
        self.assertEqual(server.getStatus()["success"], 1)

    def test_records_of_a_killed_controller_are_reported_and_left_alone(self):
        controller = self.start_controller("--serve")
        server = controller.proxy()
        self.wait_status(server, GS_RELEASED)
        pid = controller.proc.pid
        controller.proc.send_signal(signal.SIGSTOP)  # so that the grip stays posted
        # A client refuses a stopped controller, so the grip is posted into the action
        # record (value at byte 0) by hand.
        with open(shm_path(SHM_NAMES[2]), "r+b") as f:
            region = mmap.mmap(f.fileno(), 48)
            region[0:4] = (0).to_bytes(4, sys.byteorder)  # GRIP
            region.close()
        controller.stop(signal.SIGKILL)
        before = record_bytes()
        gone = "controller not running (records left by pid %d, which is gone)" % pid
        for args in (["inspect"], ["client", "status"], ["client", "grip", "--blocking"],
                     ["client", "release"]):
            with self.subTest(args=args):
                result = self.run_sim(*args, timeout=30)
                self.assertEqual(result.returncode, 5, result.stdout + result.stderr)
                self.assertIn(gone, result.stdout)
                self.assertIn("GRIP", result.stdout)  # the posted grip is still posted
                self.assertEqual(record_bytes(), before)
        state = json.loads(self.run_sim("inspect", "--json").stdout)
        self.assertEqual(state["controller"],
                         {"pid": pid, "running": False, "phase": "gone",
                          "state": gone[len("controller "):], "activation_error": "",
                          "xmlrpc_port": 0})
        self.assertEqual(state["action"], "GRIP")

    def test_usage_errors_exit_2_before_anything_is_touched(self):
        with contextlib.closing(__import__("socket").socket()) as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            busy_port = str(busy.getsockname()[1])
            cases = [
                (["run", "--xmlrpc-bind", "no-such-host.invalid"], "cannot resolve"),
                (["run", "--xmlrpc-bind", "127.0.0.1", "--xmlrpc-port", busy_port],
                 "Address already in use (--xmlrpc-port 0 picks a free one)"),
                (["demo", "--xmlrpc-port", busy_port],
                 "Address already in use (--xmlrpc-port 0 picks a free one)"),
                (["--version", "foo"], "takes nothing more, not 'foo'"),
                (["inspect", "--watch", "-5"], "--watch must be positive"),
                (["run", "extra"], "unexpected 'extra'"),
                (["run", "--serve", "--tool-load", "1e400,0,0,0,0,0,0,0,0,0"], "out of range"),
                (["client", "grip", "--payload", "1e400,0,0,0,0,0,0,0,0,0"], "out of range"),
                (["client", "status", "now"], "unexpected 'now'"),
                (["inspect", "extra"], "unexpected 'extra'"),
                (["demo", "extra"], "unexpected 'extra'"),
                (["run", "--plugin", "/nonexistent/libtolvan_gripper.so"], "--plugin"),
                (["demo", "--plugin", "/nonexistent/libtolvan_gripper.so"], "--plugin"),
            ]
            for args, reason in cases:
                with self.subTest(args=args):
                    result = self.run_sim(*args, timeout=30)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    # One form: the command, what is wrong, where help is.
                    named = "" if args[0].startswith("-") else args[0] + " "
                    self.assertRegex(result.stderr, r"^tolvan-sim: %s\S.* \(see tolvan-sim "
                                     r"%s--help\)\n$" % (named.replace(" ", ": "), named))
                    self.assertIn(reason, result.stderr)
                    self.assertNotIn("controller: loaded", result.stderr)
                    self.assertEqual(result.stdout, "")  # not even the plug-in's first line
                    self.assertEqual(shm_left(), [])

    def test_a_plugin_that_does_not_load_is_a_runtime_failure_not_a_usage_error(self):
        # Readable, so it passes the option checks; not a library, so loading it fails.
        with tempfile.NamedTemporaryFile("w", suffix=".so") as plugin:
            plugin.write("not a library\n")
            plugin.flush()
            loading = "cannot load plug-in %s: " % plugin.name
            cases = [
                (["run", "--plugin", plugin.name], 1,
                 ["tolvan-sim: " + loading, "tolvan-sim: run: the controller could not start "
                  "(see above)"]),
                (["client", "status", "--plugin", plugin.name], 4,
                 ["tolvan-sim: client: " + loading]),
            ]
            for args, code, lines in cases:
                with self.subTest(args=args):
                    result = self.run_sim(*args, timeout=30)
                    self.assertEqual(result.returncode, code, result.stderr)
                    errors = [l for l in result.stderr.splitlines() if l.startswith("tolvan-sim: ")]
                    self.assertEqual(len(errors), len(lines), result.stderr)
                    for line, start in zip(errors, lines):
                        self.assertTrue(line.startswith(start), result.stderr)
                    self.assertNotIn("--help", result.stderr)
                    self.assertEqual(shm_left(), [])
                    if args[0] == "client":
                        self.assertEqual(result.stdout.splitlines(),
                                         ["result=EXCEPTION code=-1 message=" +
                                          errors[0][len("tolvan-sim: client: "):]])

    def test_localhost_is_accepted_as_a_bind_address_without_a_warning(self):
        controller = self.start_controller("--serve", "--xmlrpc-bind", "localhost")
        self.assertEqual(controller.proxy().getStatus()["success"], 1)
        self.assertFalse([l for l in controller.stderr if "warning" in l], controller.log())

    def test_results_are_on_standard_output_and_json_parses(self):
        server = self.start_controller("--serve").proxy()
        self.wait_status(server, GS_RELEASED)
        plain = self.client("status")
        self.assertEqual(plain.stdout.splitlines()[-2:],
                         ["status: RELEASED released=1 gripped=0 no_part=0 error=0",
                          "result=OK code=0 message="])
        self.client("grip", "--blocking", "--payload", load_list(CARTON))

        status = json.loads(self.client("status", "--json").stdout)
        self.assertEqual((status["result"], status["code"], status["status"]), ("OK", 0, "GRIPPED"))
        self.assertEqual(status["queries"],
                         {"isReleased": 0, "isGripped": 1, "isNoPart": 0, "isError": 0})
        records = status["records"]
        self.assertTrue(load_struct_matches(records["payload"], CARTON), records)
        self.assertEqual(records["controller"]["running"], True)

        inspected = self.run_sim("inspect", "--json")
        self.assertEqual(inspected.returncode, 0, inspected.stderr)
        state = json.loads(inspected.stdout)
        self.assertEqual((state["status"], state["status_value"], state["getstatus_code"]),
                         ("GRIPPED", 3, GS_GRIPPED))
        self.assertEqual(state["action"], "NONE")
        self.assertEqual(state["request_increment"], 1)
        self.assertEqual(set(state["payload"]), set(LOAD_FIELDS))
        self.assertEqual(state["controller"]["pid"], self.controllers[0].proc.pid)

        grip = json.loads(self.client("grip", "--json").stdout)
        self.assertEqual((grip["command"], grip["result"]), ("grip", "OK"))

        # A watch redraws until Ctrl-C; with --json, one object a line.
        watch = subprocess.Popen([SIM, "inspect", "--watch", "20", "--json"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            first, second = watch.stdout.readline(), watch.stdout.readline()
            watch.send_signal(signal.SIGINT)
            out, _ = watch.communicate(timeout=PROCESS_DEADLINE)
        finally:
            if watch.poll() is None:
                watch.kill()
                watch.wait()
        self.assertEqual(watch.returncode, 0)
        for line in [first, second] + out.splitlines():
            self.assertEqual(json.loads(line)["status"], "GRIPPED")

    def test_plugin_lines_stay_apart_from_the_result(self):
        server = self.start_controller("--serve").proxy()
        self.wait_status(server, GS_RELEASED)
        server.sim.setInputPresent(False)  # the plug-in then logs "Status could not be read."
        wait_until(lambda: server.getStatus()["success"] == 0, "the status to become unreadable")
        plain = self.client("status", expect=4)
        lines = plain.stdout.splitlines()
        self.assertTrue(any("Status could not be read." in l for l in lines[:-1]), plain.stdout)
        self.assertTrue(lines[-1].startswith("result=EXCEPTION code=-1"), plain.stdout)

        as_json = self.client("status", "--json", expect=4)
        self.assertEqual(json.loads(as_json.stdout)["result"], "EXCEPTION")
        self.assertIn("Status could not be read.", as_json.stderr)

        quiet = self.client("status", "--quiet-plugin", expect=4)
        self.assertEqual(len(quiet.stdout.splitlines()), 1, quiet.stdout)
        self.assertNotIn("Status could not be read.", quiet.stdout + quiet.stderr)

    def test_inspect_notes_a_payload_reset_after_its_writer_died_holding_the_lock(self):
        server = self.start_controller("--serve").proxy()
        self.wait_status(server, GS_RELEASED)
        # A process that dies while it holds the payload record's lock (at byte 80).
        libc = ctypes.CDLL(None, use_errno=True)
        pid = os.fork()
        if pid == 0:
            try:
                with open(shm_path(SHM_NAMES[0]), "r+b") as f:  # the payload record
                    region = mmap.mmap(f.fileno(), 120)
                    base = ctypes.addressof(ctypes.c_char.from_buffer(region))
                    os._exit(0 if libc.pthread_mutex_lock(ctypes.c_void_p(base + 80)) == 0 else 3)
            finally:
                os._exit(4)
        self.assertEqual(os.waitpid(pid, 0)[1], 0)
        first = self.run_sim("inspect")
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertRegex(first.stdout, r"(?m)^note: the payload's last writer died holding its "
                                       r"lock; the payload reads as the zero load")
        before = record_bytes()
        again = json.loads(self.run_sim("inspect", "--json").stdout)
        self.assertEqual(again["payload_reset"], True)  # inspect repairs nothing: read-only
        self.assertTrue(load_struct_matches(again["payload"], ZERO_LOAD))
        self.assertEqual(record_bytes(), before)

    def test_version_and_help(self):
        version = self.run_sim("--version")
        self.assertEqual(version.returncode, 0)
        self.assertRegex(version.stdout, r"^tolvan-sim \d+\.\d+\.\d+\n$")
        for command, named in (("run", "--tool-load LOAD"), ("client", "--payload LOAD"),
                               ("inspect", "--watch")):
            with self.subTest(command=command):
                text = self.run_sim(command, "--help").stdout
                self.assertIn(named, text)
                self.assertNotIn(" arg ", text)
                self.assertNotIn("--command", text)
                self.assertNotIn("--word", text)

    def test_another_user_reads_the_records_but_may_not_post(self):
        server = self.start_controller("--serve").proxy()
        self.wait_status(server, GS_RELEASED)
        before = record_bytes()
        for args, code, said in ((["inspect"], 0, "status: RELEASED"),
                                 (["inspect", "--json"], 0, '"status": "RELEASED"'),
                                 (["client", "status"], 0, "status: RELEASED"),
                                 (["client", "grip"], 4, "permission denied"),
                                 (["client", "release", "--blocking"], 4, "permission denied")):
            with self.subTest(args=args):
                result = run_as_nobody(self, args)
                self.assertEqual(result.returncode, code, result.stdout + result.stderr)
                self.assertIn(said, result.stdout + result.stderr)
                self.assertNotIn("no controller running", result.stderr)
                self.assertEqual(record_bytes(), before)


class StandardError(SimTestCase):
    def test_listening_line_is_whole_when_activation_parameters_are_malformed(self):
        with tempfile.NamedTemporaryFile("w", suffix=".xml") as params:
            params.write('<args><arg type="int">abc</arg></args>')
            params.flush()
            controller = self.start_controller("--serve", "--activation-params", params.name)
            server = controller.proxy()
            # Each hardware-ready signal re-applies the malformed parameters.
            for _ in range(3):
                server.sim.hardwareReady()
            events = wait_until(lambda: [e for e in server.sim.getEvents()
                                         if e["kind"] == "Error"][3:] and server.sim.getEvents(),
                                "an Error record per hardware-ready signal")
            self.assertTrue(all("expected an int" in e["message"] for e in events), events)
            self.assertEqual(controller.stop(), 0)
        listening = [l for l in controller.stderr if "listening on" in l]
        self.assertEqual(len(listening), 1, controller.log())
        self.assertRegex(listening[0], r"^xmlrpc: listening on http://127\.0\.0\.1:\d+/RPC2$")
        self.assertFalse([l for l in controller.stderr if "threw" in l], controller.log())


NOBODY = 65534


def run_as_nobody(test, args, timeout=PROCESS_DEADLINE):
    """Runs tolvan-sim as uid 65534; skips the test (with the reason) where that cannot be done:
    not root, or the build sits where that user cannot reach it (/root, a private folder)."""
    if os.geteuid() != 0:
        test.skipTest("needs root to run tolvan-sim as another user")
    nobody = dict(user=NOBODY, group=NOBODY, extra_groups=[])
    try:
        result = subprocess.run([SIM] + list(args), stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=timeout, cwd="/",
                                **nobody)
        if result.returncode == 127 and "error while loading shared libraries" in result.stderr:
            test.skipTest("uid %d cannot load the build's libraries: %s" % (NOBODY,
                                                                           result.stderr.strip()))
        return result
    except PermissionError as e:
        test.skipTest("uid %d cannot run %s (%s)" % (NOBODY, SIM, e))
    except subprocess.TimeoutExpired:
        test.fail("tolvan-sim %s as uid %d did not end within %.0f s" % (" ".join(args), NOBODY,
                                                                         timeout))


class ControllerTruth(SimTestCase):
    """What client, inspect and the state say of the controller, whatever was done to it."""

    def inspect_json(self):
        result = self.run_sim("inspect", "--json")
        return result.returncode, json.loads(result.stdout)

    def test_each_state_of_the_controller_is_told_as_it_is(self):
        def activation_failed(case):
            controller = self.start_controller("--serve", "--generation", "3")
            sim_state = controller.proxy().sim.getSimState()
            case.assertEqual(sim_state["activation"], "failed")
            case.assertTrue(sim_state["activation_error"])
            return controller, "activation failed: " + sim_state["activation_error"]

        def activated(case):
            controller = self.start_controller("--serve")
            server = controller.proxy()
            self.wait_status(server, GS_RELEASED)
            sim_state = server.sim.getSimState()
            case.assertEqual((sim_state["activation"], sim_state["activation_error"]), ("ok", ""))
            return controller, "running (pid %d)" % controller.proc.pid

        def stopped(case):
            controller, _ = activated(case)
            controller.proc.send_signal(signal.SIGSTOP)
            pid = controller.proc.pid
            return controller, ("controller pid %d is stopped (resume it with fg or kill -CONT %d)"
                                % (pid, pid))

        def exited(case):
            controller, _ = activated(case)
            self.assertEqual(controller.stop(), 0)
            # A clean stop removes the lock and the state: the next controller may be anyone's.
            case.assertFalse(os.path.lexists(LOCK_PATH) or os.path.lexists(STATE_PATH))
            return controller, "not running (no controller runs here)"

        def nothing(case):
            return None, "not running (no controller runs here)"

        # what is done, client grip's exit, inspect's exit, the JSON phase, running, what is
        # left in /dev/shm besides the lock and state files
        rows = (
            ("activation failed", activation_failed, 3, 3, "activation-failed", True, SHM_NAMES),
            ("activated", activated, 0, 0, "running", True, SHM_NAMES),
            ("stopped by SIGSTOP", stopped, 5, 5, "stopped", False, SHM_NAMES),
            ("exited cleanly", exited, 4, 1, "none", False, []),
            ("nothing ever ran", nothing, 4, 1, "none", False, []),
        )
        for what, arrange, client_rc, inspect_rc, phase, running, left in rows:
            with self.subTest(what):
                with controller_lock(self):
                    remove_shm()
                    remove_state()
                controller, said = arrange(self)
                before = record_bytes() if left else None
                grip = self.run_sim("client", "grip")
                self.assertEqual(grip.returncode, client_rc, grip.stdout + grip.stderr)
                text = self.run_sim("inspect")
                self.assertEqual(text.returncode, inspect_rc, text.stdout + text.stderr)
                rc, state = self.inspect_json()
                self.assertEqual(rc, inspect_rc)
                self.assertEqual(state["controller"]["phase"], phase)
                self.assertEqual(state["controller"]["running"], running)
                self.assertIn(said[len("controller "):] if said.startswith("controller ") else said,
                              state["controller"]["state"])
                self.assertNotIn("records left", state["controller"]["state"])
                if client_rc == 3:
                    # The word agrees with the exit code: 3 is ERROR, 4 EXCEPTION.
                    self.assertRegex(grip.stdout, r"(?m)^result=ERROR code=-1 ")
                if client_rc in (3, 5):
                    self.assertIn(said, grip.stdout)
                    self.assertIn(said, text.stdout)
                    self.assertEqual(record_bytes(), before, "nothing was posted")
                if phase == "activation-failed":
                    self.assertEqual(state["controller"]["activation_error"],
                                     said[len("activation failed: "):])
                self.assertEqual(shm_left(), left)
                if phase in ALIVE_PHASES:
                    port = int(controller.url.split("/")[2].split(":")[1])
                    self.assertEqual(state["controller"]["xmlrpc_port"], port)
                if controller is not None:
                    controller.proc.send_signal(signal.SIGCONT)
                    controller.kill()

    def test_a_blocking_client_notices_its_controller_dying(self):
        controller = self.start_controller("--serve", "--part", "absent")
        server = controller.proxy()
        self.wait_status(server, GS_RELEASED)
        pid = controller.proc.pid
        waiting = subprocess.Popen([SIM, "client", "grip", "--blocking", "--timeout-ms", "120000"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        try:
            wait_until(lambda: self.inspect_json()[1].get("request_increment", 0) > 0,
                       "the grip posted")
            controller.stop(signal.SIGKILL)
            # Far less than the client's own time-out: it watches the controller while waiting.
            out, err = waiting.communicate(timeout=30)
        finally:
            waiting.kill()
        self.assertEqual(waiting.returncode, 5, out + err)
        self.assertIn("controller pid %d is gone" % pid, out)
        self.assertIn("controller pid %d is gone" % pid, err)

    def test_a_thread_that_cannot_be_started_is_named_with_a_documented_code(self):
        linked = subprocess.run(["ldd", SIM], capture_output=True, text=True).stdout
        if re.search(r"lib[at]san", linked):
            self.skipTest("a sanitizer's shadow memory does not fit under an address-space limit")
        server = self.start_controller("--serve").proxy()
        self.wait_status(server, GS_RELEASED)

        def limits():
            # Each new thread's stack is as large as the stack limit: none fits in the space.
            resource.setrlimit(resource.RLIMIT_STACK, (8 << 30, 8 << 30))
            resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))

        result = subprocess.run([SIM, "client", "grip"], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=PROCESS_DEADLINE,
                                preexec_fn=limits)
        self.assertEqual(result.returncode, 4, result.stdout + result.stderr)
        self.assertRegex(result.stderr, r"cannot start (a|the) thread")

    def test_a_reader_is_not_held_up_by_a_stopped_writer(self):
        server = self.start_controller("--serve").proxy()
        self.wait_status(server, GS_RELEASED)
        # A process of the same user takes the status record's lock (byte 8) and is stopped.
        libc = ctypes.CDLL(None, use_errno=True)
        ready_read, ready_write = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                with open(shm_path(SHM_NAMES[1]), "r+b") as f:  # the status record
                    region = mmap.mmap(f.fileno(), 48)
                    base = ctypes.addressof(ctypes.c_char.from_buffer(region))
                    if libc.pthread_mutex_lock(ctypes.c_void_p(base + 8)) == 0:
                        os.write(ready_write, b"1")
                        os.kill(os.getpid(), signal.SIGSTOP)
            finally:
                os._exit(4)
        try:
            self.assertEqual(os.read(ready_read, 1), b"1")
            result = self.run_sim("inspect", timeout=30)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertRegex(result.stdout, r"(?m)^note: the status record's lock is held by "
                                            r"thread %d" % pid)
            self.assertIn("status: RELEASED", result.stdout)
        finally:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(ready_read)
            os.close(ready_write)

    def test_stopping_is_published_when_the_stop_begins_and_refuses_new_commands(self):
        controller = self.start_controller("--part", "absent", stdin=subprocess.PIPE)
        self.wait_status(controller.proxy(), GS_RELEASED)
        controller.send("grip block")  # no part: waits through the whole grace period
        wait_until(lambda: self.inspect_json()[1].get("request_increment", 0) > 0,
                   "the grip posted")
        controller.proc.send_signal(signal.SIGTERM)
        controller.wait_for_line(r"^run: waiting up to 10 s for grip block", timeout=STATE_DEADLINE)
        state = wait_until(lambda: (lambda s: s if s["phase"] == "stopping" else None)(
            self.inspect_json()[1]["controller"]), "the stopping phase")
        self.assertEqual(state["state"], "stopping (pid %d)" % controller.proc.pid)
        grip = self.run_sim("client", "grip")
        self.assertEqual(grip.returncode, 5, grip.stdout + grip.stderr)
        self.assertIn("controller stopping (pid %d): it takes no new commands; nothing posted"
                      % controller.proc.pid, grip.stdout)
        status = self.run_sim("client", "status")
        self.assertEqual(status.returncode, 0, status.stdout + status.stderr)
        self.assertEqual(controller.wait(), 1, controller.log())  # the grip never ended


FORGER = r"""
import fcntl, os, sys, time
folder, prefix, with_records, phase, reason = sys.argv[1:6]
lock = os.open(folder + prefix + ".lock", os.O_CREAT | os.O_RDWR, 0o600)
fcntl.flock(lock, fcntl.LOCK_EX)
with open("/proc/self/stat") as f:
    start = f.read().rsplit(")", 1)[1].split()[19]
if with_records == "1":
    for suffix, size, value in ((".load", 120, 0), (".status", 48, 3), (".action", 48, 0),
                                (".request_increment", 48, 7)):
        fd = os.open(folder + prefix + suffix, os.O_CREAT | os.O_EXCL | os.O_RDWR, 0o644)
        os.fchmod(fd, 0o644)
        os.write(fd, value.to_bytes(8, "little") + bytes(size - 8))
        os.close(fd)
state = folder + prefix + ".state"
with open(state + ".tmp", "w") as f:
    f.write("format=1\npid=%d\nstart_time=%s\nstate=%s\nxmlrpc_port=1\nreason=%s\n"
            % (os.getpid(), start, phase, reason))
os.chmod(state + ".tmp", 0o644)
os.rename(state + ".tmp", state)
print("ready", flush=True)
time.sleep(600)
"""
# Sequences that would retitle or clear a terminal if they reached it raw.
TERMINAL_ATTACK = "\x1b]0;owned\x07\x1b[2J"


class ControllerOwners(SimTestCase):
    """Whose lock, state and records each user's readers believe, and what each controller
    leaves for the next user. Rows need root (they act as uid 65534 and make namespaces);
    each skips with its reason where that cannot be done."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("needs root to act as uid %d and to make namespaces" % NOBODY)
        self.helpers = []

    def tearDown(self):
        self.drop_helpers()
        super().tearDown()

    def drop_helpers(self):
        """Ends the planting processes and removes what they and the rows left."""
        for helper in self.helpers:
            helper.kill()
            helper.wait()
        self.helpers = []
        remove_shm()
        remove_state()
        for path in glob.glob(STATE_PATH + ".*"):
            os.unlink(path)

    def sim(self, user, args, prefix=()):
        """tolvan-sim ARGS as root or uid 65534, under a command prefix (a namespace)."""
        if user == "nobody" and not prefix:
            return run_as_nobody(self, args)
        return subprocess.run(list(prefix) + [SIM] + list(args), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=PROCESS_DEADLINE)

    def expect(self, result, rc, *said):
        out = result.stdout + result.stderr
        self.assertEqual(result.returncode, rc, out)
        for text in said:
            self.assertIn(text, out)
        self.assertNotRegex(out, "[\x00-\x08\x0b-\x1f\x7f]", "raw control characters shown")
        return out

    def forge(self, user, records, phase="running", reason=""):
        """A process of USER that holds its own lock and publishes a state file naming itself."""
        ids = dict(user=NOBODY, group=NOBODY, extra_groups=[]) if user == "nobody" else {}
        # The system's interpreter: another user may not reach the one running the tests.
        helper = subprocess.Popen(["/usr/bin/python3", "-c", FORGER, SHM_FOLDER, LOCK_NAME[:-5],
                                   "1" if records else "0", phase, reason],
                                  stdout=subprocess.PIPE, text=True, cwd="/", **ids)
        self.helpers.append(helper)
        self.assertEqual(helper.stdout.readline().strip(), "ready")
        return helper.pid

    def nobody_controller(self):
        if subprocess.run(["setpriv", "--version"], capture_output=True).returncode != 0:
            self.skipTest("setpriv is missing")
        controller = self.start_controller("--serve", user=NOBODY, group=NOBODY,
                                           extra_groups=[], cwd="/")
        self.wait_status(controller.proxy(), GS_RELEASED)
        return controller

    def test_another_users_forgery_is_not_believed(self):
        for records in (False, True):
            with self.subTest(records=records), contextlib.ExitStack() as cleanup:
                cleanup.callback(self.drop_helpers)
                pid = self.forge("nobody", records, "activation-failed", TERMINAL_ATTACK)
                untrusted = ("not trusted (%s belongs to uid %d, not to this user (uid 0 (root)) "
                             "or root" % (STATE_PATH, NOBODY))
                inspect = self.sim("root", ["inspect"])
                if records:
                    self.expect(inspect, 5, untrusted, "status: GRIPPED",
                                "records: of uid %d, not of this user (uid 0 (root)) or root: "
                                "not trusted" % NOBODY)
                    state = json.loads(self.sim("root", ["inspect", "--json"]).stdout)
                    self.assertEqual((state["owner"], state["owner_trusted"]), (NOBODY, False))
                    self.expect(self.sim("root", ["client", "status"]), 5,
                                "not trusted: %s and the other three records belong to uid %d"
                                % (shm_path(SHM_NAMES[0]), NOBODY))
                    self.expect(self.sim("root", ["client", "grip"]), 4,
                                "permission denied: %s and the other three records belong to uid "
                                "%d, not to this user (uid 0) or root" % (shm_path(SHM_NAMES[0]),
                                                                         NOBODY))
                else:
                    self.expect(inspect, 1, untrusted)
                self.assertNotIn("diagnostics", inspect.stdout)
                self.assertFalse(json.loads(self.sim("root", ["inspect", "--json"]).stdout)
                                 ["controller"]["running"])
                # Its own user believes it, and still sees the reason only escaped.
                own = self.sim("nobody", ["inspect"])
                self.expect(own, 3 if records else 1,
                            "running (pid %d), but its activation failed: \\x1b]0;owned\\x07"
                            "\\x1b[2J" % pid)
                # Root's controller is refused while that lock is held, and told by whom.
                self.expect(self.sim("root", ["run", "--serve"]), 1,
                            "a controller of uid %d holds it (pid %d)" % (NOBODY, pid))

    def test_root_sees_its_own_reason_escaped(self):
        pid = self.forge("root", True, "activation-failed", TERMINAL_ATTACK)
        escaped = "\\x1b]0;owned\\x07\\x1b[2J"
        self.expect(self.sim("root", ["inspect"]), 3,
                    "controller running (pid %d), but its activation failed: %s" % (pid, escaped))
        grip = self.expect(self.sim("root", ["client", "grip"]), 3, "result=ERROR code=-1", escaped)
        self.assertNotIn("result=EXCEPTION", grip)

    def test_a_clean_root_run_leaves_the_cell_to_any_user(self):
        root = self.start_controller("--serve")
        self.wait_status(root.proxy(), GS_RELEASED)
        self.assertEqual(root.stop(), 0)
        self.assertEqual([p for p in (LOCK_PATH, STATE_PATH) if os.path.lexists(p)], [])
        service = self.nobody_controller()
        self.expect(self.sim("nobody", ["client", "grip", "--blocking"]), 0, "result=OK")
        self.assertEqual(service.stop(), 0, service.log())
        self.assertEqual(shm_left(), [])
        self.assertFalse(os.path.lexists(LOCK_PATH) or os.path.lexists(STATE_PATH))

    def test_a_killed_controllers_files_are_refused_with_the_command_that_clears_them(self):
        root = self.start_controller("--serve")
        self.wait_status(root.proxy(), GS_RELEASED)
        root.stop(signal.SIGKILL)
        refused = self.expect(self.sim("nobody", ["run", "--serve"]), 1,
                              "no process holds it: a controller of uid 0 (root) ended without a "
                              "clean stop", "sudo rm -f " + LOCK_PATH)
        command = re.search(r"with: sudo (rm -f [^)]+)\)", refused).group(1).split()
        self.assertEqual(sorted(command[2:]), sorted([LOCK_PATH, STATE_PATH] +
                                                     [shm_path(n) for n in SHM_NAMES] +
                                                     glob.glob(STATE_PATH + ".*")))
        subprocess.run(command, check=True)  # as root, what the message tells that user to run
        self.nobody_controller().stop()

    def test_the_next_controller_removes_its_users_stale_temporaries(self):
        own, foreign = STATE_PATH + ".q1w2e3", STATE_PATH + ".r4t5y6"
        for path in (own, foreign):
            os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600))
        os.chown(foreign, NOBODY, NOBODY)
        controller = self.start_controller("--serve")
        self.assertFalse(os.path.exists(own), "a killed run's temporary")
        self.assertTrue(os.path.exists(foreign), "another user's is not this user's to remove")
        self.assertEqual(controller.stop(), 0)
        self.assertEqual(glob.glob(STATE_PATH + ".*"), [foreign])

    def test_pid_namespaces_and_hidepid(self):
        outside = "runs in another pid namespace (pid:["
        hidden = "holds the controller lock, but /proc does not show it to this user"
        as_nobody = ["setpriv", "--reuid", str(NOBODY), "--regid", str(NOBODY), "--clear-groups"]
        hidepid = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                   'mount -t proc -o hidepid=2 proc /proc && exec "$@"', "sh"] + as_nobody
        own_ns = ["unshare", "-pmf", "--mount-proc", "--kill-child"]
        # where the controller runs, where the reader runs, inspect's exit and text,
        # client status's exit, client grip's exit
        rows = (
            ("controller in its own pid namespace", ["unshare", "-pf", "--kill-child"], (),
             "root", 0, "controller running (pid ", 0, 0),
            ("controller in its own pid namespace and /proc", own_ns, (), "root", 0,
             "controller running (pid ", 0, 0),
            ("reader in its own pid namespace and /proc", (), own_ns, "root", 5, outside, 0, 5),
            ("another user's reader under hidepid=2", (), hidepid, "nobody", 5, hidden, 0, 5),
        )
        for what, where, reader, user, inspect_rc, said, status_rc, grip_rc in rows:
            with self.subTest(what), contextlib.ExitStack() as cleanup:
                for prefix in (where, reader):
                    tried = subprocess.run(list(prefix) + ["true"], capture_output=True,
                                           text=True) if prefix else None
                    if tried is not None and tried.returncode != 0:
                        self.skipTest("cannot run %s here: %s" % (" ".join(prefix[:4]),
                                                                  tried.stderr.strip()))
                cleanup.callback(remove_state)
                cleanup.callback(remove_shm)
                controller = self.start_controller("--serve", prefix=where)
                cleanup.callback(controller.kill)
                self.wait_status(controller.proxy(), GS_RELEASED)
                inspect = self.sim(user, ["inspect"], prefix=reader)
                self.expect(inspect, inspect_rc, said, "status: RELEASED")
                self.assertNotIn("gone", inspect.stdout)
                self.expect(self.sim(user, ["client", "status"], prefix=reader), status_rc,
                            "status: RELEASED")
                before = record_bytes()
                grip = self.sim(user, ["client", "grip", "--blocking"], prefix=reader)
                self.expect(grip, grip_rc)
                if grip_rc:
                    self.assertIn("nothing posted", grip.stdout)
                    self.assertEqual(record_bytes(), before)
                # unshare ignores SIGTERM while it waits: the controller itself is stopped.
                if where:
                    with open("/proc/%d/task/%d/children" % ((controller.proc.pid,) * 2)) as f:
                        os.kill(int(f.read().split()[0]), signal.SIGTERM)
                else:
                    controller.proc.send_signal(signal.SIGTERM)
                self.assertEqual(controller.wait(), 0, controller.log())
                self.assertEqual(shm_left(), [])

    def test_mixed_user_cells_name_the_object_its_owner_the_rule_and_what_to_do(self):
        load = shm_path(SHM_NAMES[0])
        with self.subTest("the service user's records, root's commands"):
            service = self.nobody_controller()
            grip = self.expect(self.sim("root", ["client", "grip"]), 4,
                               "permission denied: %s and the other three records belong to uid "
                               "%d, not to this user (uid 0) or root: only records of this user or "
                               "root are trusted" % (load, NOBODY),
                               "sudo -u '#%d' tolvan-sim client grip" % NOBODY)
            self.assertNotIn("not found", grip)
            self.expect(self.sim("root", ["inspect"]), 5,
                        "records: of uid %d, not of this user (uid 0 (root)) or root" % NOBODY)
            self.expect(self.sim("root", ["client", "status"]), 5, "not trusted: %s" % load)
            self.expect(self.sim("nobody", ["client", "grip", "--blocking"]), 0, "result=OK")
            self.assertEqual(service.stop(), 0)
        with self.subTest("root's records, the service user's commands"):
            root = self.start_controller("--serve")
            self.wait_status(root.proxy(), GS_RELEASED)
            self.expect(self.sim("nobody", ["client", "release"]), 4,
                        "permission denied: %s and the other three records belong to uid 0 "
                        "(root); they are read-only (0644) for this user (uid %d)" % (load, NOBODY),
                        "sudo tolvan-sim client release")
            self.expect(self.sim("nobody", ["inspect"]), 0,
                        "records: of uid 0 (root), read-only for this user (uid %d)" % NOBODY)
            self.assertEqual(root.stop(), 0)


class HostileShm(SimTestCase):
    """What another local user may leave at the lock's name in the world-writable /dev/shm:
    each is refused with a clear reason and exit 1, nothing outside /dev/shm is written, no
    command hangs or dies by a signal."""

    def test_hostile_files_at_the_lock_name(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", folder]))
        victim = os.path.join(folder, "victim")
        elsewhere = os.path.join(folder, "made-through-a-link")
        other = shm_path("hostile-test-object")
        self.addCleanup(lambda: os.path.exists(other) and os.unlink(other))

        def link_to_victim():
            with open(victim, "w") as f:
                f.write("victim's bytes\n")
            if os.geteuid() == 0:
                os.chown(victim, 0, 0)
            os.symlink(victim, LOCK_PATH)

        def everyone_writable():
            os.close(os.open(LOCK_PATH, os.O_CREAT | os.O_WRONLY, 0o600))
            os.chmod(LOCK_PATH, 0o666)

        def foreign_owned():
            if os.geteuid() != 0:
                self.skipTest("needs root to plant another user's file")
            os.close(os.open(LOCK_PATH, os.O_CREAT | os.O_WRONLY, 0o600))
            os.chown(LOCK_PATH, NOBODY, NOBODY)

        def hard_link():
            os.close(os.open(other, os.O_CREAT | os.O_WRONLY, 0o600))
            os.link(other, LOCK_PATH)

        rows = (
            ("symlink to a root-owned file", link_to_victim, "is a symbolic link: refused"),
            ("dangling symlink", lambda: os.symlink(elsewhere, LOCK_PATH),
             "is a symbolic link: refused"),
            ("FIFO", lambda: os.mkfifo(LOCK_PATH, 0o600), "is not a regular file: refused"),
            ("lock writable by everyone", everyone_writable,
             "is writable by other users (mode 666): refused"),
            ("lock of another user", foreign_owned, "belongs to uid 65534"),
            ("hard link", hard_link, "has 2 hard links: refused"),
        )
        for what, plant, refusal in rows:
            with self.subTest(what):
                remove_state()
                if os.path.exists(other):
                    os.unlink(other)
                plant()
                for args in (["run", "--serve"], ["demo"]):
                    result = self.run_sim(*args, timeout=30)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn(refusal, result.stderr)
                    self.assertNotIn("controller: loaded", result.stderr)
                for args in (["inspect"], ["client", "status"]):
                    result = self.run_sim(*args, timeout=30)  # never blocks on the name
                    self.assertGreater(result.returncode, 0, result.stdout)
                self.assertEqual(shm_left(), [])
                self.assertFalse(os.path.lexists(elsewhere), "nothing made through a link")
                if os.path.exists(victim):
                    with open(victim) as f:
                        self.assertEqual(f.read(), "victim's bytes\n")
                remove_state()

    def test_a_flock_held_by_another_user_is_named(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to act as another user")
        # An older lock file that others could read, opened and flocked by another user.
        with open(LOCK_PATH, "w"):
            pass
        os.chmod(LOCK_PATH, 0o644)
        ready_read, ready_write = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.setgid(NOBODY)
                os.setuid(NOBODY)
                fd = os.open(LOCK_PATH, os.O_RDONLY)
                fcntl.flock(fd, fcntl.LOCK_SH)
                os.write(ready_write, b"1")
                signal.pause()
            finally:
                os._exit(4)
        try:
            self.assertEqual(os.read(ready_read, 1), b"1")
            result = self.run_sim("run", "--serve", timeout=30)
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn("is held by pid %d of uid %d" % (pid, NOBODY), result.stderr)
            self.assertEqual(os.stat(LOCK_PATH).st_mode & 0o777, 0o600)
        finally:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(ready_read)
            os.close(ready_write)
        # Once that process is gone, the controller starts.
        controller = self.start_controller("--serve")
        self.wait_status(controller.proxy(), GS_RELEASED)


def proc_status(pid):
    """Threads and VmSize (kB) of a live process, from /proc."""
    fields = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return int(fields["Threads"][0]), int(fields["VmSize"][0])


def sanitized_build():
    """True when the binary carries a sanitizer runtime, whose memory does not fit a limit."""
    with open(SIM, "rb") as binary:
        data = binary.read()
    return b"__asan_init" in data or b"__tsan_init" in data


# Runs argv[3:] as a background job of a terminal: the session leader makes the pty at
# argv[1] its controlling terminal, the job gets a process group of its own (so it is not
# the terminal's foreground group) and the terminal as its standard input. The job's pid
# goes to the file argv[2]; the exit status is the job's.
BACKGROUND_JOB = r"""
import fcntl, os, sys, termios
terminal = os.open(sys.argv[1], os.O_RDWR)
os.setsid()
fcntl.ioctl(terminal, termios.TIOCSCTTY, 0)
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    os.dup2(terminal, 0)
    os.execv(sys.argv[3], sys.argv[3:])
with open(sys.argv[2], "w") as out:
    out.write(str(pid))
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
"""


class RunLoop(SimTestCase):
    """How `run` meets its input, its output, its terminal and its limits."""

    def test_a_flood_of_commands_keeps_threads_and_memory_bounded(self):
        controller = self.start_controller(stdin=subprocess.PIPE)
        pid = controller.proc.pid
        # The device's monitor starts after the listening line; count from when it runs.
        server = controller.proxy()
        wait_until(lambda: server.getStatus()["status"] == GS_RELEASED, "a published status")
        threads0, vm0 = proc_status(pid)
        peak = [threads0, vm0]
        done = threading.Event()

        def sample():
            while not done.is_set():
                try:
                    threads, vm = proc_status(pid)
                except (OSError, KeyError):
                    return
                peak[0], peak[1] = max(peak[0], threads), max(peak[1], vm)
                time.sleep(0.005)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        try:
            controller.proc.stdin.write("grip\n" * 20000 + "status\n")
            controller.proc.stdin.flush()
            controller.wait_for_line(r"^status: ", timeout=PROCESS_DEADLINE)
        finally:
            done.set()
            sampler.join()
        # At most 16 command threads at once; a thread already joined may still be counted
        # by the kernel for a moment, so the count is only a loose bound. Address space is
        # the sharp one: each thread costs a stack (8 MB) and may get a malloc arena (64 MB)
        # that the next reuses, while 20,000 threads never joined keep their stacks: 160 GB.
        self.assertLessEqual(peak[0], threads0 + 32, controller.log()[-2000:])
        self.assertLess(peak[1] - vm0, 4 * 1024 * 1024, "VmSize grew by %d kB" % (peak[1] - vm0))
        controller.send("quit")
        self.assertEqual(controller.wait(), 0)
        self.assertEqual(len([l for l in controller.stderr if l.startswith("grip: result=")]),
                         20000)
        self.assertEqual(shm_left(), [])

    def test_a_command_that_cannot_get_a_thread_is_answered_and_the_controller_goes_on(self):
        if sanitized_build():
            self.skipTest("a sanitizer's runtime needs address space beyond any tight limit")
        import resource
        controller = self.start_controller("--vacuum-ms", "0", stdin=subprocess.PIPE)
        pid = controller.proc.pid
        _, vm = proc_status(pid)
        # Room for small allocations, none for another thread's stack. Only the soft limit,
        # which may be raised again without privileges.
        _, hard = resource.prlimit(pid, resource.RLIMIT_AS)
        resource.prlimit(pid, resource.RLIMIT_AS, ((vm + 4096) * 1024, hard))
        try:
            controller.send("grip block")
            controller.wait_for_line(r"^grip: error: cannot start a thread for 'grip block' "
                                     r"\(.+\); it was not run$", timeout=STATE_DEADLINE)
            controller.send("status")
            controller.wait_for_line(r"^status: released=1 ", timeout=STATE_DEADLINE)
        finally:
            if controller.proc.poll() is None:
                resource.prlimit(pid, resource.RLIMIT_AS, (hard, hard))
        controller.send("grip block")
        controller.wait_for_line(r"^grip: result=OK", timeout=STATE_DEADLINE)
        controller.send("quit")
        self.assertEqual(controller.wait(), 0, controller.log())
        self.assertEqual(shm_left(), [])

    def test_a_closed_standard_output_ends_every_writer(self):
        """run tears down and exits 141; inspect --watch dies by SIGPIPE as other tools do."""
        with tempfile.TemporaryFile("w+") as stderr:
            # Standard output unread, so that closing it here closes the pipe's only reader.
            run = subprocess.Popen([SIM, "run"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=stderr, text=True)
            try:
                log = lambda: (stderr.seek(0), stderr.read())[1]
                wait_until(lambda: "xmlrpc: listening" in log(), "the controller listening")
                self.check_closed_output_ends_inspect_watch()
                run.stdout.close()
                with contextlib.suppress(BrokenPipeError):  # it may have ended already
                    run.stdin.write("hwready\n")  # the plug-in writes a line on it
                    run.stdin.flush()
                self.assertEqual(run.wait(timeout=PROCESS_DEADLINE), 141, log())
            finally:
                if run.poll() is None:
                    run.kill()
                    run.wait()
            lines = log().splitlines()
        self.assertIn("run: standard output closed, shutting down", lines)
        self.assertIn("controller: onDestroy: OK", lines)
        self.assertEqual(shm_left(), [])

    def check_closed_output_ends_inspect_watch(self):
        watcher = subprocess.Popen([SIM, "inspect", "--watch", "20"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            watcher.stdout.readline()
            watcher.stdout.close()
            self.assertIn(watcher.wait(timeout=PROCESS_DEADLINE), (-signal.SIGPIPE, 141))
        finally:
            if watcher.poll() is None:
                watcher.kill()
                watcher.wait()

    def test_a_background_job_on_a_terminal_serves_without_reading_it(self):
        import pty
        leader, follower = pty.openpty()
        with tempfile.TemporaryDirectory() as folder:
            pid_file = os.path.join(folder, "pid")
            job = subprocess.Popen([sys.executable, "-c", BACKGROUND_JOB, os.ttyname(follower),
                                    pid_file, SIM, "run"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            os.close(follower)
            lines = queue.Queue()
            seen = []
            reader = threading.Thread(
                target=lambda: [lines.put(l.rstrip("\n")) for l in job.stderr], daemon=True)
            reader.start()
            pid = None
            try:
                pid = int(wait_until(lambda: os.path.exists(pid_file) and open(pid_file).read(),
                                     "the job's pid"))  # written after the fork: not empty
                deadline = time.monotonic() + LISTEN_DEADLINE
                while not [l for l in seen if l.startswith("run: ")]:
                    try:
                        seen.append(lines.get(timeout=max(0.01, deadline - time.monotonic())))
                    except queue.Empty:
                        self.fail("no line from run about its terminal; so far:\n"
                                  + "\n".join(seen))
                self.assertIn("run: standard input is the terminal of another job (started "
                              "with &?); not reading it, serving until SIGINT, SIGTERM or "
                              "SIGHUP as with --serve", seen)
                os.write(leader, b"quit\n")  # not read: the job goes on
                state = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[0]
                self.assertNotEqual(state, "T")
                os.kill(pid, signal.SIGTERM)
                self.assertEqual(job.wait(timeout=PROCESS_DEADLINE), 0)
            finally:
                if job.poll() is None:
                    if pid:
                        os.kill(pid, signal.SIGKILL)
                    job.kill()
                    job.wait()
                os.close(leader)
        reader.join(timeout=PROCESS_DEADLINE)
        while not lines.empty():
            seen.append(lines.get())
        self.assertIn("controller: onDestroy: OK", seen, "\n".join(seen))
        self.assertEqual(shm_left(), [])

    def test_a_held_demo_ended_by_a_signal_exits_128_plus_it_after_teardown(self):
        for sig, code in ((signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)):
            with self.subTest(signal=sig.name):
                demo = subprocess.Popen([SIM, "demo", "--hold"], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        text=True)
                try:
                    lines = []
                    for line in demo.stderr:
                        lines.append(line.rstrip("\n"))
                        if "the gripper stays up" in line:
                            break
                    demo.send_signal(sig)
                    rest = demo.communicate(timeout=PROCESS_DEADLINE)[1]
                finally:
                    if demo.poll() is None:
                        demo.kill()
                        demo.wait()
                log = "\n".join(lines) + "\n" + rest
                self.assertEqual(demo.returncode, code, log)
                self.assertIn("controller: onDestroy: OK", log)
                self.assertNotIn("[FAIL]", log)
                self.assertEqual(shm_left(), [])

    def test_invalid_utf8_in_an_argument_file_leaves_the_events_readable(self):
        with tempfile.NamedTemporaryFile("wb", suffix=".xml") as params:
            params.write(b'<args><arg type="int">\xff\xfe12\xc0\xaf</arg></args>')
            params.flush()
            controller = self.start_controller("--serve", "--activation-params", params.name)
            server = controller.proxy()
            server.sim.hardwareReady()  # applies the parameters once more: a second Error
            events = wait_until(lambda: [e for e in server.sim.getEvents()
                                         if e["kind"] == "Error"][1:] and server.sim.getEvents(),
                                "two Error events")
            errors = [e["message"] for e in events if e["kind"] == "Error"]
            self.assertTrue(all("\ufffd\ufffd12\ufffd\ufffd" in m for m in errors), errors)
            self.assertEqual(server.getStatus()["success"], 1)
            self.assertEqual(controller.stop(), 0)
        self.assertIn("run: --activation-params %s: bytes that are not UTF-8 replaced by U+FFFD"
                      % params.name, controller.stderr)

    def test_an_installed_program_looks_for_the_plugin_only_in_its_own_tree(self):
        # The plug-in's place relative to the program is the build's (the same once installed).
        found = glob.glob(os.path.join(os.path.dirname(SIM), "..", "lib", "**",
                                       "libtolvan_gripper.so"), recursive=True)
        self.assertEqual(len(found), 1, found)
        built_plugin = os.path.realpath(found[0])
        from_bin = os.path.relpath(built_plugin, os.path.realpath(os.path.dirname(SIM)))
        with tempfile.TemporaryDirectory() as folder:
            prefix = os.path.realpath(folder)
            os.mkdir(os.path.join(prefix, "bin"))
            program = os.path.join(prefix, "bin", "tolvan-sim")
            with open(SIM, "rb") as source, open(program, "wb") as copy:
                copy.write(source.read())
            os.chmod(program, 0o755)
            beside = os.path.join(prefix, "bin", "libtolvan_gripper.so")
            in_lib = os.path.join(prefix, "bin", from_bin)
            # The build's own libraries, found the way a system's are; not the plug-in.
            env = dict(os.environ, LD_LIBRARY_PATH=os.path.dirname(os.path.dirname(built_plugin)))
            for command in (["run", "--serve"], ["client", "status"], ["demo"]):
                with self.subTest(command=command, plugin="none"):
                    result = subprocess.run([program] + command, stdin=subprocess.DEVNULL,
                                            capture_output=True, text=True, env=env,
                                            timeout=PROCESS_DEADLINE)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn("no plug-in found (looked for %s, %s)" % (beside, in_lib),
                                  result.stderr)
                    self.assertIn("--plugin PATH", result.stderr)
                    self.assertNotIn(built_plugin, result.stderr)
                    self.assertEqual(shm_left(), [])
            os.makedirs(os.path.dirname(in_lib))
            with open(built_plugin, "rb") as source, open(in_lib, "wb") as copy:
                copy.write(source.read())
            for place in (in_lib, beside):
                if place == beside:
                    os.rename(in_lib, beside)
                with self.subTest(plugin=place):
                    result = subprocess.run([program, "run"], stdin=subprocess.DEVNULL,
                                            capture_output=True, text=True, env=env,
                                            timeout=PROCESS_DEADLINE)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    loaded = [l for l in result.stderr.splitlines()
                              if l.startswith("controller: loaded ")]
                    self.assertEqual(len(loaded), 1, result.stderr)
                    self.assertEqual(os.path.realpath(loaded[0][len("controller: loaded "):]),
                                     os.path.realpath(place))
                    # Nor the checkout's page: this tree has none.
                    self.assertIn("web: no page files found next to the program; / answers 404",
                                  result.stderr)
                    self.assertEqual(shm_left(), [])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    SIM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)

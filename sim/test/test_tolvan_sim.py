#!/usr/bin/env python3
"""End-to-end tests of tolvan-sim, driven through Python's own XML-RPC client.

Usage: test_tolvan_sim.py PATH_OF_TOLVAN_SIM [unittest arguments, e.g. a class name]

Every test starts its own processes, kills whatever is left of them in tearDown and removes
the four shared-memory names before and after, also when it fails.
"""
import http.client
import os
import queue
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xmlrpc.client

SIM = None
SHM_PREFIX = "vomu_tolvan_gripper.tgr"
SHM_NAMES = [SHM_PREFIX + s for s in (".load", ".status", ".action", ".request_increment")]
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
    return [n for n in SHM_NAMES if os.path.exists("/dev/shm/" + n)]


def remove_shm():
    for name in SHM_NAMES:
        try:
            os.unlink("/dev/shm/" + name)
        except FileNotFoundError:
            pass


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

    def __init__(self, args, stdin=subprocess.DEVNULL):
        self.proc = subprocess.Popen([SIM, "run"] + list(args), stdin=stdin,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     bufsize=1)
        self.lines = queue.Queue()
        self.stderr = []
        self.stdout = []
        threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr, True),
                         daemon=True).start()
        threading.Thread(target=self._read, args=(self.proc.stdout, self.stdout, False),
                         daemon=True).start()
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

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        return self.proc.wait(timeout=PROCESS_DEADLINE)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def log(self):
        return "\n".join(self.stderr)


class SimTestCase(unittest.TestCase):
    def setUp(self):
        remove_shm()
        self.controllers = []

    def tearDown(self):
        for controller in self.controllers:
            controller.kill()
        remove_shm()

    def start_controller(self, *args, stdin=subprocess.DEVNULL):
        controller = Controller(args, stdin=stdin)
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
            ("GET", "/no-such-page.html", 404, "text/plain", b"not found"),
            ("GET", "/app.js/", 404, "text/plain", b""),
            ("GET", "/../CMakeLists.txt", 404, "text/plain", b""),
            ("GET", "/%2e%2e/etc/passwd", 404, "text/plain", b""),
            ("GET", "/.hidden.js", 404, "text/plain", b""),
            ("GET", "/README", 404, "text/plain", b""),
            ("PUT", "/", 405, "text/plain", b""),
            ("DELETE", "/index.html", 405, "text/plain", b""),
            ("POST", "/", 405, "text/plain", b""),
            ("GET", "/RPC2", 405, "text/plain", b""),
            ("POST", "/RPC2", 400, "text/plain", b"text/xml"),  # not XML: refused unread
        ]
        for method, path, status, content_type, text in cases:
            with self.subTest(method=method, path=path):
                got_status, got_type, body = self.request(controller, method, path)
                self.assertEqual(got_status, status, body)
                self.assertTrue((got_type or "").startswith(content_type), got_type)
                self.assertIn(text, body)
        # Only XML reaches the methods: what another site's page could send through the
        # user's browser unasked (a form, text/plain, no type) is refused before parsing.
        call = b'<?xml version="1.0"?><methodCall><methodName>getStatus</methodName></methodCall>'
        for content_type, status in (("text/plain", 400), ("application/x-www-form-urlencoded", 400),
                                     (None, 400), ("text/xml; charset=utf-8", 200),
                                     ("application/xml", 200)):
            with self.subTest(content_type=content_type):
                headers = {"Content-Type": content_type} if content_type else {}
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
        expected = {"part_present": True, "input_present": True, "refuse_power": False,
                    "refuse_grip": False, "refuse_release": False}
        self.assertEqual(server.sim.getSimState(), expected)
        server.sim.setPartPresent(False)
        server.sim.setInputPresent(False)
        server.sim.failOutput("grip", True)
        expected.update(part_present=False, input_present=False, refuse_grip=True)
        self.assertEqual(server.sim.getSimState(), expected)
        server.sim.failOutput("grip", False)
        self.assertFalse(server.sim.getSimState()["refuse_grip"])


class TwoProcesses(SimTestCase):
    def test_client_grip_and_release_against_a_controller(self):
        server = self.start_controller("--serve").proxy()
        result = self.client("grip", "--blocking", "--payload", load_list(CARTON))
        self.assertIn("result=OK code=0", result.stderr)
        wait_until(lambda: load_struct_matches(server.sim.getPayload(), CARTON),
                   "the controller's payload variable to hold the client's payload")
        status = self.client("status")
        self.assertIn("released=0 gripped=1 no_part=0 error=0", status.stderr)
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

    def test_client_gives_up_on_records_of_a_dead_controller(self):
        controller = self.start_controller("--serve")
        controller.stop(signal.SIGKILL)
        self.assertEqual(shm_left(), SHM_NAMES)  # stale records, nobody serves them
        result = self.run_sim("client", "grip", "--blocking", "--timeout-ms", "500", timeout=30)
        self.assertEqual(result.returncode, 4, result.stderr)
        self.assertRegex(result.stderr, r"result=EXCEPTION code=-1 message=.*timed out")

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
            "quit": lambda c: (c.send("quit"), c.proc.wait(timeout=PROCESS_DEADLINE))[1],
            "end of input": lambda c: (c.proc.stdin.close(), c.proc.wait(timeout=PROCESS_DEADLINE))[1],
            "SIGINT": lambda c: c.stop(signal.SIGINT),
            "SIGTERM": lambda c: c.stop(signal.SIGTERM),
        }
        for way, stop in ways.items():
            with self.subTest(way=way):
                controller = self.start_controller(stdin=subprocess.PIPE)
                self.assertEqual(shm_left(), SHM_NAMES)
                self.assertEqual(stop(controller), 0, controller.log())
                self.assertEqual(shm_left(), [])
                self.assertIn("controller: onDestroy: OK", controller.stderr)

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
        self.assertEqual(controller.proc.wait(timeout=PROCESS_DEADLINE), 0)
        self.assertEqual(shm_left(), [])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    SIM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)

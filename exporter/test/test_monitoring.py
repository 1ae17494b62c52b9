#!/usr/bin/env python3
"""Simulated controllers, tolvan-exporter and a real Prometheus server.

Each controller runs in a mount namespace of its own with a private /dev/shm (the shared
records and the controller lock are machine-wide names, so two controllers cannot share
one). The fleet test runs three cells (one on IPv6) and one whose activation fails, the
exporter with a static list and a targets file, and Prometheus with the documented
configuration (the static job, the /probe job with its relabelling and the direct job),
and brings each alert on and off through the simulator's faults, a kill and a restart. The
rules are the documented ones with their durations shortened (`for`, ranges, the baseline
interval), so each alert is seen within seconds; promtool's tests check the durations.
The exporter's own behaviour (deadlines, reasons, refusals, reloads) is tested against
small fake controllers. Every port is picked by the system.

usage: test_monitoring.py TOLVAN_SIM TOLVAN_EXPORTER MONITORING_DIR [TEST ...]
Exit 77 (skipped) when prometheus, promtool or unshare is missing or not allowed.
"""

import base64
import functools
import http.server
import json
import os
import queue
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
import xmlrpc.client

import yaml

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim",
                                "test"))
import test_tolvan_sim as base  # noqa: E402  (the simulator suite's polling wait)

SIM, EXPORTER, MONITORING = sys.argv[1:4]
RULES = os.path.join(MONITORING, "tolvan_gripper_rules.yml")
PROMETHEUS_YML = os.path.join(MONITORING, "prometheus.yml")
DEADLINE = 60.0
VACUUM_MS = 80
# The worn cup's cell: each grip starts from a drained cup (see grip_cycle) and so builds
# up in this time, and one 10 ms reading period more or less on a loaded machine stays far
# inside the alert's 1.5x margin over the baseline.
CUP_VACUUM_MS = 200


# The other suite's polling wait, with this test's deadline.
wait_for = functools.partial(base.wait_until, timeout=DEADLINE)


def free_port(family=socket.AF_INET, host="127.0.0.1"):
    with socket.socket(family) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def http_get(url, headers=None, context=None):
    request = urllib.request.Request(url, headers=headers or {})
    with urllib.request.urlopen(request, timeout=10, context=context) as answer:
        return answer.read().decode()


def bcrypt(password):
    """A bcrypt hash through libcrypt (Python's crypt module), at bcrypt's lowest cost."""
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import crypt
    return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16))


def series(text):
    return [line for line in text.splitlines() if line and not line.startswith("#")]


class Process:
    """A child whose standard output and error lines are collected on threads."""

    def __init__(self, argv):
        self.argv = argv
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.output = []
        self.readers = []
        for stream in (self.proc.stdout, self.proc.stderr):
            reader = threading.Thread(target=self._read, args=(stream,), daemon=True)
            reader.start()
            self.readers.append(reader)

    def _read(self, stream):
        for line in stream:
            self.output.append(line.rstrip("\n"))
            self.lines.put(line.rstrip("\n"))

    def wait_for_line(self, pattern, timeout=DEADLINE):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.2)
            except queue.Empty:
                if self.proc.poll() is not None:
                    break
                continue
            match = re.search(pattern, line)
            if match:
                return match
        raise AssertionError("%s: no line matching %r; output:\n%s"
                             % (self.argv[0], pattern, "\n".join(self.output)))

    def count(self, pattern):
        return sum(1 for line in list(self.output) if re.search(pattern, line))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def finish(self, timeout=DEADLINE):
        """Waits for the process to end by itself and for its output."""
        self.proc.wait(timeout=timeout)
        for reader in self.readers:
            reader.join(timeout)
        return self.proc.returncode


def isolated_controller(bind="127.0.0.1", port=0, extra="", vacuum_ms=VACUUM_MS):
    """tolvan-sim run in its own mount namespace with a private /dev/shm."""
    script = ('mount -t tmpfs tmpfs /dev/shm && exec "$0" run --serve --xmlrpc-bind %s '
              '--xmlrpc-port %d --vacuum-ms %d %s' % (bind, port, vacuum_ms, extra))
    return Process(["unshare", "-m", "--propagation", "private", "sh", "-c", script, SIM])


def can_isolate():
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                            "mount -t tmpfs tmpfs /dev/shm"], capture_output=True)
    return probe.returncode == 0


def shortened_rules(text):
    """The documented rules with their durations cut to seconds."""
    text = re.sub(r"for: \d+m", "for: 2s", text)
    text = text.replace("interval: 4m", "interval: 1s")
    # Ranges and offsets of minutes (the 7-day baseline window stays).
    return re.sub(r"(\[|offset )\d+m", lambda m: m.group(1) + "8s", text)


def start_exporter(argv):
    exporter = Process([EXPORTER] + argv)
    url = exporter.wait_for_line(r"^(https?://127\.0\.0\.1:\d+)/[-\w]+$").group(1)
    return exporter, url


class Monitoring(unittest.TestCase):
    def setUp(self):
        self.processes = []
        self.folder = tempfile.mkdtemp(prefix="tolvan-monitoring-")

    def tearDown(self):
        for process in reversed(self.processes):
            process.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def start(self, process):
        self.processes.append(process)
        return process

    def query(self, expression):
        url = "http://127.0.0.1:%d/api/v1/query?%s" % (
            self.prometheus_port, urllib.parse.urlencode({"query": expression}))
        try:
            answer = json.loads(http_get(url))
        except OSError:
            return None
        if answer.get("status") != "success":
            return None
        return {json.dumps(r["metric"], sort_keys=True): float(r["value"][1])
                for r in answer["data"]["result"]}

    def value(self, expression):
        result = self.query(expression)
        if not result or len(result) != 1:
            return None
        return next(iter(result.values()))

    def firing(self, alert):
        """The (job, target) pairs the alert fires for."""
        result = self.query('ALERTS{alertname="%s",alertstate="firing"}' % alert) or {}
        return sorted((json.loads(k).get("job"), json.loads(k).get("target")) for k in result)

    def promtool_accepts(self, text, source):
        check = subprocess.run(["promtool", "check", "metrics"], input=text, text=True,
                               capture_output=True)
        self.assertEqual(check.returncode, 0, "%s:\n%s%s\n%s" % (source, check.stdout,
                                                                 check.stderr, text))

    def write(self, name, text):
        path = os.path.join(self.folder, name)
        with open(path, "w") as out:
            out.write(text)
        return path

    def start_prometheus(self, config):
        for attempt in range(5):
            self.prometheus_port = free_port()
            prometheus = self.start(Process([
                "prometheus", "--config.file=" + config,
                "--storage.tsdb.path=" + os.path.join(self.folder, "data-%d" % attempt),
                "--web.listen-address=127.0.0.1:%d" % self.prometheus_port]))
            try:
                prometheus.wait_for_line(r"Server is ready to receive web requests")
                return
            except AssertionError:
                if attempt == 4 or "address already in use" not in "\n".join(prometheus.output):
                    raise

    def grip_cycle(self, cell):
        """One grip and release, then a wait until the cup has drained: a grip that starts
        while vacuum is left from the last one builds up sooner, by as much as the pause
        between them, which a loaded machine stretches at random."""
        self.assertEqual(cell.setGripper(True), 1)
        wait_for(lambda: cell.getStatus()["status"] == 1, "gripped")
        self.assertEqual(cell.setGripper(False), 1)
        wait_for(lambda: cell.getStatus()["status"] == 3, "released")
        wait_for(lambda: cell.getGripStatistics()["input_volts"] < 0.1, "the cup drained")

    def test_fleet_through_exporter_and_prometheus(self):
        urls = {}
        for name, bind, extra in (("cell-a", "127.0.0.1", ""), ("cell-b", "127.0.0.1", ""),
                                  ("cell-c", "::1", ""),
                                  # Activation refused: the monitor never runs.
                                  ("cell-d", "127.0.0.1", "--generation 7")):
            vacuum_ms = CUP_VACUUM_MS if name == "cell-a" else VACUUM_MS
            controller = self.start(isolated_controller(bind, extra=extra, vacuum_ms=vacuum_ms))
            urls[name] = controller.wait_for_line(r"listening on (http://\S+/RPC2)").group(1)
            setattr(self, name.replace("-", "_") + "_process", controller)
        self.assertTrue(urls["cell-c"].startswith("http://[::1]:"), urls["cell-c"])
        hostport = {name: url[len("http://"):-len("/RPC2")] for name, url in urls.items()}
        cells = {name: xmlrpc.client.ServerProxy(url) for name, url in urls.items()}

        # The exporter: cell-a on the command line, the others from a targets file with
        # labels; the same file serves Prometheus's discovery for the /probe job.
        groups = [{"targets": [hostport[name]], "labels": {"target": name, "site": site}}
                  for name, site in (("cell-b", "hall-1"), ("cell-c", "hall-2"),
                                     ("cell-d", "hall-2"))]
        targets_file = self.write("cells.json", json.dumps(groups))
        # The exporter behind TLS and basic authentication.
        cert, key = os.path.join(self.folder, "cert.pem"), os.path.join(self.folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                        "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
        web_config = self.write("web-config.yml", yaml.safe_dump({
            "tls_server_config": {"cert_file": "cert.pem", "key_file": "key.pem"},
            "basic_auth_users": {"prometheus": bcrypt("scrape-secret")}}))
        tls = ssl.create_default_context(cafile=cert)
        login = {"Authorization": "Basic " + base64.b64encode(b"prometheus:scrape-secret")
                 .decode()}
        probe_file = self.write("probe-cells.json", json.dumps(
            [{"targets": [hostport["cell-a"]], "labels": {"target": "cell-a"}}] + groups))
        exporter, exporter_url = start_exporter(
            ["--web.listen-address", "127.0.0.1:0", "--timeout-ms", "1000",
             "--target=cell-a=" + urls["cell-a"], "--targets-file", targets_file,
             "--web.config.file", web_config])
        self.start(exporter)
        self.assertTrue(exporter_url.startswith("https://"), exporter_url)
        exporter_address = exporter_url[len("https://"):]
        with self.assertRaises(urllib.error.HTTPError) as refused:
            http_get(exporter_url + "/metrics", context=tls)
        self.assertEqual(refused.exception.code, 401)
        with self.assertRaises(urllib.error.HTTPError) as refused:
            http_get(exporter_url + "/metrics", {"Authorization": "Basic " + base64.b64encode(
                b"prometheus:wrong").decode()}, context=tls)
        self.assertEqual(refused.exception.code, 401)

        # Every kind of metrics page passes promtool's checks.
        for name in ("cell-a", "cell-c"):
            self.promtool_accepts(http_get(urls[name][: -len("RPC2")] + "metrics"), name)
        self.promtool_accepts(http_get(exporter_url + "/metrics", login, tls), "exporter")
        probe = http_get(exporter_url + "/probe?target=" + urllib.parse.quote(hostport["cell-c"]),
                         login, tls)
        self.promtool_accepts(probe, "probe")
        self.assertIn("tolvan_gripper_probe_success 1", series(probe))

        # The documented configuration, pointed at these processes and made fast.
        with open(PROMETHEUS_YML) as documented:
            config = yaml.safe_load(documented)
        config["global"] = {"scrape_interval": "1s", "evaluation_interval": "1s"}
        with open(RULES) as rules:
            config["rule_files"] = [self.write("rules.yml", shortened_rules(rules.read()))]
        jobs = {job["job_name"]: job for job in config["scrape_configs"]}
        for job in jobs.values():
            job["scrape_timeout"] = "900ms"
        jobs["tolvan-exporter"]["static_configs"] = [{"targets": [exporter_address]}]
        for name in ("tolvan-exporter", "tolvan-probe"):
            jobs[name].update({"scheme": "https", "tls_config": {"ca_file": cert},
                               "basic_auth": {"username": "prometheus",
                                              "password": "scrape-secret"}})
        jobs["tolvan-probe"]["file_sd_configs"] = [{"files": [probe_file]}]
        jobs["tolvan-probe"]["relabel_configs"][-1]["replacement"] = exporter_address
        jobs["tolvan-controller"]["static_configs"] = [
            {"targets": [hostport["cell-b"]], "labels": {"target": "cell-b"}}]
        self.start_prometheus(self.write("prometheus.yml", yaml.safe_dump(config)))

        every_cell = ["cell-a", "cell-b", "cell-c", "cell-d"]
        wait_for(lambda: sorted(json.loads(k)["target"] for k in
                                (self.query('tolvan_gripper_up{job="tolvan-probe"} == 1')
                                 or {})) == every_cell, "every cell up through /probe")
        wait_for(lambda: len(self.query('tolvan_gripper_up{job="tolvan-exporter"} == 1')
                             or {}) == 4, "every cell up through the static list")
        # The IPv6 cell, with the targets file's labels; per-cell up and probe results.
        self.assertEqual(self.value('tolvan_gripper_up{job="tolvan-exporter",target="cell-c",'
                                    'site="hall-2"}'), 1.0)
        self.assertEqual(self.value('up{job="tolvan-probe",target="cell-c"}'), 1.0)
        self.assertEqual(self.value('tolvan_gripper_probe_success{target="cell-c",'
                                    'instance="%s"}' % hostport["cell-c"]), 1.0)
        self.assertEqual(self.value('tolvan_gripper_build_info{job="tolvan-exporter"}'), 1.0)
        self.assertEqual(self.value('tolvan_gripper_status{job="tolvan-probe",target="cell-c",'
                                    'state="released"}'), 1.0)

        # A cup that wears on cell-a: a few sound grips make the baseline, then each grip
        # rises slower until the alert fires; a new cup clears it.
        for _ in range(4):
            self.grip_cycle(cells["cell-a"])
        wait_for(lambda: self.value('tolvan_gripper:build_up_baseline_seconds{'
                                    'job="tolvan-exporter",target="cell-a"}'),
                 "cell-a's baseline")
        self.assertTrue(cells["cell-a"].sim.setWear(1.5))
        for _ in range(6):
            self.grip_cycle(cells["cell-a"])
        wait_for(lambda: ("tolvan-probe", "cell-a") in self.firing("TolvanGripperCupWorn"),
                 "the cup-worn alert")
        self.assertNotIn("cell-b", [t for _, t in self.firing("TolvanGripperCupWorn")])
        self.assertTrue(cells["cell-a"].sim.setWear(0.0))

        # The cell works on with its new cup until the 15-minute window (8 s here) holds
        # only the new cup's grips and Prometheus has scraped and evaluated them.
        def cleared_while_gripping():
            if self.firing("TolvanGripperCupWorn") == []:
                return True
            self.grip_cycle(cells["cell-a"])
            return False
        base.wait_until(cleared_while_gripping, "the cup-worn alert clear", timeout=3 * DEADLINE)

        # cell-b loses a part: PartLost in each of the three jobs, then clear.
        self.assertEqual(cells["cell-b"].setGripper(True), 1)
        wait_for(lambda: cells["cell-b"].getStatus()["status"] == 1, "cell-b gripped")
        self.assertTrue(cells["cell-b"].sim.slipPart())
        three_jobs = [("tolvan-controller", "cell-b"), ("tolvan-exporter", "cell-b"),
                      ("tolvan-probe", "cell-b")]
        wait_for(lambda: self.firing("TolvanGripperPartLost") == three_jobs, "part lost")
        wait_for(lambda: self.firing("TolvanGripperPartLost") == [], "part lost clear")
        self.assertEqual(cells["cell-b"].setGripper(False), 1)

        # cell-c (IPv6) leaks so badly no grip holds: grips without vacuum.
        self.assertTrue(cells["cell-c"].sim.setLeak(0.6))
        self.assertEqual(cells["cell-c"].setGripper(True), 1)
        wait_for(lambda: [t for _, t in self.firing("TolvanGripperNoVacuum")] ==
                 ["cell-c", "cell-c"], "no vacuum on cell-c")
        self.assertEqual(cells["cell-c"].setGripper(False), 1)
        self.assertTrue(cells["cell-c"].sim.setLeak(0.0))
        wait_for(lambda: self.firing("TolvanGripperNoVacuum") == [], "no vacuum clear")

        # cell-a's input record goes: its status cannot be read (the cell still answers).
        self.assertTrue(cells["cell-a"].sim.setInputPresent(False))
        wait_for(lambda: [t for _, t in self.firing("TolvanGripperStatusUnreadable")] ==
                 ["cell-a", "cell-a"], "status unreadable on cell-a")
        self.assertEqual(self.value('tolvan_gripper_up{job="tolvan-exporter",target="cell-a"}'),
                         1.0)
        self.assertTrue(cells["cell-a"].sim.setInputPresent(True))
        wait_for(lambda: self.firing("TolvanGripperStatusUnreadable") == [],
                 "status unreadable clear")

        # cell-d's activation was refused: its monitor never ran.
        wait_for(lambda: self.firing("TolvanGripperMonitorStopped") ==
                 [("tolvan-exporter", "cell-d"), ("tolvan-probe", "cell-d")], "monitor stopped")

        # cell-b's controller is killed: down in every job, with its reason, and no value of
        # it is shown as fresh.
        self.cell_b_process.proc.kill()
        self.cell_b_process.proc.wait()
        wait_for(lambda: self.firing("TolvanGripperCellDown") ==
                 [("tolvan-exporter", "cell-b"), ("tolvan-probe", "cell-b")], "cell-b down")
        wait_for(lambda: self.firing("TolvanGripperControllerDown") ==
                 [("tolvan-controller", "cell-b")], "cell-b's /metrics down")
        self.assertEqual(self.query('tolvan_gripper_grips_total{target="cell-b"}'), {})
        self.assertEqual(self.query('tolvan_gripper_input_volts{target="cell-b"}'), {})
        self.assertEqual(self.value('tolvan_gripper_down{job="tolvan-exporter",target="cell-b",'
                                    'reason="connect"}'), 1.0)
        self.assertEqual(self.value('tolvan_gripper_probe_success{target="cell-b"}'), 0.0)
        # Logged once, though both the static list and the probe poll it each second.
        self.assertEqual(exporter.count(re.escape(urls["cell-b"]) + r"\)? down: connect"), 1,
                         exporter.output)
        self.assertEqual(self.value('tolvan_gripper_up{job="tolvan-exporter",target="cell-a"}'),
                         1.0)

        # Restarted on its port, it is watched again and every alert clears.
        port_b = int(hostport["cell-b"].rsplit(":", 1)[1])
        self.start(isolated_controller(port=port_b)).wait_for_line(r"listening on")
        wait_for(lambda: self.firing("TolvanGripperCellDown") == [] and
                 self.firing("TolvanGripperControllerDown") == [], "cell-b back")
        self.assertEqual(self.value('tolvan_gripper_grips_total{job="tolvan-probe",'
                                    'target="cell-b"}'), 0.0)
        exporter.wait_for_line(re.escape(urls["cell-b"]) + r"\)? answers again")
        # A grip held until its vacuum settled, so that the hold level's panel has series.
        self.assertEqual(cells["cell-a"].setGripper(True), 1)
        wait_for(lambda: cells["cell-a"].getGripStatistics()["hold_volts_last"] > 0,
                 "cell-a's hold level")
        self.assertEqual(cells["cell-a"].setGripper(False), 1)
        self.check_dashboard()

    def check_dashboard(self):
        """The Grafana dashboard: what its import needs, and a query that returns series
        for each panel (cell-d's stopped monitor keeps one alert firing)."""
        with open(os.path.join(MONITORING, "grafana-dashboard.json")) as text:
            dashboard = json.load(text)
        for field in ("title", "uid", "schemaVersion", "panels"):
            self.assertIn(field, dashboard)
        inputs = {"${%s}" % item["name"] for item in dashboard["__inputs"]
                  if item["pluginId"] == "prometheus"}
        self.assertEqual(len({panel["id"] for panel in dashboard["panels"]}),
                         len(dashboard["panels"]))
        for panel in dashboard["panels"]:
            self.assertEqual(set(panel["gridPos"]), {"x", "y", "w", "h"}, panel["title"])
            self.assertIn(panel["datasource"]["uid"], inputs, panel["title"])
            self.assertTrue(panel["targets"], panel["title"])
            for target in panel["targets"]:
                self.assertIn(target["datasource"]["uid"], inputs, panel["title"])
                self.assertTrue(target["refId"], panel["title"])
                wait_for(lambda: self.query(target["expr"]),
                         "series for %r: %s" % (panel["title"], target["expr"]))


def fake_controller(answers, family=socket.AF_INET, host="127.0.0.1"):
    """An XML-RPC server on a thread: answers[method] is (delay in s or None for never,
    result). Records each request's Host header. Returns (server, url)."""
    hosts = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            hosts.append(self.headers["Host"])
            body = self.rfile.read(int(self.headers["Content-Length"]))
            _, method = xmlrpc.client.loads(body)
            # A method it does not serve gets a fault, as from a plug-in without it.
            delay, result = answers.get(method, (0, xmlrpc.client.Fault(-506, method)))
            if delay is None:
                time.sleep(30)
                return
            time.sleep(delay)
            if isinstance(result, bytes):
                payload = result
            elif isinstance(result, xmlrpc.client.Fault):
                payload = xmlrpc.client.dumps(result, methodresponse=True).encode()
            else:
                payload = xmlrpc.client.dumps((result,), methodresponse=True).encode()
            try:
                self.send_response(200)
                self.send_header("Content-Type", "text/xml")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)
            except OSError:
                pass  # the exporter gave up waiting: what the test asks for

        def log_message(self, *args):
            pass

    class Server(http.server.ThreadingHTTPServer):
        address_family = family
        daemon_threads = True
        block_on_close = False

    server = Server((host, 0), Handler)
    server.hosts = hosts
    threading.Thread(target=server.serve_forever, daemon=True).start()
    shown = "[%s]" % host if family == socket.AF_INET6 else host
    return server, "http://%s:%d/RPC2" % (shown, server.server_address[1])


STATUS = {"success": 1, "status": 3, "activated": 1, "mounted": 1}
STATISTICS = {"success": 1, "grips": 3, "releases": 3, "parts_lost": 0,
              "grips_without_vacuum": 0, "build_up_ms_last": 50.0, "build_up_ms_p50": 50.0,
              "build_up_ms_p95": 55.0, "release_ms_last": 40.0, "input_volts": 0.5}


class ExporterAlone(unittest.TestCase):
    def exporter(self, argv):
        exporter, url = start_exporter(["--port", "0"] + argv)
        self.addCleanup(exporter.stop)
        return exporter, url

    def fake(self, answers, **kwargs):
        server, url = fake_controller(answers, **kwargs)
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return server, url

    def test_a_silent_or_absent_controller_is_down_with_its_reason_logged_once(self):
        # One listener that accepts and never answers, one port where nobody listens.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        self.addCleanup(silent.close)
        absent = free_port()
        exporter, url = self.exporter([
            "--timeout-ms", "500",
            "--target=silent=http://127.0.0.1:%d/RPC2" % silent.getsockname()[1],
            "--target=http://127.0.0.1:%d/RPC2" % absent])
        for _ in range(3):
            lines = [line for line in series(http_get(url + "/metrics"))
                     if line.startswith("tolvan_gripper_")]
        self.assertEqual(lines, [
            'tolvan_gripper_up{target="silent"} 0',
            'tolvan_gripper_up{target="127.0.0.1:%d"} 0' % absent,
            'tolvan_gripper_down{target="silent",reason="timeout"} 1',
            'tolvan_gripper_down{target="127.0.0.1:%d",reason="connect"} 1' % absent,
            'tolvan_gripper_build_info{version="%s"} 1' % self.version()])
        # Three scrapes, one line per cell: the reason did not change.
        self.assertEqual(exporter.count(r"silent .*down: timeout"), 1, exporter.output)
        self.assertEqual(exporter.count(r"down: connect"), 1, exporter.output)
        text = http_get(url + "/metrics")
        self.assertIn('tolvan_exporter_poll_errors_total{reason="timeout"} 4', text)
        self.assertIn('tolvan_exporter_scrapes_total{endpoint="metrics"} 4', text)

    def version(self):
        return subprocess.run([EXPORTER, "--version"], capture_output=True,
                              text=True).stdout.split()[1]

    def test_the_whole_poll_of_a_cell_is_bounded_and_the_others_are_served(self):
        # One cell answers getStatus after 1.9 s; one answers getStatus at once and never
        # getGripStatistics; one answers both at once. Prometheus waits 2 s.
        _, slow = self.fake({"getStatus": (1.9, STATUS), "getGripStatistics": (0, STATISTICS)})
        _, half = self.fake({"getStatus": (0, STATUS), "getGripStatistics": (None, None)})
        _, sound = self.fake({"getStatus": (0, STATUS), "getGripStatistics": (0, STATISTICS)})
        _, url = self.exporter(["--timeout-ms", "10000", "--target=slow=" + slow,
                                "--target=half=" + half, "--target=sound=" + sound])
        text = http_get(url + "/metrics", {"X-Prometheus-Scrape-Timeout-Seconds": "2"})
        lines = series(text)
        for name in ("slow", "half"):
            self.assertIn('tolvan_gripper_up{target="%s"} 0' % name, lines)
            self.assertIn('tolvan_gripper_down{target="%s",reason="timeout"} 1' % name, lines)
            self.assertFalse([line for line in lines if 'target="%s"' % name in line and
                              "grips_total" in line], text)
        self.assertIn('tolvan_gripper_up{target="sound"} 1', lines)
        self.assertIn('tolvan_gripper_grips_total{target="sound"} 3', lines)
        # The same through /probe.
        probe = series(http_get(url + "/probe?target=" + urllib.parse.quote(half),
                                {"X-Prometheus-Scrape-Timeout-Seconds": "1"}))
        self.assertIn("tolvan_gripper_probe_success 0", probe)
        self.assertIn('tolvan_gripper_down{reason="timeout"} 1', probe)

    def test_stuck_parts_hold_level_and_incidents_and_a_plugin_without_them(self):
        figures = dict(STATISTICS, releases_without_drop=1, hold_volts_last=22.5,
                       hold_volts_p50=23.0)
        incidents = {"success": 1, "found": 4, "dropped": 0, "incidents": []}
        _, full = self.fake({"getStatus": (0, STATUS), "getGripStatistics": (0, figures),
                             "getIncidents": (0, incidents)})
        # An older plug-in: no getIncidents (a fault) and no hold level yet.
        _, older = self.fake({"getStatus": (0, STATUS), "getGripStatistics": (0, STATISTICS)})
        _, url = self.exporter(["--target=full=" + full, "--target=older=" + older])
        text = http_get(url + "/metrics")
        lines = series(text)
        for line in ('tolvan_gripper_releases_without_drop_total{target="full"} 1',
                     'tolvan_gripper_hold_volts{target="full"} 22.5',
                     'tolvan_gripper_hold_volts_median{target="full"} 23',
                     'tolvan_gripper_incidents_total{target="full"} 4',
                     'tolvan_gripper_up{target="older"} 1'):
            self.assertIn(line, lines, text)
        self.assertIn("# TYPE tolvan_gripper_incidents_total counter", text)
        self.assertIn("# TYPE tolvan_gripper_hold_volts gauge", text)
        self.assertFalse([line for line in lines if 'target="older"' in line and
                          ("incidents" in line or "hold_volts" in line)], text)

    def test_impossible_values_and_ipv6_hosts(self):
        # Python's client writes no <i8>: the answer is written out.
        negative = xmlrpc.client.dumps((dict(STATISTICS, grips=0),), methodresponse=True)
        negative = negative.replace("<int>0</int>", "<i8>-9223372036854775808</i8>", 1).encode()
        self.assertIn(b"<name>grips</name>\n<value><i8>", negative)
        absurd = dict(STATISTICS, build_up_ms_p95=1e308)
        _, url_negative = self.fake({"getStatus": (0, STATUS),
                                     "getGripStatistics": (0, negative)})
        _, url_absurd = self.fake({"getStatus": (0, STATUS), "getGripStatistics": (0, absurd)})
        six, url_six = self.fake({"getStatus": (0, STATUS),
                                  "getGripStatistics": (0, STATISTICS)},
                                 family=socket.AF_INET6, host="::1")
        exporter, url = self.exporter(["--target=negative=" + url_negative,
                                       "--target=absurd=" + url_absurd,
                                       "--target=six=" + url_six])
        lines = series(http_get(url + "/metrics"))
        for name in ("negative", "absurd"):
            self.assertIn('tolvan_gripper_down{target="%s",reason="impossible_value"} 1' % name,
                          lines)
        self.assertIn('tolvan_gripper_up{target="six"} 1', lines)
        port = url_six.rsplit(":", 1)[1].split("/")[0]
        self.assertEqual(set(six.hosts), {"[::1]:%s" % port})
        exporter.wait_for_line(r"negative .*impossible_value: getGripStatistics answered grips "
                               r"= -9223372036854775808")

    def test_refusals_and_endpoints(self):
        # Two targets of one name: refused at start, naming it.
        twice = Process([EXPORTER, "--port", "0", "--target=cell-1=http://127.0.0.1:1/RPC2",
                         "--target=cell-1=http://127.0.0.1:2/RPC2"])
        self.assertEqual(twice.finish(), 2)
        self.assertIn("'cell-1'", "\n".join(twice.output))
        _, sound = self.fake({"getStatus": (0, STATUS), "getGripStatistics": (0, STATISTICS)})
        _, url = self.exporter(["--web.telemetry-path", "/gripper-metrics",
                                "--target=sound=" + sound])
        self.assertIn('href="/gripper-metrics"', http_get(url + "/"))
        self.assertIn('tolvan_gripper_up{target="sound"} 1',
                      series(http_get(url + "/gripper-metrics")))
        for path, status in (("/RPC2", 404), ("/metrics", 404), ("/probe", 400),
                             ("/probe?target=ftp://x", 400)):
            with self.assertRaises(urllib.error.HTTPError) as refused:
                http_get(url + path)
            self.assertEqual(refused.exception.code, status, path)
        request = urllib.request.Request(url + "/gripper-metrics", data=b"<x/>", method="POST")
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(request, timeout=10)
        self.assertEqual(refused.exception.code, 405)

    def test_sighup_reads_the_targets_file_again_and_keeps_the_list_on_a_bad_one(self):
        _, sound = self.fake({"getStatus": (0, STATUS), "getGripStatistics": (0, STATISTICS)})
        folder = tempfile.mkdtemp(prefix="tolvan-targets-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "cells.json")

        def write(groups):
            with open(path + ".new", "w") as out:
                out.write(groups if isinstance(groups, str) else json.dumps(groups))
            os.replace(path + ".new", path)

        write([{"targets": ["cell-1=" + sound], "labels": {"site": "hall-1"}}])
        exporter, url = self.exporter(["--targets-file", path])
        self.assertIn('tolvan_gripper_up{target="cell-1",site="hall-1"} 1',
                      series(http_get(url + "/metrics")))
        for bad in ('[{"targets": ["cell-1=' + sound + '"]', json.dumps(
                [{"targets": ["cell-1=" + sound, "cell-1=" + sound]}])):
            write(bad)
            exporter.proc.send_signal(signal.SIGHUP)
            exporter.wait_for_line(r"targets file not taken, the list stays as it was")
            text = http_get(url + "/metrics")
            self.assertIn('tolvan_gripper_up{target="cell-1",site="hall-1"} 1', series(text))
            self.assertIn("tolvan_exporter_targets_last_reload_successful 0", series(text))
        write([{"targets": ["cell-1=" + sound], "labels": {"site": "hall-2"}},
               {"targets": ["cell-2=" + sound]}])
        exporter.proc.send_signal(signal.SIGHUP)
        exporter.wait_for_line(r"targets file read again: 2 target\(s\)")
        lines = series(http_get(url + "/metrics"))
        self.assertIn('tolvan_gripper_up{target="cell-1",site="hall-2"} 1', lines)
        self.assertIn('tolvan_gripper_up{target="cell-2"} 1', lines)
        self.assertIn("tolvan_exporter_targets_last_reload_successful 1", lines)
        self.assertIsNone(exporter.proc.poll())


if __name__ == "__main__":
    missing = [tool for tool in ("prometheus", "promtool", "unshare") if not shutil.which(tool)]
    if missing:
        print("skipped: missing %s (bash scripts/deps.sh test)" % ", ".join(missing))
        sys.exit(77)
    if not can_isolate():
        print("skipped: cannot give each controller its own /dev/shm (unshare -m needs root)")
        sys.exit(77)
    # Further arguments pick tests by name.
    result = unittest.main(argv=sys.argv[:1] + sys.argv[4:], exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)

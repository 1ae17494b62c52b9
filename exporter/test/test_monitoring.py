#!/usr/bin/env python3
"""Two simulated controllers, one tolvan-exporter and a real Prometheus server.

Each controller runs in a mount namespace of its own with a private /dev/shm (the shared
records and the controller lock are machine-wide names, so two controllers cannot share
one). The test grips on one cell, lets a part slip on the other, and reads the series back
through Prometheus's HTTP query API; promtool checks both kinds of /metrics output, and the
alert rules see the lost part. Every port is picked by the system.

usage: test_monitoring.py TOLVAN_SIM TOLVAN_EXPORTER RULES_FILE
Exit 77 (skipped) when prometheus, promtool or unshare is missing or not allowed.
"""

import functools
import json
import os
import queue
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request
import xmlrpc.client

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim",
                                "test"))
import test_tolvan_sim as base  # noqa: E402  (the simulator suite's polling wait)

SIM, EXPORTER, RULES = sys.argv[1:4]
DEADLINE = 60.0
VACUUM_MS = 80


# The other suite's polling wait, with this test's deadline.
wait_for = functools.partial(base.wait_until, timeout=DEADLINE)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(url):
    with urllib.request.urlopen(url, timeout=10) as answer:
        return answer.read().decode()


class Process:
    """A child whose standard output and error lines are collected on threads."""

    def __init__(self, argv):
        self.argv = argv
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.output = []
        for stream in (self.proc.stdout, self.proc.stderr):
            threading.Thread(target=self._read, args=(stream,), daemon=True).start()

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

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def isolated_controller():
    """tolvan-sim run in its own mount namespace with a private /dev/shm."""
    script = ('mount -t tmpfs tmpfs /dev/shm && exec "$0" run --serve --xmlrpc-port 0 '
              '--vacuum-ms %d' % VACUUM_MS)
    return Process(["unshare", "-m", "--propagation", "private", "sh", "-c", script, SIM])


def can_isolate():
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                            "mount -t tmpfs tmpfs /dev/shm"], capture_output=True)
    return probe.returncode == 0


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

    def promtool_accepts(self, text, source):
        check = subprocess.run(["promtool", "check", "metrics"], input=text, text=True,
                               capture_output=True)
        self.assertEqual(check.returncode, 0, "%s:\n%s%s\n%s" % (source, check.stdout,
                                                                 check.stderr, text))

    def test_two_cells_through_exporter_and_prometheus(self):
        cells = {}
        for name in ("cell-a", "cell-b"):
            controller = self.start(isolated_controller())
            url = controller.wait_for_line(r"listening on (http://127\.0\.0\.1:\d+/RPC2)").group(1)
            cells[name] = (url, xmlrpc.client.ServerProxy(url))

        exporter = self.start(Process([EXPORTER, "--port", "0", "--timeout-ms", "1000"] +
                                      ["--target=%s=%s" % (n, cells[n][0]) for n in cells]))
        metrics_url = exporter.wait_for_line(r"^(http://127\.0\.0\.1:\d+/metrics)$").group(1)
        exporter_address = metrics_url.split("/")[2]

        # Both endpoints' output passes promtool's checks.
        for name, (url, _) in cells.items():
            self.promtool_accepts(http_get(url[: -len("RPC2")] + "metrics"), name)
        self.promtool_accepts(http_get(metrics_url), "exporter")

        config = os.path.join(self.folder, "prometheus.yml")
        with open(config, "w") as out:
            out.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                      "rule_files:\n  - %s\n"
                      "scrape_configs:\n  - job_name: tolvan-exporter\n"
                      "    scrape_timeout: 900ms\n"
                      "    static_configs:\n      - targets: ['%s']\n"
                      % (os.path.abspath(RULES), exporter_address))
        for attempt in range(5):
            self.prometheus_port = free_port()
            prometheus = self.start(Process([
                "prometheus", "--config.file=" + config,
                "--storage.tsdb.path=" + os.path.join(self.folder, "data-%d" % attempt),
                "--web.listen-address=127.0.0.1:%d" % self.prometheus_port]))
            try:
                prometheus.wait_for_line(r"Server is ready to receive web requests")
                break
            except AssertionError:
                if attempt == 4 or "address already in use" not in "\n".join(prometheus.output):
                    raise
        wait_for(lambda: self.value('tolvan_gripper_up{target="cell-b"}') == 1.0,
                 "both cells up in Prometheus")
        self.assertEqual(self.value('tolvan_gripper_up{target="cell-a"}'), 1.0)

        # A grip on cell-a; on cell-b a grip whose part then slips off.
        cell_a, cell_b = cells["cell-a"][1], cells["cell-b"][1]
        self.assertEqual(cell_a.setGripper(True), 1)
        self.assertEqual(cell_b.setGripper(True), 1)
        wait_for(lambda: cell_b.getStatus()["status"] == 1, "cell-b gripped")
        self.assertTrue(cell_b.sim.slipPart())

        wait_for(lambda: self.value('tolvan_gripper_grips_total{target="cell-a"}') == 1.0,
                 "the grip on cell-a in Prometheus")
        wait_for(lambda: self.value('tolvan_gripper_parts_lost_total{target="cell-b"}') == 1.0,
                 "the lost part on cell-b in Prometheus")
        self.assertEqual(self.value('tolvan_gripper_parts_lost_total{target="cell-a"}'), 0.0)
        self.assertEqual(self.value('tolvan_gripper_status{target="cell-a"}'), 1.0)
        # The build-up the controller measured, within a generous bound of the model's:
        # never earlier than the vacuum time.
        measured = cell_a.getGripStatistics()["build_up_ms_last"]
        self.assertGreaterEqual(measured, VACUUM_MS * 0.999)
        self.assertAlmostEqual(
            self.value('tolvan_gripper_build_up_seconds{target="cell-a",quantile="0.5"}'),
            measured / 1000.0, places=9)
        wait_for(lambda: self.query('ALERTS{alertname="TolvanGripperPartLost",'
                                    'alertstate="firing"}'),
                 "the part-lost alert")
        firing = self.query('ALERTS{alertname="TolvanGripperPartLost",alertstate="firing"}')
        self.assertEqual([json.loads(k)["target"] for k in firing], ["cell-b"])

        # cell-b's controller goes away: up 0, and its other series are gone, not stale.
        self.processes[1].stop()
        wait_for(lambda: self.value('tolvan_gripper_up{target="cell-b"}') == 0.0,
                 "cell-b down in Prometheus")
        wait_for(lambda: self.query('tolvan_gripper_parts_lost_total{target="cell-b"}') == {},
                 "cell-b's counters gone")
        self.assertEqual(self.value('tolvan_gripper_up{target="cell-a"}'), 1.0)


class ExporterAlone(unittest.TestCase):
    def test_a_silent_or_absent_controller_is_up_zero(self):
        # One listener that accepts and never answers, one port where nobody listens.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        self.addCleanup(silent.close)
        absent = free_port()
        exporter = Process([EXPORTER, "--port", "0", "--timeout-ms", "500",
                            "--target=silent=http://127.0.0.1:%d/RPC2" % silent.getsockname()[1],
                            "--target=http://127.0.0.1:%d/RPC2" % absent])
        self.addCleanup(exporter.stop)
        metrics_url = exporter.wait_for_line(r"^(http://127\.0\.0\.1:\d+/metrics)$").group(1)
        text = http_get(metrics_url)
        series = [line for line in text.splitlines() if not line.startswith("#")]
        self.assertEqual(series, ['tolvan_gripper_up{target="silent"} 0',
                                  'tolvan_gripper_up{target="127.0.0.1:%d"} 0' % absent])


if __name__ == "__main__":
    missing = [tool for tool in ("prometheus", "promtool", "unshare") if not shutil.which(tool)]
    if missing:
        print("skipped: missing %s (bash scripts/deps.sh test)" % ", ".join(missing))
        sys.exit(77)
    if not can_isolate():
        print("skipped: cannot give each controller its own /dev/shm (unshare -m needs root)")
        sys.exit(77)
    result = unittest.main(argv=sys.argv[:1], exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)

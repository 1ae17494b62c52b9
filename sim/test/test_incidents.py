#!/usr/bin/env python3
"""The plug-in's incidents end to end: real controllers (tolvan-sim run) in which the
simulator causes each kind of incident, the remote methods over XML-RPC, the command line
that lists and writes them out, /metrics, and the replay of a written incident in a fresh
controller.

Usage: test_incidents.py PATH_OF_TOLVAN_SIM [unittest arguments, e.g. a class name]

Builds on test_tolvan_sim.py's controller harness: every test holds the controller lock
while it removes the shared records, before and after, also when it fails.
"""
import csv
import io
import json
import os
import re
import sys
import tempfile
import time
import unittest
import urllib.request
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_tolvan_sim as base  # noqa: E402

ROW_KEYS = ["t_ms", "readings", "volts", "status", "grip", "release", "action", "request"]
# What the plug-in keeps of an incident: from 2 s before its reading to 1 s after.
BEFORE_MS, AFTER_MS = 2000.0, 1000.0
# Status numbers in the rows, as the plug-in stores them.
RELEASED, GRIPPED = 1, 3
GRIP, RELEASE, NONE = 0, 1, 2
DEADLINE = 30.0


def metrics(controller):
    with urllib.request.urlopen(controller.url[: -len("RPC2")] + "metrics", timeout=10) as r:
        return r.read().decode()


def series(text, name):
    """The value of an unlabelled series, or None when it is absent."""
    match = re.search(r"^%s (\S+)$" % re.escape(name), text, re.M)
    return float(match.group(1)) if match else None


def longest_gap(rows):
    """The longest time between two readings from the grip taken to the first reading above
    12 V (a row of N readings spreads its time over them)."""
    start = next(i for i, row in enumerate(rows) if row["action"] == GRIP)
    end = next(i for i in range(start, len(rows)) if rows[i]["status"] == GRIPPED)
    return max((rows[i + 1]["t_ms"] - rows[i]["t_ms"]) / rows[i]["readings"]
               for i in range(start, end))


class IncidentTestCase(base.SimTestCase):
    def controller(self, *args):
        controller = self.start_controller("--serve", "--xmlrpc-port", "0", *args)
        controller.started = time.monotonic()
        return controller, controller.proxy()

    def settle_history(self, controller):
        """The ring must hold more than BEFORE_MS when an incident comes, so its trace can
        start 2 s before it: waits until the controller has run that long."""
        left = controller.started + BEFORE_MS / 1000.0 + 0.3 - time.monotonic()
        if left > 0:
            time.sleep(left)  # a span of history, not a wait for a condition

    def one_incident(self, server):
        answer = base.wait_until(lambda: (lambda a: a if a["incidents"] else None)(
            server.getIncidents()), "an incident kept", timeout=DEADLINE)
        self.assertEqual(len(answer["incidents"]), 1, answer)
        return answer


class IncidentCauses(IncidentTestCase):
    """One table: each cause in a fresh controller, its reason, its trace's span, the
    statistics' counts and /metrics."""

    def slip(self, controller, server):
        self.assertEqual(server.setGripper(True), 1)
        self.wait_status(server, base.GS_GRIPPED)
        self.settle_history(controller)
        self.assertTrue(server.sim.slipPart())

    def no_part(self, controller, server):
        self.settle_history(controller)
        self.assertEqual(server.setGripper(True), 1)

    def stuck(self, controller, server):
        self.assertEqual(server.setGripper(True), 1)
        self.wait_status(server, base.GS_GRIPPED)
        self.settle_history(controller)
        self.assertTrue(server.sim.stickPart(True))
        self.assertEqual(server.setGripper(False), 1)

    def leak(self, controller, server):
        self.assertTrue(server.sim.setLeak(0.6))  # holds at 9.6 V: never above 12 V
        self.settle_history(controller)
        self.assertEqual(server.setGripper(True), 1)

    def test_each_cause_is_kept_with_its_reason_span_and_counts(self):
        cases = [
            # name, extra run options, cause, reason, statistics' counts
            ("slip", (), self.slip, "part_lost",
             {"grips": 1, "parts_lost": 1, "grips_without_vacuum": 0,
              "releases_without_drop": 0}),
            ("no part", ("--part", "absent"), self.no_part, "no_vacuum",
             {"grips": 1, "parts_lost": 0, "grips_without_vacuum": 1,
              "releases_without_drop": 0}),
            ("stuck part", (), self.stuck, "stuck_part",
             {"grips": 1, "releases": 1, "parts_lost": 0, "grips_without_vacuum": 0,
              "releases_without_drop": 1}),
            ("leak", (), self.leak, "no_vacuum",
             {"grips": 1, "parts_lost": 0, "grips_without_vacuum": 1,
              "releases_without_drop": 0}),
        ]
        for name, options, cause, reason, counts in cases:
            with self.subTest(cause=name):
                controller, server = self.controller(*options)
                try:
                    self.check_cause(name, controller, server, cause, reason, counts)
                finally:
                    controller.kill()  # the next case's controller needs the lock

    def check_cause(self, name, controller, server, cause, reason, counts):
        before = time.time()
        cause(controller, server)
        listed = self.one_incident(server)
        self.assertEqual(listed["found"], 1)
        self.assertEqual(listed["dropped"], 0)
        incident = listed["incidents"][0]
        self.assertEqual(incident["id"], 1)
        self.assertEqual(incident["reason"], reason)
        self.assertGreaterEqual(incident["time"], before - 1.0)
        self.assertLessEqual(incident["time"], time.time())

        trace = server.getIncidentTrace(1)
        self.assertEqual((trace["id"], trace["reason"]), (1, reason))
        rows, period = trace["rows"], trace["period_ms"]
        self.assertEqual(period, 10.0)
        self.assertTrue(all(sorted(row) == sorted(ROW_KEYS) for row in rows))
        times = [row["t_ms"] for row in rows]
        self.assertEqual(times, sorted(times))
        # The run under way 2 s before is the first (a still input is one run all
        # through); the one under way 1 s after the last, and readings go on past the
        # incident (how many depends on the machine's pace: not counted).
        self.assertLessEqual(times[0], -BEFORE_MS)
        self.assertTrue(len(times) == 1 or times[1] > -BEFORE_MS, times[:2])
        self.assertLessEqual(times[-1], AFTER_MS)
        after = sum(r["readings"] for r in rows if r["t_ms"] >= 0.0)
        self.assertGreater(after or rows[-1]["readings"], 1, rows[-3:])
        # What happened is in it.
        if reason == "part_lost":  # the grip on throughout, the fall at 0
            self.assertTrue(all(r["grip"] == 1 for r in rows))
            self.assertEqual([r["status"] for r in rows if r["t_ms"] == 0.0], [RELEASED])
        elif reason == "no_vacuum":  # a grip that never read GRIPPED
            self.assertEqual(rows[-1]["grip"], 1)
            self.assertNotIn(GRIPPED, [r["status"] for r in rows])
        else:  # the release taken 1 s before, the part held on after it
            released = [r["t_ms"] for r in rows if r["action"] == RELEASE]
            self.assertEqual(len(released), 1, rows)
            self.assertLessEqual(released[0], -AFTER_MS)
            self.assertGreater(released[0], -AFTER_MS - 250.0)  # about a second before
            self.assertTrue(all(r["status"] == GRIPPED and r["volts"] > 12.0
                                for r in rows if r["t_ms"] >= released[0]))
        statistics = server.getGripStatistics()
        self.assertEqual({k: statistics[k] for k in counts}, counts)
        text = metrics(controller)
        self.assertEqual(series(text, "tolvan_gripper_incidents_total"), 1.0, text)
        self.assertEqual(series(text, "tolvan_gripper_releases_without_drop_total"),
                         float(counts["releases_without_drop"]), text)
        held = series(text, "tolvan_gripper_hold_volts")
        if name in ("slip", "stuck part"):
            self.assertGreater(held, 12.0, text)
            self.assertEqual(series(text, "tolvan_gripper_hold_volts_median"), held)
        else:  # no grip ever held: no hold level yet
            self.assertIsNone(held, text)
        self.assertEqual(controller.stop(), 0, controller.log())


class RemoteMethods(IncidentTestCase):
    """The three methods' answers and faults over XML-RPC."""

    def test_answers_and_faults(self):
        controller, server = self.controller()
        self.assertEqual(server.getIncidents(),
                         {"success": 1, "found": 0, "dropped": 0, "incidents": []})
        live = server.getTrace(1)
        self.assertEqual((live["success"], live["period_ms"]), (1, 10.0))
        self.assertTrue(live["rows"])
        for row in live["rows"]:
            self.assertEqual(sorted(row), sorted(ROW_KEYS))
            self.assertLessEqual(row["t_ms"], 0.0)
        self.assertTrue(server.getTrace(30)["rows"])
        self.assertTrue(server.getTrace(0.5)["rows"])
        bad = [("getIncidentTrace", (1,)), ("getIncidentTrace", (0,)),
               ("getIncidentTrace", (-1,)), ("getIncidentTrace", ("1",)),
               ("getIncidentTrace", ()), ("getTrace", (0,)), ("getTrace", (31,)),
               ("getTrace", (30.5,)), ("getTrace", (-1,)), ("getTrace", ("5",)),
               ("getTrace", ())]
        for method, args in bad:
            with self.subTest(method=method, args=args):
                with self.assertRaises(xmlrpc.client.Fault):
                    getattr(server, method)(*args)
        # The server and the monitor go on.
        self.assertEqual(server.getStatus()["success"], 1)
        self.assertEqual(server.getIncidents()["found"], 0)
        self.assertEqual(controller.stop(), 0, controller.log())


class IncidentCommandLine(IncidentTestCase):
    """`inspect --incidents` and `incident ID` against real controllers."""

    def sim(self, *args):
        return self.run_sim(*args)

    def test_listing_writing_and_their_errors(self):
        # No controller at all.
        for args in (("inspect", "--incidents"), ("incident", "1", "--csv")):
            result = self.sim(*args)
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn("no controller is running", result.stderr)
        # Usage: a bad id, no format, both, --watch with --incidents.
        for args in (("incident", "0", "--csv"), ("incident", "x", "--json"),
                     ("incident", "2147483648", "--csv"), ("incident", "1"),
                     ("incident", "1", "--csv", "--json"), ("incident", "--csv"),
                     ("incident", "1", "2", "--csv"), ("inspect", "--incidents", "--watch")):
            with self.subTest(args=args):
                result = self.sim(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertRegex(result.stderr, r"^tolvan-sim: (incident|inspect): .*\(see "
                                 r"tolvan-sim (incident|inspect) --help\)\n$")
                self.assertEqual(result.stdout, "")

        controller, server = self.controller()
        listed = self.sim("inspect", "--incidents")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual(listed.stdout, "incidents: 0 found, 0 kept, 0 dropped\n")
        unknown = self.sim("incident", "1", "--csv")
        self.assertEqual(unknown.returncode, 4, unknown.stderr)
        self.assertIn("no incident 1 is kept (kept: none; 0 found, 0 dropped)", unknown.stderr)

        self.assertEqual(server.setGripper(True), 1)
        self.wait_status(server, base.GS_GRIPPED)
        self.assertTrue(server.sim.slipPart())
        answer = self.one_incident(server)
        listed = self.sim("inspect", "--incidents")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        lines = listed.stdout.splitlines()
        self.assertEqual(lines[0], "incidents: 1 found, 1 kept, 0 dropped")
        self.assertRegex(lines[1], r"^ +1  part_lost +\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        as_json = json.loads(self.sim("inspect", "--incidents", "--json").stdout)
        self.assertEqual(as_json["incidents"], answer["incidents"])
        self.assertEqual((as_json["found"], as_json["dropped"], as_json["monitor_running"]),
                         (1, 0, True))

        written = self.sim("incident", "1", "--csv")
        self.assertEqual(written.returncode, 0, written.stderr)
        rows = list(csv.reader(io.StringIO(written.stdout)))
        trace = server.getIncidentTrace(1)
        self.assertEqual(rows[0], ROW_KEYS)
        self.assertEqual(len(rows) - 1, len(trace["rows"]))
        for line, row in zip(rows[1:], trace["rows"]):
            self.assertEqual([float(v) for v in line], [float(row[k]) for k in ROW_KEYS])
        self.assertEqual(json.loads(self.sim("incident", "1", "--json").stdout), trace)

        # The controller killed: its records stay, nothing answers.
        controller.kill()
        for args in (("inspect", "--incidents"), ("incident", "1", "--json")):
            result = self.sim(*args)
            self.assertEqual(result.returncode, 5, result.stderr)
            self.assertIn("the controller is not running", result.stderr)


class Replay(IncidentTestCase):
    """A slipped part written out, replayed in a fresh controller: the same incident."""

    def test_a_written_incident_replays_as_the_same_incident(self):
        folder = tempfile.mkdtemp(prefix="tolvan-replay-")
        self.addCleanup(lambda: [os.remove(os.path.join(folder, f)) for f in os.listdir(folder)]
                        and os.rmdir(folder))
        controller, server = self.controller()
        self.assertEqual(server.setGripper(True), 1)
        self.wait_status(server, base.GS_GRIPPED)
        # Held past the hold level's settling, slipped well within 2 s of the grip, so the
        # grip lies inside the trace.
        base.wait_until(lambda: server.getGripStatistics()["hold_volts_last"] > 0, "a hold level")
        self.assertTrue(server.sim.slipPart())
        self.one_incident(server)
        original = server.getGripStatistics()
        paths = {}
        for form in ("csv", "json"):
            result = self.run_sim("incident", "1", "--" + form)
            self.assertEqual(result.returncode, 0, result.stderr)
            paths[form] = os.path.join(folder, "incident." + form)
            with open(paths[form], "w") as out:
                out.write(result.stdout)
        self.assertEqual(controller.stop(), 0, controller.log())
        period = 10.0

        for form, path in paths.items():
            with self.subTest(form=form):
                replayed = self.start_controller("--serve", "--xmlrpc-port", "0", "--replay",
                                                 path)
                try:
                    again = replayed.proxy()
                    replayed.wait_for_line(r"^replay: done; the simulation goes on, part absent$",
                                           timeout=DEADLINE)
                    answer = self.one_incident(again)
                    self.assertEqual(answer["incidents"][0]["reason"], "part_lost")
                    statistics = again.getGripStatistics()
                    for key in ("grips", "releases", "parts_lost", "grips_without_vacuum",
                                "releases_without_drop"):
                        self.assertEqual(statistics[key], original[key], key)
                    # Within one reading period: 10 ms, or the longest gap between two
                    # readings of the replaying monitor during the rise where a loaded
                    # machine stretched it (the replay cannot be finer than its readings).
                    tolerance = max(period, longest_gap(again.getIncidentTrace(1)["rows"]))
                    self.assertLessEqual(abs(statistics["build_up_ms_last"] -
                                             original["build_up_ms_last"]), tolerance,
                                         (statistics["build_up_ms_last"],
                                          original["build_up_ms_last"]))
                    self.assertIn("grip posted", replayed.log())
                    self.assertEqual(replayed.stop(), 0, replayed.log())
                finally:
                    replayed.kill()  # the next form's controller needs the lock

    def test_a_malformed_file_starts_nothing(self):
        folder = tempfile.mkdtemp(prefix="tolvan-replay-")
        header = ",".join(ROW_KEYS)
        cases = [
            ("no rows.csv", header + "\n", r"no rows"),
            ("header.csv", "t_ms,readings,volts\n", r"header.csv:1: no column 'status'"),
            ("field.csv", header + "\n0,1,0,1,0,0,2,0\n5,1,high,1,0,0,2,0\n",
             r"field.csv:3: volts: 'high' is not a finite number"),
            ("short.csv", header + "\n0,1,0,1,0,0,2\n", r"short.csv:2: 7 fields, the header has 8"),
            ("order.csv", header + "\n5,1,0,1,0,0,2,0\n0,1,0,1,0,0,2,0\n",
             r"order.csv:3: t_ms 0 comes before the row above \(5\)"),
            ("action.csv", header + "\n0,1,0,1,0,0,7,0\n", r"action.csv:2: action: 7 is not"),
            ("syntax.json", '{"rows": [\n{"t_ms": 0,}\n]}', r"syntax.json:2: "),
            ("member.json", '{"rows": [{"t_ms": 0, "readings": 1}]}',
             r'member.json: rows\[0\]: no "volts"'),
            ("missing.csv", None, r"missing.csv: cannot be read"),
        ]
        for name, text, message in cases:
            path = os.path.join(folder, name)
            if text is not None:
                with open(path, "w") as out:
                    out.write(text)
            with self.subTest(file=name):
                result = self.run_sim("run", "--replay", path)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertRegex(result.stderr, r"^tolvan-sim: run: --replay .*" + message)
                self.assertEqual(base.shm_left(), [])
                state = base.controller_state()
                self.assertEqual((state["running"], state["pid"]), (False, None), state)
            if text is not None:
                os.remove(path)
        os.rmdir(folder)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    base.SIM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)

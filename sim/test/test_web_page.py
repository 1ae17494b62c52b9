#!/usr/bin/env python3
"""The gripper's page in a real browser (headless Chromium through Selenium).

Usage: test_web_page.py PATH_OF_TOLVAN_SIM SCREENSHOT_FOLDER [unittest arguments]

Exits 77 (ctest: skipped) when Selenium, Chromium or its driver are missing, unless CI is
set: there the browser test must run. Assertions read the page's DOM, never pixels.
"""
import datetime
import http.client
import http.server
import os
import shutil
import signal
import sys
import tempfile
import threading
import time
import unittest
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_tolvan_sim as sim  # noqa: E402  (the controller helpers)

SKIP = 77
SCREENSHOTS = None
PAGE_DEADLINE = 15.0  # generous: a loaded 2-core machine starts Chromium slowly
DISCONNECT_LIMIT = 1.0  # the page must say so within a second

try:
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:  # reported in main
    webdriver = None


def chromium_paths():
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver") or (
        "/usr/lib/chromium/chromedriver" if os.path.exists("/usr/lib/chromium/chromedriver")
        else None)
    return browser, driver


def start_browser(profile):
    browser, driver = chromium_paths()
    options = webdriver.ChromeOptions()
    options.binary_location = browser
    for flag in ("--headless=new", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-extensions", "--disable-dev-shm-usage",
                 "--window-size=1400,1200", "--user-data-dir=" + profile):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to run as root otherwise
    return webdriver.Chrome(service=Service(executable_path=driver), options=options)


# The span of an incident's trace the page draws: 2.1 s before its moment to 1 s after.
TRACE_FROM_MS, TRACE_TO_MS = -2100, 1000
TOUCH_PX = 44  # the smallest control a finger hits reliably


def readings_in_window(trace):
    """The readings of an incident's trace inside the drawn window whose input was found."""
    count = 0
    for row in trace["rows"]:
        if row["volts"] < 0 or row["status"] == 4:
            continue
        for k in range(row["readings"]):
            if TRACE_FROM_MS <= row["t_ms"] + k * trace["period_ms"] <= TRACE_TO_MS:
                count += 1
    return count


class OlderPluginProxy:
    """A front for a controller whose plug-in has no incident methods: answers those with
    the fault a controller gives for a method it does not have, forwards everything else,
    and counts the calls by method. Serves on a loopback port of its own, on a thread."""

    MISSING = ("getIncidents", "getIncidentTrace", "getTrace")

    def __init__(self, controller_url):
        self.upstream = controller_url.split("/")[2]
        self.calls = {}
        self.lock = threading.Lock()
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                self.forward(None)

            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                _, method = xmlrpc.client.loads(body)
                with proxy.lock:
                    proxy.calls[method] = proxy.calls.get(method, 0) + 1
                if method in proxy.MISSING:
                    fault = xmlrpc.client.dumps(
                        xmlrpc.client.Fault(-506, "no method '%s'" % method),
                        methodresponse=True).encode()
                    self.answer(200, "text/xml", fault, {})
                else:
                    self.forward(body)

            def forward(self, body):
                host, port = proxy.upstream.split(":")
                upstream = http.client.HTTPConnection(host, int(port), timeout=sim.STATE_DEADLINE)
                try:
                    headers = {"Content-Type": "text/xml"} if body is not None else {}
                    upstream.request("POST" if body is not None else "GET", self.path, body,
                                     headers)
                    response = upstream.getresponse()
                    kept = {name: response.getheader(name) for name in (
                        "Content-Security-Policy", "X-Frame-Options", "Cache-Control")
                        if response.getheader(name)}
                    self.answer(response.status, response.getheader("Content-Type"),
                                response.read(), kept)
                finally:
                    upstream.close()

            def answer(self, status, content_type, body, headers):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                for name, value in headers.items():
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]

    def count(self, method):
        with self.lock:
            return self.calls.get(method, 0)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class GripperPage(sim.SimTestCase):
    def setUp(self):
        super().setUp()
        self.profile = tempfile.mkdtemp(prefix="tolvan-page-chromium-")
        try:
            self.driver = start_browser(self.profile)
        except WebDriverException as e:
            shutil.rmtree(self.profile, ignore_errors=True)
            raise AssertionError("Chromium did not start: %s" % e.msg)
        self.driver.set_page_load_timeout(PAGE_DEADLINE)

    def tearDown(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)
            super().tearDown()

    # --- reading the page ---

    def el(self, element_id):
        return self.driver.find_element(By.ID, element_id)

    def attr(self, element_id, name):
        return self.el(element_id).get_attribute(name)

    def wait_page(self, condition, what, timeout=sim.STATE_DEADLINE):
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.02).until(
                lambda d: condition())
        except Exception:
            raise AssertionError("page: timed out after %.0f s waiting for %s; status=%r "
                                 "connection=%r gripper result=%r" % (
                                     timeout, what, self.attr("status", "data-status"),
                                     self.attr("connection", "data-connection"),
                                     self.el("result-gripper").text))

    def status(self):
        return self.attr("status", "data-status")

    def result(self, element_id):
        return self.attr(element_id, "data-state"), self.el(element_id).text

    def click(self, element_id):
        button = self.el(element_id)
        self.wait_page(button.is_enabled, "button %s to be enabled" % element_id)
        button.click()

    def open_page(self, controller):
        page = controller.url[: -len("RPC2")]
        self.driver.get(page)
        self.wait_page(lambda: self.attr("connection", "data-connection") == "connected",
                       "the page to connect", timeout=PAGE_DEADLINE)
        self.wait_page(lambda: self.status() == "released", "status released")

    def screenshot(self, name):
        if SCREENSHOTS:
            os.makedirs(SCREENSHOTS, exist_ok=True)
            self.driver.save_screenshot(os.path.join(SCREENSHOTS, name))

    # --- the test ---

    def test_grip_release_refused_write_and_reconnect(self):
        controller = self.start_controller("--serve", "--xmlrpc-port", "0", "--vacuum-ms", "300",
                                           "--release-ms", "300")
        port = controller.url.split(":")[2].split("/")[0]
        self.open_page(controller)
        self.assertEqual(self.attr("activated", "data-value"), "true")
        self.assertEqual(self.attr("mounted", "data-value"), "true")
        self.assertEqual(self.attr("out-power", "data-on"), "true")
        # The tool load arrived with its names and units.
        loads = self.el("loads").text
        for text in ("mass", "kg", "centre of gravity z", "m", "inertia xx", "kg·m²", "0.85"):
            self.assertIn(text, loads)

        # The page's XML-RPC client: a fault comes back as a fault, text survives escaping.
        fault = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            XmlRpc.call("/RPC2", "sim.failOutput", ["<valve & co>", true]).then(
                (value) => done({value: value}),
                (e) => done({name: e.name, code: e.code, text: e.faultString}));""")
        self.assertEqual(fault.get("name"), "XmlRpcFault", fault)
        self.assertEqual(fault["code"], -501)
        self.assertIn("<valve & co>", fault["text"])

        self.click("btn-grip")
        self.wait_page(lambda: self.status() == "gripped", "status gripped")
        self.wait_page(lambda: self.attr("out-grip", "data-on") == "true", "grip output on")
        plot = lambda name: self.attr("plot", name)  # noqa: E731
        self.wait_page(lambda: plot("data-last-voltage") and
                       float(plot("data-last-voltage")) > float(plot("data-threshold")),
                       "the plot's last sample above the threshold")
        self.assertGreater(int(plot("data-samples")), 10)
        self.assertEqual(plot("data-last-grip"), "true")
        self.wait_page(lambda: self.result("result-gripper")[0] == "ok" and
                       "gripped" in self.result("result-gripper")[1], "Grip's answer shown")
        self.wait_page(lambda: self.attr("loads", "data-payload-mass") is not None,
                       "the payload shown")
        self.screenshot("page-gripped.png")

        self.click("btn-release")
        self.wait_page(lambda: self.status() == "released", "status released again")
        self.wait_page(lambda: self.attr("out-release", "data-on") == "true", "release output on")

        # A refused grip write: Grip is posted, but the page shows that nothing gripped.
        self.click("btn-refuse-grip")
        self.wait_page(lambda: self.attr("btn-refuse-grip", "aria-pressed") == "true",
                       "the grip write refused")
        self.assertEqual(self.result("result-sim")[0], "ok")
        self.click("btn-grip")
        self.wait_page(lambda: self.result("result-gripper")[0] == "error",
                       "an error after the refused grip")
        self.assertIn("not gripped", self.result("result-gripper")[1])
        self.assertTrue(self.el("result-gripper").is_displayed())
        self.assertEqual(self.status(), "released")
        # Still usable: accept writes again and grip.
        self.click("btn-refuse-grip")
        self.wait_page(lambda: self.attr("btn-refuse-grip", "aria-pressed") == "false",
                       "the grip write accepted again")
        self.click("btn-grip")
        self.wait_page(lambda: self.status() == "gripped", "gripped after the refusal ended")

        # A dropped input record: the status cannot be read, which the page names.
        self.click("btn-input-absent")
        self.wait_page(lambda: self.status() == "error", "status error without the input")
        self.wait_page(lambda: self.attr("sim-input", "data-value") == "false",
                       "the input shown absent")
        self.wait_page(lambda: self.attr("plot", "data-last-voltage") == "", "a sample without input")
        self.click("btn-input-present")
        self.wait_page(lambda: self.status() == "gripped", "gripped again with the input back")

        # A restart while the power write is refused: the device's Error record is listed.
        self.click("btn-refuse-power")
        self.wait_page(lambda: self.attr("btn-refuse-power", "aria-pressed") == "true",
                       "the power write refused")
        self.click("btn-restart")
        self.wait_page(lambda: int(self.attr("events", "data-count")) >= 1, "an event listed")
        newest = self.driver.find_elements(By.CSS_SELECTOR, "#events li")[0].text
        self.assertIn("Error", newest)
        self.click("btn-refuse-power")
        self.click("btn-hwready")
        self.wait_page(lambda: self.attr("out-power", "data-on") == "true", "power on again")

        # The controller goes away: the page says so within a second, and shows no stale
        # status as live.
        self.assertEqual(controller.stop(signal.SIGTERM), 0, controller.log())
        gone = time.time()
        self.wait_page(lambda: self.attr("connection", "data-connection") == "disconnected",
                       "the page to show it is disconnected")
        noticed = int(self.attr("connection", "data-since")) / 1000.0
        self.assertLess(noticed - gone, DISCONNECT_LIMIT,
                        "the page took %.2f s to notice" % (noticed - gone))
        self.assertEqual(self.status(), "unknown")
        self.assertEqual(self.attr("out-grip", "data-on"), "unknown")
        self.assertEqual(self.attr("plot", "data-live"), "false")
        self.assertTrue(self.el("stale-banner").is_displayed())
        self.assertFalse(self.el("btn-grip").is_enabled())
        self.screenshot("page-disconnected.png")

        # A new controller on the same port: the page comes back by itself.
        self.start_controller("--serve", "--xmlrpc-port", port)
        self.wait_page(lambda: self.attr("connection", "data-connection") == "connected",
                       "the page to reconnect")
        self.wait_page(lambda: self.status() == "released", "the new controller's status")
        self.assertFalse(self.el("stale-banner").is_displayed())
        self.assertTrue(self.el("btn-grip").is_enabled())

    def test_grip_quality_card(self):
        controller = self.start_controller("--serve", "--xmlrpc-port", "0", "--vacuum-ms", "40",
                                           "--release-ms", "40")
        server = controller.proxy()
        self.open_page(controller)
        quality = lambda name: self.attr("quality", name)  # noqa: E731
        plot = lambda name: self.attr("quality-plot", name)  # noqa: E731
        self.wait_page(lambda: quality("data-grips") == "0", "the card's first figures")

        # A cup that wears: grip k (from 0) rises in 40 ms x (1 + 0.3 k), so the first ten
        # take 40 .. 148 ms, a median near 94 ms. Then a cup that wears ten times as fast:
        # 40, 160, 280, 400 ms, the last two far above twice that median.
        def grip_and_release(k):
            self.assertEqual(server.setGripper(True), 1)
            sim.wait_until(lambda: server.getStatus()["status"] == 1, "grip %d held" % k)
            self.wait_page(lambda: quality("data-grips") == str(k), "the page saw grip %d" % k)
            self.assertEqual(server.setGripper(False), 1)
            sim.wait_until(lambda: server.getStatus()["status"] == 3, "release %d" % k)
            sim.wait_until(lambda: server.sim.getInput() < 0.05, "the cup vented")

        # The caption says the red line is still to come until the tenth grip.
        self.assertIn("No line yet: 0 of the first 10", self.el("q-line").text)
        self.assertTrue(server.sim.setWear(0.3))
        for k in range(1, 11):
            grip_and_release(k)
        self.wait_page(lambda: plot("data-warning") != "", "the red line drawn")
        self.assertEqual(self.el("q-line").text, "")
        self.assertTrue(server.sim.setWear(3.0))
        for k in range(11, 15):
            grip_and_release(k)
        self.wait_page(lambda: plot("data-points") == "14", "14 build-ups plotted")
        statistics = server.getGripStatistics()
        self.assertEqual(self.el("q-grips").text, "14")
        self.assertEqual(self.el("q-releases").text, str(statistics["releases"]))
        self.assertEqual(self.el("q-p95").text, "%.1f ms" % statistics["build_up_ms_p95"])
        median = float(plot("data-median"))
        self.assertAlmostEqual(float(plot("data-warning")), 2 * median)
        # Each build-up is the model's plus at most a reading period (more on a loaded
        # machine): the median is 94 ms and a little more (a cup vented to a few mV rises a
        # hair sooner).
        self.assertTrue(93 <= median < 130, median)
        self.assertEqual(int(plot("data-above-warning")), 2)

        # A part that slips off while gripped: counted, marked on the input plot, listed.
        self.assertTrue(server.sim.setWear(0))
        self.assertEqual(server.setGripper(True), 1)
        sim.wait_until(lambda: server.getStatus()["status"] == 1, "the last grip held")
        self.assertTrue(server.sim.slipPart())
        self.wait_page(lambda: self.el("q-lost").text == "1", "the lost part counted")
        self.assertEqual(self.attr("q-lost", "data-alarm"), "true")
        self.wait_page(lambda: self.attr("lost-parts", "data-count") == "1", "the lost part listed")
        self.assertIn("Part lost", self.el("lost-parts").text)
        # Listed under Events: so the events are not "None published."
        self.assertFalse(self.el("events-empty").is_displayed())
        self.wait_page(lambda: self.attr("plot", "data-lost-marks") == "1",
                       "the lost part marked on the input plot")
        self.driver.execute_script("document.getElementById('quality').scrollIntoView();")
        self.screenshot("page-quality.png")

    def layout_faults(self):
        """What a person would see as broken at the window's width, as one list of texts."""
        return self.driver.execute_script("""
            const faults = [];
            const root = document.documentElement;
            if (root.scrollWidth > root.clientWidth + 1)
              faults.push("the page scrolls sideways: " + root.scrollWidth + " > " +
                          root.clientWidth);
            for (const list of document.querySelectorAll("#events"))
              if (list.scrollWidth > list.clientWidth + 1) faults.push("events scroll sideways");
            for (const item of document.querySelectorAll("#events li > span:last-child"))
              if (item.getBoundingClientRect().width < 150)
                faults.push("an event's message is " + item.getBoundingClientRect().width +
                            " px wide");
            for (const pair of [["btn-grip", "btn-release"],
                                ["btn-part-present", "btn-part-absent"],
                                ["btn-input-present", "btn-input-absent"],
                                ["btn-hwready", "btn-restart"]]) {
              const [a, b] = pair.map((id) => document.getElementById(id).getBoundingClientRect());
              if (Math.abs(a.top - b.top) > 2) faults.push(pair.join(" and ") + " are split");
            }
            for (const card of document.querySelectorAll(".card"))
              if (card.scrollWidth > card.clientWidth + 1)
                faults.push(card.className + " overflows: " + card.scrollWidth + " > " +
                            card.clientWidth);
            const plot = document.getElementById("plot");
            const labels = Number(plot.dataset.axisLabels || 0);
            const room = Number(plot.dataset.axisLabelRoom || 0);
            if (labels && room < 4) faults.push("the plot's time labels touch: " + room + " px");
            for (const button of document.querySelectorAll("#incident-list button.incident"))
              if (button.getBoundingClientRect().height < %d)
                faults.push("an incident's button is " + button.getBoundingClientRect().height +
                            " px high");
            const trace = document.getElementById("incident-trace");
            if (trace.dataset.id && Number(trace.dataset.width) !== trace.clientWidth)
              faults.push("the trace is drawn " + trace.dataset.width + " px wide, shown " +
                          trace.clientWidth);
            let right = -Infinity;
            for (const tick of trace.querySelectorAll("text.tick-time")) {
              const box = tick.getBoundingClientRect();
              if (box.left < right + 4) faults.push("the trace's time labels touch");
              right = box.right;
            }
            const marks = [...trace.querySelectorAll("text.command-label, text.moment-label")]
                .map((t) => [t.textContent, t.getBoundingClientRect()]);
            const area = trace.getBoundingClientRect();
            marks.forEach(([text, a], i) => {
              if (a.left < area.left || a.right > area.right)
                faults.push("the label " + text + " leaves the trace");
              for (const [other, b] of marks.slice(i + 1))
                if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom)
                  faults.push("the labels " + text + " and " + other + " overlap");
            });
            return faults;""" % TOUCH_PX)

    # --- incidents ---

    def incident_drawing(self):
        """What the incident view drew, in the page's own pixels."""
        return self.driver.execute_script("""
            const svg = document.getElementById("incident-trace");
            const number = (e, name) => Number(e.getAttribute(name));
            const tick = [...svg.querySelectorAll("text.tick-volts")]
                .find((t) => t.dataset.volts === "12");
            const threshold = svg.querySelector("line.threshold");
            const moment = svg.querySelector("line.moment");
            const points = [...svg.querySelectorAll("polyline.input")].flatMap(
                (line) => line.getAttribute("points").trim().split(/\\s+/).map(
                    (p) => p.split(",").map(Number)));
            return {
              id: svg.dataset.id, points_drawn: Number(svg.dataset.points),
              threshold_y: threshold ? number(threshold, "y1") : null,
              tick_12_y: tick ? number(tick, "y") : null,
              moment_x: moment ? number(moment, "x1") : null,
              moment_label: (svg.querySelector("text.moment-label") || {}).textContent,
              vertices: points,
              commands: [...svg.querySelectorAll("line.command")].map(
                  (l) => [l.getAttribute("class"), Number(l.dataset.tMs), number(l, "x1")]),
              time_ticks: Object.fromEntries([...svg.querySelectorAll("text.tick-time")].map(
                  (t) => [t.textContent, number(t, "x")])),
              grip_on: svg.querySelectorAll("rect.on-grip").length,
              release_on: svg.querySelectorAll("rect.on-release").length,
              caption: document.getElementById("incident-caption").textContent,
            };""")

    def choose_incident(self, incident_id):
        self.click_incident(incident_id)
        self.wait_page(lambda: self.attr("incident-trace", "data-id") == str(incident_id),
                       "incident %d drawn" % incident_id)
        return self.incident_drawing()

    def click_incident(self, incident_id):
        self.driver.find_element(
            By.CSS_SELECTOR, '#incident-list button[data-id="%d"]' % incident_id).click()

    def check_trace_drawn(self, drawn, trace):
        """The drawing against the controller's own trace: every reading in the window is a
        point, the threshold line is where the axis says 12 V is, the incident's moment and
        each command the monitor took are marked at their times."""
        self.assertEqual(drawn["points_drawn"], readings_in_window(trace))
        self.assertGreater(drawn["points_drawn"], 200)  # 3 s of readings, 10 ms apart
        self.assertIsNotNone(drawn["threshold_y"])
        self.assertAlmostEqual(drawn["threshold_y"], drawn["tick_12_y"], delta=1)
        # The time axis: its labels evenly spaced, the moment at "0", each command the
        # monitor took at its time on that scale.
        ticks = drawn["time_ticks"]
        second = ticks["+1 s"] - ticks["0"]
        self.assertAlmostEqual(ticks["0"] - ticks["\u22122 s"], 2 * second, delta=1)
        self.assertAlmostEqual(drawn["moment_x"], ticks["0"], delta=1)
        taken = sorted(row["t_ms"] for row in trace["rows"] if row["action"] in (0, 1) and
                       TRACE_FROM_MS <= row["t_ms"] <= TRACE_TO_MS)
        marked = sorted(drawn["commands"], key=lambda c: c[1])
        self.assertEqual(len(marked), len(taken), drawn["commands"])
        for (_, marked_t, x), t in zip(marked, taken):
            self.assertAlmostEqual(marked_t, t, places=3)
            self.assertAlmostEqual(x, ticks["0"] + second * t / 1000, delta=1)
        # The line stays inside the plot's span.
        xs = [x for x, _ in drawn["vertices"]]
        self.assertGreaterEqual(min(xs), ticks["0"] + second * TRACE_FROM_MS / 1000 - 1)
        self.assertLessEqual(max(xs), ticks["+1 s"] + 1)

    def test_incidents_listed_and_drawn_at_both_widths(self):
        controller = self.start_controller("--serve", "--xmlrpc-port", "0", "--vacuum-ms", "40",
                                           "--release-ms", "40")
        port = controller.url.split(":")[2].split("/")[0]
        server = controller.proxy()
        self.driver.set_window_size(1400, 1400)
        self.open_page(controller)
        card = lambda name: self.attr("incidents", name)  # noqa: E731
        self.wait_page(lambda: self.el("incidents").is_displayed(), "the incidents card")
        self.assertTrue(self.el("incidents-empty").is_displayed())
        self.assertIn("part absent, then Grip", self.el("incidents-empty").text)
        self.assertEqual(card("data-found"), "0")
        # An unchanged list is not drawn again at each poll.
        renders, polls = int(card("data-renders")), int(card("data-polls"))
        self.wait_page(lambda: int(card("data-polls")) >= polls + 3, "three more polls")
        self.assertEqual(int(card("data-renders")), renders)

        # A part that slips off once the vacuum is nearly full (about 0.2 s after the grip)
        # and a program has gripped once more: both grip commands, the rise, the hold and
        # the fall lie in the 2 s before the moment, the two commands' labels close together.
        # Released only once the incident is kept, a second after its moment, so the release
        # is not in its trace.
        self.assertEqual(server.setGripper(True), 1)
        sim.wait_until(lambda: server.sim.getInput() > 23.5, "the vacuum nearly full")
        self.assertEqual(server.setGripper(True), 1)
        sim.wait_until(lambda: server.getGripStatistics()["grips"] == 2, "the second grip taken")
        self.assertTrue(server.sim.slipPart())
        sim.wait_until(lambda: server.getIncidents()["incidents"], "the part lost kept")
        self.assertEqual(server.setGripper(False), 1)
        sim.wait_until(lambda: server.getStatus()["status"] == 3, "released")
        # No part under the cup: a grip without vacuum, 2 s later.
        self.assertEqual(server.setGripper(True), 1)
        listed = sim.wait_until(lambda: len(server.getIncidents()["incidents"]) == 2 and
                                server.getIncidents(), "the grip without vacuum listed")
        self.wait_page(lambda: card("data-listed") == "2", "two incidents on the page")
        self.assertFalse(self.el("incidents-empty").is_displayed())
        self.assertEqual(self.el("incidents-counts").text, "2 found, 0 dropped")
        items = self.driver.find_elements(By.CSS_SELECTOR, "#incident-list button.incident")
        # Newest first, each with its reason in words and its time.
        expected = sorted(listed["incidents"], key=lambda i: -i["id"])
        self.assertEqual([(b.get_attribute("data-id"), b.get_attribute("data-reason"))
                          for b in items],
                         [(str(i["id"]), i["reason"]) for i in expected])
        self.assertEqual([b.find_element(By.CSS_SELECTOR, ".incident-reason").text
                          for b in items], ["no vacuum", "part lost"])
        for button, incident in zip(items, expected):
            shown = button.find_element(By.TAG_NAME, "time").get_attribute("datetime")
            when = datetime.datetime.fromisoformat(shown.replace("Z", "+00:00")).timestamp()
            self.assertAlmostEqual(when, incident["time"], places=2)
        self.assertEqual(self.attr("incident-trace", "data-id"), "",
                         "a trace drawn before one was chosen")

        lost = next(i["id"] for i in expected if i["reason"] == "part_lost")
        drawn = self.choose_incident(lost)
        trace = server.getIncidentTrace(lost)
        self.check_trace_drawn(drawn, trace)
        self.assertEqual(drawn["moment_label"], "part lost")
        self.assertIn("part lost", drawn["caption"])
        # Held above the threshold before the moment (smaller y is higher), below at the end.
        before = [y for x, y in drawn["vertices"] if x < drawn["moment_x"] - 5]
        self.assertLess(min(before), drawn["threshold_y"])
        self.assertGreater(drawn["vertices"][-1][1], drawn["threshold_y"])
        self.assertEqual([name for name, _, _ in drawn["commands"]], ["command command-grip"] * 2)
        self.assertGreaterEqual(drawn["grip_on"], 1)
        self.assertEqual(drawn["release_on"], 0)
        self.assertEqual(self.driver.find_element(
            By.CSS_SELECTOR, '#incident-list button[data-id="%d"]' % lost).get_attribute(
                "aria-pressed"), "true")
        self.driver.execute_script("document.getElementById('incidents').scrollIntoView();")
        self.screenshot("page-incident-1400.png")
        self.assertEqual(self.layout_faults(), [])

        missed = next(i["id"] for i in expected if i["reason"] == "no_vacuum")
        drawn = self.choose_incident(missed)
        self.check_trace_drawn(drawn, server.getIncidentTrace(missed))
        self.assertEqual(drawn["moment_label"], "no vacuum")
        # Never above the threshold: the cup found no part.
        self.assertGreater(min(y for _, y in drawn["vertices"]), drawn["threshold_y"])
        self.screenshot("page-incident-no-vacuum-1400.png")

        # A phone: the same trace drawn again at the card's width, nothing scrolls sideways.
        self.driver.set_window_size(390, 1400)
        self.wait_page(lambda: self.attr("incident-trace", "data-width") ==
                       str(self.el("incident-trace").size["width"]), "the trace drawn again")
        self.assertEqual(self.layout_faults(), [])
        self.check_trace_drawn(self.choose_incident(lost), trace)
        self.driver.execute_script("document.getElementById('incident-caption').scrollIntoView();")
        self.screenshot("page-incident-390.png")

        # The controller goes: the list and the trace stay, greyed as not live.
        self.assertEqual(controller.stop(signal.SIGTERM), 0, controller.log())
        self.wait_page(lambda: self.attr("connection", "data-connection") == "disconnected",
                       "the page to show it is disconnected")
        greyed = self.driver.execute_script("""
            return ["incident-list", "incident-trace", "incidents-counts"].filter(
                (id) => Number(getComputedStyle(document.getElementById(id)).opacity) > 0.5);""")
        self.assertEqual(greyed, [])
        self.assertEqual(card("data-listed"), "2")
        # Another controller on the address knows none of them: the list empties and the
        # trace of an incident it never had goes.
        self.start_controller("--serve", "--xmlrpc-port", port)
        self.wait_page(lambda: card("data-listed") == "0", "the new controller's empty list")
        self.assertTrue(self.el("incidents-empty").is_displayed())
        self.assertEqual(self.attr("incident-trace", "data-id"), "")
        self.assertIn("no longer kept", self.attr("incident-caption", "textContent"))
        self.assertFalse(self.el("incident-view").is_displayed())

    def test_a_controller_without_the_incident_methods_hides_the_card(self):
        controller = self.start_controller("--serve", "--xmlrpc-port", "0")
        front = OlderPluginProxy(controller.url)
        self.addCleanup(front.close)
        self.driver.get(front.url)
        self.wait_page(lambda: self.attr("connection", "data-connection") == "connected",
                       "the page to connect", timeout=PAGE_DEADLINE)
        self.wait_page(lambda: self.attr("incidents", "data-supported") == "false",
                       "the missing methods noticed")
        self.assertFalse(self.el("incidents").is_displayed())
        # The page goes on polling the rest, and does not ask again and again: at most a
        # second time in 40 polls of getStatus (4 s at the page's pace; even polls slowed to
        # the 0.8 s after which the page counts itself disconnected leave room for one).
        asked, polls = front.count("getIncidents"), front.count("getStatus")
        sim.wait_until(lambda: front.count("getStatus") >= polls + 40, "40 more polls",
                       timeout=60)
        self.assertLessEqual(front.count("getIncidents"), asked + 1)
        self.assertEqual(front.count("getIncidentTrace"), 0)
        self.assertEqual(self.result("result-sim")[0], "idle")
        self.assertEqual(self.status(), "released")

    def test_activation_failure_and_the_page_at_phone_and_desktop_widths(self):
        # A generation the device does not know: activation fails, the controller goes on.
        controller = self.start_controller("--serve", "--generation", "3")
        proxy = controller.proxy()
        proxy.sim.restartHardware()  # an event in the list, so its layout shows
        wait_until_events = lambda: proxy.sim.getEvents()  # noqa: E731
        sim.wait_until(wait_until_events, "an event")
        page = controller.url[: -len("RPC2")]
        for width in (390, 1400):
            with self.subTest(width=width):
                self.driver.set_window_size(width, 3000 if width < 600 else 1400)
                self.driver.get(page)
                self.wait_page(lambda: self.attr("connection", "data-connection") == "connected",
                               "the page to connect", timeout=PAGE_DEADLINE)
                self.wait_page(lambda: int(self.attr("events", "data-count")) >= 1,
                               "the events listed")
                self.screenshot("page-%d.png" % width)
                self.assertEqual(self.layout_faults(), [])
        state = proxy.sim.getSimState()
        if "activation" not in state:
            self.skipTest("sim.getSimState carries no activation result in this build")
        self.assertEqual(state["activation"], "failed")
        self.wait_page(lambda: self.status() == "activation-failed", "activation failed shown")
        note = self.el("status-note").text
        self.assertIn(state["activation_error"], note)
        self.assertNotIn("nothing yet", self.el("status").text.lower())
        # "activated yes" beside "activation failed" says whose flag it is, and a grip
        # posted there says that nothing carries it out.
        self.assertIn("onBind", self.driver.find_element(
            By.CSS_SELECTOR, "dt:has(+ #activated)").text)
        self.assertIn("no monitor runs", note.lower())
        self.click("btn-grip")
        self.wait_page(lambda: "not gripped" in self.result("result-gripper")[1],
                       "the grip given up on")
        self.assertIn("no monitor runs", self.result("result-gripper")[1])

    def test_a_new_controller_does_not_inherit_the_last_ones_lost_part(self):
        """The lost part an earlier controller counted is neither marked on the plot nor
        listed as current once another controller answers on the same address, however the
        first one ended."""
        for way in (signal.SIGKILL, signal.SIGTERM):
            with self.subTest(way=way.name):
                try:
                    self.lost_part_then_another_controller(way)
                finally:
                    for running in self.controllers:
                        running.kill()
                    self.controllers = []
                    with sim.controller_lock(self):
                        sim.remove_shm()
                        sim.remove_state()

    def lost_part_then_another_controller(self, way):
        controller = self.start_controller("--serve", "--xmlrpc-port", "0",
                                           "--vacuum-ms", "40", "--release-ms", "40")
        port = controller.url.split(":")[2].split("/")[0]
        server = controller.proxy()
        self.open_page(controller)
        self.assertEqual(server.setGripper(True), 1)
        sim.wait_until(lambda: server.getStatus()["status"] == 1, "gripped")
        self.assertTrue(server.sim.slipPart())
        self.wait_page(lambda: self.attr("lost-parts", "data-count") == "1",
                       "the lost part listed")
        self.wait_page(lambda: self.attr("plot", "data-lost-marks") == "1",
                       "the lost part marked")

        if way == signal.SIGKILL:
            controller.kill()
        else:
            self.assertEqual(controller.stop(way), 0, controller.log())
        self.start_controller("--serve", "--xmlrpc-port", port)
        self.wait_page(lambda: self.attr("connection", "data-connection") == "connected" and
                       self.el("q-lost").text == "0", "the new controller's figures")
        self.wait_page(lambda: self.attr("plot", "data-lost-marks") == "0",
                       "the old controller's mark gone from the plot")
        self.assertEqual(self.attr("lost-parts", "data-count"), "0")
        current = self.driver.find_elements(By.CSS_SELECTOR, "#lost-parts li:not(.earlier)")
        self.assertEqual([item.text for item in current], [])
        earlier = self.el("lost-parts").text
        self.assertIn("earlier", earlier)
        self.assertIn("counted by the controller that answered until", earlier)
        self.screenshot("page-new-controller-%s.png" % way.name)

    def test_disconnected_values_are_greyed_and_a_new_controller_starts_clean(self):
        controller = self.start_controller("--serve", "--xmlrpc-port", "0")
        port = controller.url.split(":")[2].split("/")[0]
        self.driver.set_window_size(390, 1400)
        self.open_page(controller)
        self.click("btn-part-absent")
        self.wait_page(lambda: self.result("result-sim")[0] == "ok", "the part taken away")
        self.click("btn-grip")
        self.wait_page(lambda: self.result("result-gripper")[0] != "pending", "Grip answered")
        self.assertEqual(controller.stop(signal.SIGTERM), 0, controller.log())
        self.wait_page(lambda: self.attr("connection", "data-connection") == "disconnected",
                       "the page to show it is disconnected")
        greyed = self.driver.execute_script("""
            return [...document.querySelectorAll(
                "#status, #sim-part, #sim-input, #loads tbody, #events, .outputs, .result, " +
                ".toggle")]
              .filter((e) => Number(getComputedStyle(e).opacity) > 0.5).map((e) => e.id ||
                                                                         e.className);""")
        self.assertEqual(greyed, [])
        banner = self.el("stale-banner").text
        self.assertNotIn("Failed to fetch", banner)
        self.assertIn("controller", banner)
        self.screenshot("page-disconnected-390.png")

        self.start_controller("--serve", "--xmlrpc-port", port)
        self.wait_page(lambda: self.attr("connection", "data-connection") == "connected",
                       "the page to reconnect")
        for output in ("result-gripper", "result-sim"):
            self.assertEqual(self.result(output)[0], "idle", "%s kept the old controller's line"
                             % output)
        self.wait_page(lambda: self.attr("sim-part", "data-value") == "true",
                       "the new controller's part")


def main():
    global SCREENSHOTS
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    sim.SIM = os.path.abspath(sys.argv.pop(1))
    SCREENSHOTS = os.path.abspath(sys.argv.pop(1))
    browser, driver = chromium_paths()
    missing = [name for name, ok in (("python3-selenium", webdriver is not None),
                                     ("chromium", browser), ("chromium-driver", driver)) if not ok]
    if missing:
        print("browser test: missing " + ", ".join(missing) +
              " (bash scripts/deps.sh test installs them)", file=sys.stderr)
        sys.exit(1 if os.environ.get("CI") else SKIP)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()

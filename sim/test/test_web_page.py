#!/usr/bin/env python3
"""The gripper's page in a real browser (headless Chromium through Selenium).

Usage: test_web_page.py PATH_OF_TOLVAN_SIM SCREENSHOT_FOLDER [unittest arguments]

Exits 77 (ctest: skipped) when Selenium, Chromium or its driver are missing, unless CI is
set: there the browser test must run. Assertions read the page's DOM, never pixels.
"""
import os
import shutil
import signal
import sys
import tempfile
import time
import unittest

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
            return faults;""")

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

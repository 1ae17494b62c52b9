// The gripper's page: polls the controller over XML-RPC, draws what it answers and sends
// what the buttons ask for. Only answers received in the last moment count as live.
"use strict";

const RPC_URL = "/RPC2";
const POLL_MS = 100;         // getStatus at the monitor's own pace
const SLOW_EVERY = 5;        // loads, events and the simulation's state every 5th poll
const CALL_TIMEOUT_MS = 700; // a poll not answered by then counts as a lost connection
const STALE_MS = 800;        // no answer for this long: disconnected (within a second)
const RETRY_MS = 250;
const WINDOW_S = 30;
const THRESHOLD_V = 12.0;
const WATCH_MS = 3000;       // how long a Grip or Release is followed on the page

const LOAD_ROWS = [
  ["mass", "mass", "kg"],
  ["x", "centre of gravity x", "m"],
  ["y", "centre of gravity y", "m"],
  ["z", "centre of gravity z", "m"],
  ["xx", "inertia xx", "kg·m²"],
  ["yy", "inertia yy", "kg·m²"],
  ["zz", "inertia zz", "kg·m²"],
  ["xy", "inertia xy", "kg·m²"],
  ["xz", "inertia xz", "kg·m²"],
  ["yz", "inertia yz", "kg·m²"],
];

// The remote status codes of getStatus.
const STATUS_NAMES = {0: "nothing yet", 1: "gripped", 2: "no part", 3: "released"};

const $ = (id) => document.getElementById(id);

const state = {
  live: false,
  everLive: false,
  lastAnswerAt: 0,      // performance.now() of the last complete poll
  lastAnswerClock: null, // wall-clock Date of it, for the stale banner
  samples: [],          // {t, input, power, grip, release}, oldest first
  needFullHistory: true,
  lastHistoryAt: 0,
  polls: 0,
  status: null,         // last getStatus answer while live
  activation: null,     // {result: "ok"|"failed"|"none", error} from sim.getSimState
};

function call(method, params = [], timeoutMs = CALL_TIMEOUT_MS) {
  return XmlRpc.call(RPC_URL, method, params, timeoutMs);
}

// ---- connection ----

function setLive(live, reason) {
  if (live === state.live && state.everLive) return;
  state.live = live;
  document.body.dataset.live = String(live);
  const badge = $("connection");
  badge.dataset.since = String(Date.now());
  if (live) {
    // A controller answering again may be another one: the old one's answers are no
    // answers of this one.
    if (state.everLive) {
      for (const id of ["result-gripper", "result-sim"]) {
        $(id).dataset.state = "idle";
        $(id).textContent = "\u00a0";
      }
      if (typeof Incidents !== "undefined") Incidents.reconnected();
    }
    state.everLive = true;
    badge.dataset.connection = "connected";
    $("connection-text").textContent = "connected";
    $("stale-banner").hidden = true;
  } else {
    badge.dataset.connection = state.everLive ? "disconnected" : "connecting";
    $("connection-text").textContent =
        state.everLive ? "disconnected — reconnecting" : "connecting…";
    if (state.everLive) {
      $("stale-since").textContent =
          (state.lastAnswerClock ? clockText(state.lastAnswerClock) : "the start") +
          (reason ? " (" + reason + ")" : "");
      $("stale-banner").hidden = false;
    }
    state.needFullHistory = true;
    state.status = null;
    state.activation = null;
    showStatusUnknown();
  }
  for (const button of document.querySelectorAll("button")) button.disabled = !live;
}

function showStatusUnknown() {
  const status = $("status");
  status.dataset.status = "unknown";
  status.textContent = "unknown";
  $("status-note").textContent = state.everLive ? "not live: no answer from the controller" : " ";
  for (const id of ["activated", "mounted", "input-value"]) {
    $(id).dataset.value = "";
    $(id).textContent = "—";
  }
  for (const name of ["power", "grip", "release"]) $("out-" + name).dataset.on = "unknown";
}

// ---- polling ----

const EVENTS_KEPT = 1000;  // as many as the controller keeps
// The events received so far, oldest first, and the number the next one will have.
const feed = {events: [], next: 0};

// The samples after the newest one the page has; the whole window after a reconnection.
function fetchHistory(full) {
  const span = new XmlRpc.Double(WINDOW_S);
  if (full || !state.samples.length) return call("sim.getHistory", [span]);
  const newest = state.samples[state.samples.length - 1].t;
  return call("sim.getHistory", [span, new XmlRpc.Double(newest)]);
}

// Only the events published since the last call; all that are kept after a reconnection.
async function fetchEvents(full) {
  const answer = await call("sim.getEvents", [full ? 0 : feed.next]);
  feed.events = (full ? [] : feed.events).concat(answer.events).slice(-EVENTS_KEPT);
  feed.next = answer.next;
  return feed.events;
}

async function poll() {
  const started = performance.now();
  try {
    const status = await call("getStatus");
    const full = state.needFullHistory;
    const history = await fetchHistory(full);
    let extra = null;
    if (full || state.polls % SLOW_EVERY === 0) {
      extra = {
        payload: await call("sim.getPayload"),
        toolLoad: await call("sim.getToolLoad"),
        events: await fetchEvents(full),
        sim: await call("sim.getSimState"),
      };
    }
    state.lastHistoryAt = started;
    mergeHistory(history, full);
    state.needFullHistory = false;
    state.polls += 1;
    state.lastAnswerAt = performance.now();
    state.lastAnswerClock = new Date();
    setLive(true);
    showStatus(status);
    showOutputs();
    if (extra) showExtra(extra, full);
    $("updated").textContent = "updated " + clockText(state.lastAnswerClock);
  } catch (error) {
    // A fault still means the controller answers; only a lost call is a lost connection.
    if (error instanceof XmlRpcFault) {
      state.lastAnswerAt = performance.now();
      showFault("polling", error);
    } else {
      setLive(false, lostReason(error));
    }
  }
  drawPlot();
  const wait = state.live ? Math.max(0, POLL_MS - (performance.now() - started)) : RETRY_MS;
  setTimeout(poll, wait);
}

// The browser's own words for a refused connection ("Failed to fetch", "NetworkError ...")
// say nothing to a person; the call's time-out does.
function lostReason(error) {
  if (error.message.startsWith("unreachable:")) {
    return "the controller is not running at this address, or the network is down";
  }
  return error.message;
}

// Catches a poll that hangs longer than its own time-out would suggest.
function watchdog() {
  // A hidden tab's timers are slowed to once a second; that is no lost connection.
  if (document.hidden) return;
  if (state.live && performance.now() - state.lastAnswerAt > STALE_MS) {
    setLive(false, "no answer for " + STALE_MS + " ms");
    drawPlot();
  }
}

function mergeHistory(history, full) {
  if (full) {
    state.samples = history.slice();
  } else {
    const lastT = state.samples.length ? state.samples[state.samples.length - 1].t : -Infinity;
    for (const sample of history) if (sample.t > lastT) state.samples.push(sample);
  }
  if (state.samples.length) {
    const from = state.samples[state.samples.length - 1].t - WINDOW_S - 1;
    const first = state.samples.findIndex((s) => s.t >= from);
    if (first > 0) state.samples.splice(0, first);
  }
}

function showStatus(answer) {
  state.status = answer;
  const status = $("status");
  let name;
  let note = " ";
  if (answer.success !== 1) {
    name = "error";
    note = "the published status could not be read (getStatus answered success 0)";
  } else if (state.activation && state.activation.result === "failed") {
    // The controller knows why nothing is published; "nothing yet" would hide it.
    name = "activation failed";
    const reason = (state.activation.error || "the controller gave no reason").replace(/\.+$/, "");
    note = "activate failed: " + reason + ". No monitor runs, so a grip or release is posted but not carried out; " +
           "\u201cactivated\u201d below is onBind\u2019s flag, which stays set.";
  } else {
    name = STATUS_NAMES[answer.status] || "code " + answer.status;
    if (answer.status === 0) {
      note = answer.activated ? "activated; the monitor has published nothing yet"
                              : "the device is not activated in this controller";
    }
  }
  status.dataset.status = name.replace(/ /g, "-");
  status.textContent = name;
  $("status-note").textContent = note;
  flag("activated", answer.success === 1 ? answer.activated : null);
  flag("mounted", answer.success === 1 ? answer.mounted : null);
}

function flag(id, value) {
  const element = $(id);
  element.dataset.value = value === null ? "" : String(value === 1);
  element.textContent = value === null ? "—" : value === 1 ? "yes" : "no";
}

function showOutputs() {
  const last = state.samples[state.samples.length - 1];
  for (const name of ["power", "grip", "release"]) {
    $("out-" + name).dataset.on = last ? String(last[name]) : "unknown";
  }
  const input = $("input-value");
  if (!last) {
    input.dataset.value = "";
    input.textContent = "—";
  } else if (last.input === null) {
    input.dataset.value = "none";
    input.textContent = "no record";
  } else {
    input.dataset.value = String(last.input);
    input.textContent = last.input.toFixed(2) + " V";
  }
}

function showExtra(extra, full) {
  const body = $("loads").tBodies[0];
  if (!body.rows.length) {
    for (const [, label, unit] of LOAD_ROWS) {
      const row = body.insertRow();
      row.insertCell().textContent = label;
      const unitCell = row.insertCell();
      unitCell.textContent = unit;
      unitCell.className = "unit";
      row.insertCell().className = "live";
      row.insertCell().className = "live";
    }
  }
  LOAD_ROWS.forEach(([key], i) => {
    const cells = body.rows[i].cells;
    cells[2].textContent = formatNumber(extra.payload[key]);
    cells[2].dataset.value = String(extra.payload[key]);
    cells[3].textContent = formatNumber(extra.toolLoad[key]);
    cells[3].dataset.value = String(extra.toolLoad[key]);
  });
  $("loads").dataset.payloadMass = String(extra.payload.mass);

  const list = $("events");
  if (full || Number(list.dataset.count) !== feed.next) {
    list.replaceChildren();
    for (const event of extra.events.slice().reverse()) {
      const item = document.createElement("li");
      const time = document.createElement("time");
      const when = new Date(event.timestamp * 1000);
      time.dateTime = when.toISOString();
      time.textContent = clockText(when);
      const kind = document.createElement("span");
      kind.className = "kind kind-" + event.kind;
      kind.textContent = event.kind + " ";
      const code = document.createElement("span");
      code.className = "code";
      code.textContent = "code " + event.code;
      kind.append(code);
      const message = document.createElement("span");
      message.textContent = event.message + " (" + event.class + " " + event.instance + ")";
      item.append(time, kind, message);
      list.append(item);
    }
    list.dataset.count = String(feed.next);
    showEventsEmpty();
  }

  const sim = extra.sim;
  // Only controllers that publish their lifecycle results carry these fields.
  state.activation = typeof sim.activation === "string"
      ? {result: sim.activation, error: sim.activation_error || ""}
      : null;
  if (state.status) showStatus(state.status);
  simState("sim-part", sim.part_present, "present", "absent");
  simState("sim-input", sim.input_present, "present", "absent");
  for (const name of ["power", "grip", "release"]) {
    $("btn-refuse-" + name).setAttribute("aria-pressed", String(sim["refuse_" + name]));
  }
}

// "None published." only while neither the device's events nor the lost parts list any.
function showEventsEmpty() {
  $("events-empty").hidden = $("events").children.length + $("lost-parts").children.length > 0;
}

function simState(id, on, yes, no) {
  $(id).dataset.value = String(on);
  $(id).textContent = on ? yes : no;
}

// ---- buttons ----

function showResult(id, kind, text) {
  const output = $(id);
  output.dataset.state = kind;
  output.textContent = clockText(new Date()) + "  " + text;
}

function showFault(what, error) {
  showResult("result-sim", "error", what + ": " + error.message);
}

async function send(resultId, label, method, params, judge) {
  showResult(resultId, "pending", label + " …");
  try {
    const answer = await call(method, params, 2000);
    const [kind, text] = judge(answer);
    showResult(resultId, kind, label + " → " + text);
    return kind === "ok";
  } catch (error) {
    showResult(resultId, "error", label + " failed: " + error.message);
    return false;
  }
}

const SET_GRIPPER_ANSWERS = {
  1: ["ok", "1: posted"],
  0: ["error", "0: nothing done, the device is not activated"],
  "-1": ["error", "-1: posting the action failed"],
};

async function gripperCommand(grip) {
  const label = grip ? "setGripper(true)" : "setGripper(false)";
  const posted = await send("result-gripper", label, "setGripper", [grip],
      (answer) => SET_GRIPPER_ANSWERS[answer] || ["error", "unexpected answer " + answer]);
  if (!posted) return;
  // After a failed activation no monitor takes the posted action: say so at once.
  const noMonitor = state.activation && state.activation.result === "failed"
      ? "; no monitor runs (activation failed), so nothing carries it out" : "";
  if (noMonitor) showResult("result-gripper", "pending", `${label} → 1: posted${noMonitor}`);
  // The answer only says the action was posted; follow it until the gripper reports.
  const target = grip ? ["gripped", "no part"] : ["released"];
  const started = performance.now();
  while (performance.now() - started < WATCH_MS) {
    await new Promise((resolve) => setTimeout(resolve, 50));
    if (!state.live) {
      showResult("result-gripper", "error", label + " → 1: posted, then the connection was lost");
      return;
    }
    const name = $("status").textContent;
    if (target.includes(name)) {
      const ms = Math.round(performance.now() - started);
      showResult("result-gripper", name === "no part" ? "error" : "ok",
                 `${label} → 1: posted; ${name} after about ${ms} ms`);
      return;
    }
  }
  const output = $(grip ? "out-grip" : "out-release").dataset.on === "true" ? "on" : "off";
  showResult("result-gripper", "error",
             `${label} → 1: posted, but the gripper is not ${target[0]} after ` +
             `${WATCH_MS / 1000} s (${grip ? "grip" : "release"} output ${output})${noMonitor}`);
}

function simCommand(label, method, params) {
  return send("result-sim", label, method, params,
              (answer) => (answer === true ? ["ok", "done"] : ["error", "answered " + answer]));
}

function wireButtons() {
  $("btn-grip").addEventListener("click", () => gripperCommand(true));
  $("btn-release").addEventListener("click", () => gripperCommand(false));
  $("btn-part-present").addEventListener(
      "click", () => simCommand("part present", "sim.setPartPresent", [true]));
  $("btn-part-absent").addEventListener(
      "click", () => simCommand("part absent", "sim.setPartPresent", [false]));
  $("btn-input-present").addEventListener(
      "click", () => simCommand("input record present", "sim.setInputPresent", [true]));
  $("btn-input-absent").addEventListener(
      "click", () => simCommand("input record absent", "sim.setInputPresent", [false]));
  for (const name of ["power", "grip", "release"]) {
    const button = $("btn-refuse-" + name);
    button.addEventListener("click", async () => {
      const refuse = button.getAttribute("aria-pressed") !== "true";
      if (await simCommand((refuse ? "refuse " : "accept ") + name + " writes",
                           "sim.failOutput", [name, refuse])) {
        button.setAttribute("aria-pressed", String(refuse));
      }
    });
  }
  $("btn-hwready").addEventListener("click",
                                    () => simCommand("hardware ready", "sim.hardwareReady", []));
  $("btn-restart").addEventListener(
      "click", () => simCommand("restart hardware", "sim.restartHardware", []));
}

// ---- plot ----

const COLORS = {
  input: "#2563eb", threshold: "#dc2626", grid: "#e2e8f0", text: "#64748b",
  power: "#7c3aed", grip: "#16a34a", release: "#ea580c",
};

const LANES = ["power", "grip", "release"];

function drawPlot() {
  const canvas = $("plot");
  const g = clearCanvas(canvas);
  const p = plotGeometry(canvas.clientWidth, canvas.clientHeight, state.samples);
  drawVoltageGrid(g, p);
  drawTimeAxis(g, canvas, p);
  drawThreshold(g, p);
  drawInput(g, p, state.samples);
  LANES.forEach((name, i) => drawLane(g, p, state.samples, name, i));
  drawThresholdLabel(g, p);
  // Lost parts, as the grip-quality card saw them.
  if (typeof GripQuality !== "undefined") {
    GripQuality.markPlot(g, p.x, p.top, p.plotBottom, p.now - WINDOW_S);
  }
  if (!state.live) drawNotLive(g, p);
  describePlot(canvas, state.samples);
}

// Matches the canvas to its size on screen at the display's pixel ratio, blank.
function clearCanvas(canvas) {
  const ratio = window.devicePixelRatio || 1;
  const width = canvas.clientWidth;
  const height = canvas.clientHeight;
  if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
  }
  const g = canvas.getContext("2d");
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, width, height);
  g.font = "12px system-ui, sans-serif";
  return g;
}

// Where everything goes: the input's area above the output lanes, the time axis below,
// the newest sample at the right edge, and the scales from time and volts to pixels.
function plotGeometry(width, height, samples) {
  const p = {width, height, left: 56, right: 14, top: 10, laneHeight: 16, laneGap: 6,
             axisHeight: 20};
  p.lanesTop = height - p.axisHeight - LANES.length * (p.laneHeight + p.laneGap);
  p.plotBottom = p.lanesTop - 14;
  p.plotWidth = width - p.left - p.right;
  const last = samples[samples.length - 1];
  p.now = last ? last.t : 0;
  p.x = (t) => p.left + p.plotWidth * (1 - (p.now - t) / WINDOW_S);
  let maxV = 26;
  for (const s of samples) if (s.input !== null && s.input > maxV - 2) maxV = s.input + 2;
  p.maxV = maxV;
  p.y = (v) => p.plotBottom - (p.plotBottom - p.top) * (v / maxV);
  return p;
}

function drawVoltageGrid(g, p) {
  g.strokeStyle = COLORS.grid;
  g.fillStyle = COLORS.text;
  g.lineWidth = 1;
  g.textAlign = "right";
  g.textBaseline = "middle";
  for (let v = 0; v <= p.maxV; v += 6) {
    g.beginPath();
    g.moveTo(p.left, p.y(v) + 0.5);
    g.lineTo(p.width - p.right, p.y(v) + 0.5);
    g.stroke();
    g.fillText(v + " V", p.left - 8, p.y(v));
  }
}

// Vertical grid lines with their labels, far enough apart to read on a narrow screen:
// every 5 s if they fit. The canvas says how many there are and how much room they have.
function drawTimeAxis(g, canvas, p) {
  g.textAlign = "center";
  g.textBaseline = "top";
  const labelWidth = g.measureText("\u221230 s").width;
  const step = [5, 10, 15, 30].find((k) => (p.plotWidth * k) / WINDOW_S >= labelWidth + 12) || 30;
  canvas.dataset.axisLabels = String(Math.floor(WINDOW_S / step) + 1);
  canvas.dataset.axisLabelRoom = String(Math.floor((p.plotWidth * step) / WINDOW_S - labelWidth));
  for (let s = 0; s <= WINDOW_S; s += step) {
    const px = p.left + p.plotWidth * (1 - s / WINDOW_S);
    g.beginPath();
    g.moveTo(px + 0.5, p.top);
    g.lineTo(px + 0.5, p.height - p.axisHeight);
    g.stroke();
    g.fillText(s === 0 ? "now" : "−" + s + " s", px, p.height - p.axisHeight + 4);
  }
}

function drawThreshold(g, p) {
  g.strokeStyle = COLORS.threshold;
  g.setLineDash([6, 4]);
  g.lineWidth = 1.5;
  g.beginPath();
  g.moveTo(p.left, p.y(THRESHOLD_V));
  g.lineTo(p.width - p.right, p.y(THRESHOLD_V));
  g.stroke();
  g.setLineDash([]);
}

// The threshold's label, drawn after the trace on a background of its own so that a trace
// passing under it (on a narrow plot it always does) does not cross the words.
function drawThresholdLabel(g, p) {
  const text = "12.0 V: above it reads gripped";
  const x = p.left + 6;
  const y = p.y(THRESHOLD_V) - 3;
  g.textAlign = "left";
  g.textBaseline = "bottom";
  const width = g.measureText(text).width;
  g.fillStyle = "rgba(255, 255, 255, 0.85)";
  g.fillRect(x - 3, y - 15, width + 6, 15);
  g.fillStyle = COLORS.threshold;
  g.fillText(text, x, y);
}

// The input over the window; a gap where its record was missing.
function drawInput(g, p, samples) {
  g.strokeStyle = COLORS.input;
  g.lineWidth = 2;
  g.beginPath();
  let drawing = false;
  for (const s of samples) {
    if (p.now - s.t > WINDOW_S || s.input === null) {
      drawing = false;
      continue;
    }
    if (drawing) g.lineTo(p.x(s.t), p.y(s.input));
    else g.moveTo(p.x(s.t), p.y(s.input));
    drawing = true;
  }
  g.stroke();
}

// Output `name`'s lane, number `index` from the top: a bar wherever it was on.
function drawLane(g, p, samples, name, index) {
  const laneTop = p.lanesTop + index * (p.laneHeight + p.laneGap);
  g.fillStyle = "#f1f5f9";
  g.fillRect(p.left, laneTop, p.plotWidth, p.laneHeight);
  g.fillStyle = COLORS[name];
  let onFrom = null;
  for (let k = 0; k < samples.length; k++) {
    const s = samples[k];
    if (s[name] && onFrom === null) onFrom = s.t;
    const end = !s[name] || k === samples.length - 1;
    if (onFrom !== null && end) {
      const from = Math.max(p.x(onFrom), p.left);
      const to = p.x(s.t);
      if (to > from) g.fillRect(from, laneTop, to - from, p.laneHeight);
      onFrom = null;
    }
  }
  g.fillStyle = COLORS.text;
  g.textAlign = "right";
  g.textBaseline = "middle";
  g.fillText(name, p.left - 8, laneTop + p.laneHeight / 2);
}

// Greys the plot and says why nothing new comes.
function drawNotLive(g, p) {
  g.fillStyle = "rgba(241, 245, 249, 0.7)";
  g.fillRect(p.left, p.top, p.plotWidth, p.height - p.axisHeight - p.top);
  g.fillStyle = "#991b1b";
  g.font = "600 16px system-ui, sans-serif";
  g.textAlign = "center";
  g.textBaseline = "middle";
  let text = state.everLive ? "not live: the controller does not answer" : "connecting…";
  // A narrow plot gets the short form rather than a line cut at both edges.
  if (g.measureText(text).width > p.plotWidth - 12) text = state.everLive ? "not live" : text;
  // A quarter down, clear of the threshold's label (the middle is near 12 V).
  g.fillText(text, p.left + p.plotWidth / 2, p.top + (p.plotBottom - p.top) / 4);
}

// What the plot shows, as attributes a test or a script can read.
function describePlot(canvas, samples) {
  const last = samples[samples.length - 1];
  canvas.dataset.live = String(state.live);
  canvas.dataset.samples = String(samples.length);
  canvas.dataset.threshold = String(THRESHOLD_V);
  canvas.dataset.lastVoltage = last && last.input !== null ? String(last.input) : "";
  canvas.dataset.lastTime = last ? String(last.t) : "";
  for (const name of LANES) {
    canvas.dataset["last" + name[0].toUpperCase() + name.slice(1)] = last ? String(last[name]) : "";
  }
}

// ---- helpers ----

function formatNumber(value) {
  if (typeof value !== "number") return "—";
  return String(Number(value.toPrecision(6)));
}

function clockText(date) {
  const two = (n) => String(n).padStart(2, "0");
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}.` +
         String(date.getMilliseconds()).padStart(3, "0");
}

document.addEventListener("DOMContentLoaded", () => {
  $("rpc-url").textContent = new URL(RPC_URL, location.href).href;
  wireButtons();
  for (const element of document.querySelectorAll(
           "#status, #status-note, #activated, #mounted, #input-value, .outputs, #loads tbody, " +
           "#events, .sim-row .state, .toggle, .result")) {
    element.classList.add("live");
  }
  setLive(false);
  window.addEventListener("resize", drawPlot);
  setInterval(watchdog, 100);
  poll();
});

// The incidents card: what the monitor kept of each dropped, missed or stuck part
// (getIncidents), and the chosen incident's trace (getIncidentTrace) drawn as SVG: the input
// against the 12.0 V threshold, the grip and release outputs as lanes, where the monitor
// took a command and the incident's moment. The list is asked for once a second and drawn
// again only when it changed; a trace is fetched only when it is chosen. A controller whose
// plug-in has no such methods (a fault) hides the card and is asked again only now and then,
// and at once after a reconnection. Everything the controller sends goes in as text.
"use strict";

const Incidents = (() => {
  const POLL_MS = 1000;       // incidents are listed a second after their moment
  const RECHECK_MS = 30000;   // a controller without the methods, asked again
  const TIMEOUT_MS = 700;
  const TRACE_TIMEOUT_MS = 2000;
  const THRESHOLD_V = 12.0;
  // An incident's trace runs from 2 s before its moment to 1 s after; the view starts a
  // little earlier, so that the grip a "no vacuum" began with (2 s and up to a reading or
  // two before its moment) shows.
  const FROM_MS = -2100;
  const TO_MS = 1000;
  const SVG_NS = "http://www.w3.org/2000/svg";
  // Reasons in words, and what each means.
  const REASONS = {
    part_lost: ["part lost", "the input fell below 12.0 V with the grip on"],
    no_vacuum: ["no vacuum", "no reading above 12.0 V within 2 s of the grip"],
    stuck_part: ["part stuck", "the input stayed above 12.0 V for 1 s after the release"],
  };
  const ACTIONS = {0: "grip", 1: "release"};
  const state = {
    supported: null,  // null until the first answer, false while the methods are missing
    listKey: null,    // what the drawn list shows: an equal answer draws nothing
    incidents: [],    // as answered, oldest first
    chosen: null,     // {id, time} of the chosen incident
    trace: null,      // its getIncidentTrace answer
    timer: null,
    polls: 0,
    renders: 0,
  };
  const $ = (id) => document.getElementById(id);

  const reasonWords = (reason) => (REASONS[reason] ? REASONS[reason][0] : String(reason));
  const sameIncident = (a, b) => a && b && a.id === b.id && a.time === b.time;

  function timeText(seconds) {
    if (!Number.isFinite(seconds)) return "\u2014";
    const when = new Date(seconds * 1000);
    if (new Date().toDateString() === when.toDateString()) return clockText(when);
    const two = (n) => String(n).padStart(2, "0");
    return `${when.getFullYear()}-${two(when.getMonth() + 1)}-${two(when.getDate())} ` +
           clockText(when);
  }

  // ---- polling ----

  function schedule(ms) {
    clearTimeout(state.timer);
    state.timer = setTimeout(poll, ms);
  }

  async function poll() {
    let wait = POLL_MS;
    try {
      const answer = await XmlRpc.call("/RPC2", "getIncidents", [], TIMEOUT_MS);
      setSupported(true, "");
      take(answer);
    } catch (error) {
      // A fault: this plug-in has no such method. A lost connection is the status card's to
      // show; the list stays, greyed.
      if (error instanceof XmlRpcFault) {
        setSupported(false, error.message);
        wait = RECHECK_MS;
      }
    }
    state.polls += 1;
    $("incidents").dataset.polls = String(state.polls);
    schedule(wait);
  }

  function setSupported(supported, why) {
    if (state.supported === supported) return;
    state.supported = supported;
    const card = $("incidents");
    card.hidden = !supported;
    card.dataset.supported = String(supported);
    card.dataset.unsupportedWhy = why;
    if (!supported) {
      state.listKey = null;
      clearTrace("Choose an incident to see its trace.");
    }
  }

  // A controller answers again, maybe another one: ask at once.
  function reconnected() {
    schedule(0);
  }

  // ---- the list ----

  function take(answer) {
    const list = Array.isArray(answer.incidents) ? answer.incidents : [];
    const key = JSON.stringify([answer.success, answer.found, answer.dropped,
                                list.map((i) => [i.id, i.reason, i.time])]);
    if (key === state.listKey) return;
    state.incidents = list;
    drawList(answer, list);
    state.listKey = key;
    // The chosen one is no longer kept, or another controller answers.
    if (state.chosen && !list.some((i) => sameIncident(i, state.chosen))) {
      clearTrace(`Incident ${state.chosen.id} is no longer kept by the controller.`);
    }
  }

  function drawList(answer, list) {
    const card = $("incidents");
    const items = $("incident-list");
    items.replaceChildren(...list.slice().reverse().map(listItem));
    markChosen();
    const found = Number(answer.found) || 0;
    const dropped = Number(answer.dropped) || 0;
    $("incidents-counts").textContent = found === 0 ? "none found"
        : `${found} found, ${dropped} dropped` + (dropped ? " (the newest 16 are kept)" : "");
    $("incidents-empty").hidden = list.length > 0;
    $("incidents-monitor").hidden = answer.success !== 0;
    card.dataset.found = String(found);
    card.dataset.dropped = String(dropped);
    card.dataset.listed = String(list.length);
    state.renders += 1;
    card.dataset.renders = String(state.renders);
  }

  function listItem(incident) {
    const item = document.createElement("li");
    const button = document.createElement("button");
    button.type = "button";
    button.className = "incident";
    button.dataset.id = String(incident.id);
    button.dataset.reason = String(incident.reason);
    button.setAttribute("aria-pressed", "false");
    const id = document.createElement("span");
    id.className = "incident-id";
    id.textContent = "#" + incident.id;
    const reason = document.createElement("span");
    reason.className = "incident-reason reason-" + String(incident.reason).replace(/[^a-z_]/g, "");
    reason.textContent = reasonWords(incident.reason);
    if (REASONS[incident.reason]) reason.title = REASONS[incident.reason][1];
    const time = document.createElement("time");
    if (Number.isFinite(incident.time)) time.dateTime = new Date(incident.time * 1000).toISOString();
    time.textContent = timeText(incident.time);
    button.append(id, reason, time);
    button.addEventListener("click", () => choose(incident));
    item.append(button);
    return item;
  }

  function markChosen() {
    for (const button of $("incident-list").querySelectorAll("button.incident")) {
      const chosen = state.chosen !== null && button.dataset.id === String(state.chosen.id);
      button.setAttribute("aria-pressed", String(chosen));
    }
  }

  // ---- the chosen incident ----

  async function choose(incident) {
    state.chosen = {id: incident.id, time: incident.time};
    markChosen();
    caption(`Incident #${incident.id}: fetching its trace…`);
    let answer;
    try {
      answer = await XmlRpc.call("/RPC2", "getIncidentTrace", [incident.id], TRACE_TIMEOUT_MS);
    } catch (error) {
      if (sameIncident(state.chosen, incident)) {
        // Not the trace of another incident under this one's caption.
        state.trace = null;
        $("incident-view").dataset.drawn = "false";
        $("incident-trace").dataset.id = "";
        caption(`Incident #${incident.id}: its trace could not be fetched (${error.message}).`);
      }
      return;
    }
    if (!sameIncident(state.chosen, incident)) return;  // another was chosen meanwhile
    if (!sameIncident(answer, incident) || !Array.isArray(answer.rows)) {
      clearTrace(`Incident #${incident.id} is no longer kept by the controller.`);
      return;
    }
    state.trace = answer;
    $("incident-view").dataset.drawn = "true";
    caption(`Incident #${answer.id}: ${reasonWords(answer.reason)} at ${timeText(answer.time)}` +
            (REASONS[answer.reason] ? ` \u2014 ${REASONS[answer.reason][1]}.` : "."));
    drawTrace();
  }

  function caption(text) {
    $("incident-caption").textContent = text;
  }

  function clearTrace(text) {
    state.chosen = null;
    state.trace = null;
    markChosen();
    caption(text);
    $("incident-view").dataset.drawn = "false";
    const svg = $("incident-trace");
    svg.replaceChildren();
    svg.dataset.id = "";
    svg.dataset.points = "0";
  }

  // ---- drawing the trace ----

  function node(parent, name, attributes, text) {
    const element = document.createElementNS(SVG_NS, name);
    for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, value);
    if (text !== undefined) element.textContent = text;
    parent.append(element);
    return element;
  }

  // Where everything goes: the input's area, the two output lanes under it, the time axis
  // and its title at the bottom; the scales from milliseconds and volts to pixels.
  function geometry(width, height, rows) {
    const g = {width, height, left: 52, right: 12, top: 22, laneHeight: 14, laneGap: 6,
               axisHeight: 36};
    g.lanesTop = height - g.axisHeight - 2 * (g.laneHeight + g.laneGap);
    g.plotBottom = g.lanesTop - 8;
    g.plotWidth = width - g.left - g.right;
    g.x = (ms) => g.left + (g.plotWidth * (ms - FROM_MS)) / (TO_MS - FROM_MS);
    let maxV = 26;
    for (const row of rows) if (row.volts > maxV - 2) maxV = row.volts + 2;
    g.maxV = maxV;
    g.y = (v) => g.plotBottom - ((g.plotBottom - g.top) * v) / maxV;
    return g;
  }

  function drawTrace() {
    const svg = $("incident-trace");
    const trace = state.trace;
    if (!trace) return;
    const width = svg.clientWidth;
    const height = svg.clientHeight;
    if (!width || !height) return;
    const rows = trace.rows;
    const period = Number(trace.period_ms) || 10;
    const g = geometry(width, height, rows);
    svg.replaceChildren();
    svg.setAttribute("viewBox", `0 0 ${width} ${height}`);
    drawAxes(svg, g);
    drawThreshold(svg, g);
    drawLanes(svg, g, rows, period);
    // The command marks under the trace: their labels' backgrounds hide no reading.
    const commands = drawCommands(svg, g, rows);
    const points = drawInput(svg, g, rows, period);
    drawMoment(svg, g, trace.reason);
    drawThresholdLabel(svg, g);
    svg.dataset.id = String(trace.id);
    svg.dataset.reason = String(trace.reason);
    svg.dataset.points = String(points);
    svg.dataset.commands = String(commands);
    svg.dataset.width = String(width);
  }

  function drawAxes(svg, g) {
    for (let v = 0; v <= g.maxV; v += 6) {
      node(svg, "line", {class: "grid", x1: g.left, x2: g.width - g.right, y1: g.y(v),
                         y2: g.y(v)});
      node(svg, "text", {class: "tick tick-volts", x: g.left - 6, y: g.y(v),
                         "text-anchor": "end", "dominant-baseline": "middle",
                         "data-volts": v}, `${v} V`);
    }
    // Every 0.5 s where the labels fit, else every second.
    const step = g.plotWidth / ((TO_MS - FROM_MS) / 500) >= 48 ? 500 : 1000;
    const axisY = g.height - g.axisHeight;
    for (let ms = Math.ceil(FROM_MS / step) * step; ms <= TO_MS; ms += step) {
      node(svg, "line", {class: "grid", x1: g.x(ms), x2: g.x(ms), y1: g.top, y2: axisY});
      const label = ms === 0 ? "0" : (ms > 0 ? "+" : "\u2212") + Math.abs(ms) / 1000 + " s";
      node(svg, "text", {class: "tick tick-time", x: g.x(ms), y: axisY + 4,
                         "text-anchor": ms === TO_MS ? "end" : "middle",
                         "dominant-baseline": "hanging"}, label);
    }
    node(svg, "text", {class: "axis-title", x: g.left + g.plotWidth / 2, y: g.height - 2,
                       "text-anchor": "middle"}, "time from the incident");
  }

  function drawThreshold(svg, g) {
    const y = g.y(THRESHOLD_V);
    node(svg, "line", {class: "threshold", x1: g.left, x2: g.width - g.right, y1: y, y2: y,
                       "data-volts": THRESHOLD_V});
  }

  // The input as the monitor read it: each run of equal readings from its first reading to
  // its last, joined to the next run; a gap while the input was not found. Returns the
  // readings drawn.
  function drawInput(svg, g, rows, period) {
    const lines = [];
    let current = [];
    let readings = 0;
    for (const row of rows) {
      const first = Number(row.t_ms);
      const count = Math.max(1, Number(row.readings) || 1);
      const last = first + (count - 1) * period;
      if (!(row.volts >= 0) || row.status === 4) {
        if (current.length) lines.push(current);
        current = [];
        continue;
      }
      if (last < FROM_MS || first > TO_MS) continue;
      const from = Math.max(first, FROM_MS);
      const to = Math.min(last, TO_MS);
      // The run's readings k = 0 .. count - 1 at first + k * period inside the window.
      readings += Math.floor((to - first) / period + 1e-6) -
                  Math.ceil((from - first) / period - 1e-6) + 1;
      current.push([g.x(from), g.y(row.volts)]);
      if (to > from) current.push([g.x(to), g.y(row.volts)]);
    }
    if (current.length) lines.push(current);
    for (const line of lines) {
      const points = line.map(([x, y]) => `${x.toFixed(1)},${y.toFixed(1)}`).join(" ");
      node(svg, "polyline", {class: "input", points});
    }
    return readings;
  }

  // Each output's lane: a bar wherever the tick had switched it on, one per stretch.
  function drawLanes(svg, g, rows, period) {
    ["grip", "release"].forEach((name, index) => {
      const top = g.lanesTop + index * (g.laneHeight + g.laneGap);
      node(svg, "rect", {class: "lane", x: g.left, y: top, width: g.plotWidth,
                         height: g.laneHeight});
      node(svg, "text", {class: "tick lane-label", x: g.left - 6, y: top + g.laneHeight / 2,
                         "text-anchor": "end", "dominant-baseline": "middle"}, name);
      for (const [start, end] of stretchesOn(rows, name, period)) {
        const from = g.x(Math.max(start, FROM_MS));
        const to = g.x(Math.min(end, TO_MS));
        if (to > from) {
          node(svg, "rect", {class: "on on-" + name, x: from, y: top, width: to - from,
                             height: g.laneHeight});
        }
      }
    });
  }

  // [start, end] in milliseconds of each stretch of rows with output `name` on; a row lasts
  // until the next one begins, the last one for its readings.
  function stretchesOn(rows, name, period) {
    const stretches = [];
    let start = null;
    rows.forEach((row, k) => {
      const on = Number(row[name]) === 1;
      if (on && start === null) start = Number(row.t_ms);
      const next = rows[k + 1];
      const end = next ? Number(next.t_ms)
                       : Number(row.t_ms) + Math.max(1, Number(row.readings) || 1) * period;
      if (start !== null && (!on || !next)) {
        stretches.push([start, on ? end : Number(row.t_ms)]);
        start = null;
      }
    });
    return stretches;
  }

  // Where the monitor took a command (a grip or a release), with the request it came with.
  // Returns how many are marked.
  function drawCommands(svg, g, rows) {
    const placed = [];  // the labels' boxes so far, which a later label must not cover
    let marked = 0;
    for (const row of rows) {
      const name = ACTIONS[row.action];
      const t = Number(row.t_ms);
      if (!name || t < FROM_MS || t > TO_MS) continue;
      const x = g.x(t);
      node(svg, "line", {class: "command command-" + name, x1: x, x2: x, y1: g.top,
                         y2: g.lanesTop + 2 * (g.laneHeight + g.laneGap) - g.laneGap,
                         "data-t-ms": t});
      commandLabel(svg, g, x, name + (row.request ? ` (request ${row.request})` : ""), placed);
      marked += 1;
    }
    return marked;
  }

  // A command's label at the top of its mark, where it fits: on the left first (before a
  // command the input is low, so the trace rarely runs there), then on the right, a line
  // lower where an earlier label is in the way, and as just "grip" or "release" where the
  // whole text fits nowhere. Fits: inside the plot, off the incident's mark and off the
  // boxes in `placed`, to which its own is added.
  function commandLabel(svg, g, x, text, placed) {
    const label = node(svg, "text", {class: "mark-label command-label"}, text);
    const moment = g.x(0);
    const apart = (a, b) => a.x + a.width + 3 <= b.x || b.x + b.width + 3 <= a.x ||
                            a.y + a.height <= b.y || b.y + b.height <= a.y;
    const tryAt = (words, line, right) => {
      label.textContent = words;
      label.setAttribute("x", right ? x + 4 : x - 4);
      label.setAttribute("y", g.top + 12 + 14 * line);
      label.setAttribute("text-anchor", right ? "start" : "end");
      const box = label.getBBox();
      const fits = box.x >= g.left && box.x + box.width <= g.width - g.right &&
                   (box.x >= moment + 2 || box.x + box.width <= moment - 2) &&
                   placed.every((other) => apart(box, other));
      return fits ? box : null;
    };
    let box = null;
    for (const words of [text, text.split(" ")[0]]) {
      for (let line = 0; line < 4 && !box; line++) {
        box = tryAt(words, line, false) || tryAt(words, line, true);
      }
      if (box) break;
    }
    if (!box) box = tryAt(text.split(" ")[0], 0, true) || label.getBBox();
    placed.push(box);
    labelBackground(svg, label, box);
  }

  // A light background under `label` (its box `box`), so that the lines drawn before it do
  // not cross the words.
  function labelBackground(svg, label, box) {
    const back = document.createElementNS(SVG_NS, "rect");
    const attributes = {class: "label-back", x: box.x - 2, y: box.y, width: box.width + 4,
                        height: box.height};
    for (const [key, value] of Object.entries(attributes)) back.setAttribute(key, value);
    svg.insertBefore(back, label);
  }

  function drawMoment(svg, g, reason) {
    const x = g.x(0);
    node(svg, "line", {class: "moment", x1: x, x2: x, y1: g.top - 4, y2: g.plotBottom,
                       "data-t-ms": 0});
    node(svg, "text", {class: "mark-label moment-label", x, y: g.top - 8,
                       "text-anchor": "middle"}, reasonWords(reason));
  }

  // The threshold's label, drawn last on a background of its own, so that the trace that
  // crosses it does not cross the words.
  function drawThresholdLabel(svg, g) {
    const text = node(svg, "text", {class: "threshold-label", x: g.left + 6,
                                    y: g.y(THRESHOLD_V) - 4}, "12.0 V threshold");
    labelBackground(svg, text, text.getBBox());
  }

  document.addEventListener("DOMContentLoaded", () => {
    window.addEventListener("resize", drawTrace);
    poll();
  });

  return {reconnected};
})();

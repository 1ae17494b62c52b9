// The grip-quality card: the monitor's figures (getGripStatistics), the build-up time of
// the last 100 grips the page saw as a plot with the median of the first ten and a warning
// line at twice it, and each lost part marked on the input plot and listed under Events.
// What the page saw of one controller is not carried over to the next: when the counters go
// back (another controller answers at the address, or the same one started again) the
// build-ups start afresh, the plot marks go and the lost parts listed so far are kept only
// as earlier ones. Counters alone cannot tell a new controller that has already counted more
// than the old one; a lost connection alone cannot tell a new controller from a blip.
"use strict";

const GripQuality = (() => {
  const POLL_MS = 250;
  const TIMEOUT_MS = 700;
  const KEEP = 100;      // build-up times plotted
  const BASELINE = 10;   // the first grips, whose median is the reference
  const state = {
    last: null,          // last answer
    buildUps: [],        // {grip, ms} of the grips the page saw, oldest first
    baseline: null,      // median of the first BASELINE build-ups
    lost: [],            // {t (s since the epoch), count} of each lost part seen
  };
  const $ = (id) => document.getElementById(id);

  function median(values) {
    const sorted = values.slice().sort((a, b) => a - b);
    const mid = Math.floor(sorted.length / 2);
    return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  }

  const ms = (v) => (v < 0 ? "—" : `${v.toFixed(1)} ms`);

  // Counters that went back belong to another controller (or one that started again).
  const wentBack = (a, b) =>
    a.grips < b.grips || a.releases < b.releases || a.parts_lost < b.parts_lost;

  // Forgets what came from the controller that answered so far; its lost parts stay listed,
  // marked as earlier.
  function startAfresh() {
    state.last = null;
    state.buildUps = [];
    state.baseline = null;
    state.lost = [];
    const until = new Date().toTimeString().slice(0, 8);
    for (const item of $("lost-parts").querySelectorAll("li:not(.earlier)")) {
      item.classList.add("earlier");
      item.querySelector(".kind").textContent = "Part lost (earlier)";
      item.lastElementChild.textContent +=
          ` \u2014 counted by the controller that answered until ${until}`;
    }
    $("lost-parts").dataset.count = "0";
    drawBuildUps();
  }

  function take(answer) {
    if (state.last && wentBack(answer, state.last)) startAfresh();
    const previous = state.last;
    state.last = answer;
    // A build-up measured since the last answer: a new time (a grip is counted when it is
    // switched, its build-up later). The page misses grips closer together than its poll.
    if (answer.build_up_ms_last >= 0 &&
        (!previous || answer.build_up_ms_last !== previous.build_up_ms_last)) {
      state.buildUps.push({grip: answer.grips, ms: answer.build_up_ms_last});
      if (state.buildUps.length > KEEP) state.buildUps.shift();
      if (state.baseline === null && state.buildUps.length >= BASELINE) {
        state.baseline = median(state.buildUps.slice(0, BASELINE).map((b) => b.ms));
      }
    }
    if (previous && answer.parts_lost > previous.parts_lost) {
      state.lost.push({t: Date.now() / 1000, count: answer.parts_lost});
      // Laid out as the device's own events are.
      const item = document.createElement("li");
      item.className = "lost-part";
      const when = new Date();
      const time = document.createElement("time");
      time.dateTime = when.toISOString();
      time.textContent = when.toTimeString().slice(0, 8);
      const kind = document.createElement("span");
      kind.className = "kind kind-Error";
      kind.textContent = "Part lost";
      const message = document.createElement("span");
      message.textContent = `the input fell below 12.0 V with the grip on ` +
                            `(${answer.parts_lost} so far)`;
      item.append(time, kind, message);
      $("lost-parts").prepend(item);
      $("lost-parts").dataset.count = String(state.lost.length);
      if (typeof showEventsEmpty === "function") showEventsEmpty();
    }
  }

  function show() {
    const a = state.last;
    if (!a) return;
    const set = (id, text) => { $(id).textContent = text; };
    set("q-grips", String(a.grips));
    set("q-releases", String(a.releases));
    set("q-lost", String(a.parts_lost));
    set("q-no-vacuum", String(a.grips_without_vacuum));
    set("q-last", ms(a.build_up_ms_last));
    set("q-p50", ms(a.build_up_ms_p50));
    set("q-p95", ms(a.build_up_ms_p95));
    set("q-release", ms(a.release_ms_last));
    $("q-lost").dataset.alarm = String(a.parts_lost > 0);
    $("q-no-vacuum").dataset.alarm = String(a.grips_without_vacuum > 0);
    set("q-monitor", a.success === 1 ? "" : "The monitor does not run in this process.");
    // The red line needs the first ten grips' median; say so until it is drawn.
    set("q-line", state.baseline !== null ? ""
        : `No line yet: ${state.buildUps.length} of the first ${BASELINE} grips seen.`);
    const card = $("quality");
    card.dataset.grips = String(a.grips);
    card.dataset.partsLost = String(a.parts_lost);
    drawBuildUps();
  }

  function drawBuildUps() {
    const canvas = $("quality-plot");
    const ratio = window.devicePixelRatio || 1;
    const width = canvas.clientWidth;
    const height = canvas.clientHeight;
    if (canvas.width !== Math.round(width * ratio)) canvas.width = Math.round(width * ratio);
    if (canvas.height !== Math.round(height * ratio)) canvas.height = Math.round(height * ratio);
    const g = canvas.getContext("2d");
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.clearRect(0, 0, width, height);
    g.font = "12px system-ui, sans-serif";
    const left = 56, right = 12, top = 10, bottom = 22;
    const points = state.buildUps;
    const warning = state.baseline === null ? null : 2 * state.baseline;
    let maxMs = 10;
    for (const p of points) maxMs = Math.max(maxMs, p.ms * 1.15);
    if (warning !== null) maxMs = Math.max(maxMs, warning * 1.15);
    const x = (i) => left + (width - left - right) * (KEEP <= 1 ? 0 : i / (KEEP - 1));
    const y = (v) => height - bottom - (height - bottom - top) * (v / maxMs);

    g.strokeStyle = "#e2e8f0";
    g.fillStyle = "#475569";
    g.textAlign = "right";
    g.textBaseline = "middle";
    const step = Math.max(10, Math.ceil(maxMs / 4 / 10) * 10);
    for (let v = 0; v <= maxMs; v += step) {
      g.beginPath();
      g.moveTo(left, y(v) + 0.5);
      g.lineTo(width - right, y(v) + 0.5);
      g.stroke();
      g.fillText(`${v} ms`, left - 6, y(v));
    }
    g.textAlign = "center";
    g.textBaseline = "top";
    g.fillText(`the last ${KEEP} grips the page saw, oldest left`, (left + width - right) / 2,
               height - bottom + 6);
    const line = (value, color, label, dash) => {
      g.strokeStyle = color;
      g.setLineDash(dash);
      g.beginPath();
      g.moveTo(left, y(value) + 0.5);
      g.lineTo(width - right, y(value) + 0.5);
      g.stroke();
      g.setLineDash([]);
      g.fillStyle = color;
      g.textAlign = "left";
      g.textBaseline = "bottom";
      g.fillText(label, left + 4, y(value) - 2);
    };
    if (state.baseline !== null) {
      line(state.baseline, "#2563eb", `median of the first ${BASELINE}: ${ms(state.baseline)}`, [4, 3]);
      line(warning, "#dc2626", `warning: twice that, ${ms(warning)}`, [8, 4]);
    }
    points.forEach((p, i) => {
      g.fillStyle = warning !== null && p.ms > warning ? "#dc2626" : "#0f766e";
      g.beginPath();
      g.arc(x(i), y(p.ms), 3, 0, 2 * Math.PI);
      g.fill();
    });
    canvas.dataset.points = String(points.length);
    canvas.dataset.median = state.baseline === null ? "" : String(state.baseline);
    canvas.dataset.warning = warning === null ? "" : String(warning);
    canvas.dataset.aboveWarning =
        String(warning === null ? 0 : points.filter((p) => p.ms > warning).length);
  }

  // Called by the input plot with its own scales: a red mark at each lost part's time.
  function markPlot(g, x, top, bottom, from) {
    g.save();
    g.strokeStyle = "#dc2626";
    g.fillStyle = "#dc2626";
    g.lineWidth = 2;
    g.font = "600 12px system-ui, sans-serif";
    g.textAlign = "center";
    g.textBaseline = "top";
    for (const lost of state.lost) {
      if (lost.t < from) continue;
      g.beginPath();
      g.moveTo(x(lost.t), top);
      g.lineTo(x(lost.t), bottom);
      g.stroke();
      // Kept inside the plot near its right edge.
      const nearEdge = x(lost.t) > g.canvas.clientWidth - 70;
      g.textAlign = nearEdge ? "right" : "center";
      g.fillText("part lost", x(lost.t) - (nearEdge ? 4 : 0), top);
    }
    g.restore();
    const marked = state.lost.filter((lost) => lost.t >= from).length;
    document.getElementById("plot").dataset.lostMarks = String(marked);
  }

  async function poll() {
    try {
      take(await XmlRpc.call("/RPC2", "getGripStatistics", [], TIMEOUT_MS));
      show();
    } catch (error) {
      // The connection state is the status card's to show; the figures just stay.
    }
    setTimeout(poll, POLL_MS);
  }

  document.addEventListener("DOMContentLoaded", () => {
    window.addEventListener("resize", drawBuildUps);
    poll();
  });

  return {markPlot};
})();

"use strict";
// vorqid's status page: reads status.json once a second and shows the run, its streams and their
// consumers, and the rates of the last minutes as a plot. What the daemon sends goes into the page
// as text only, never as markup.

const PERIOD_MS = 1000;
const WINDOW_SECONDS = 300;
const MIN_WINDOW_SECONDS = 60;
// The steps between the time axis' labels, the first that gives at most MOST_TICKS of them.
const TICK_SECONDS = [10, 15, 30, 60];
const MOST_TICKS = 6;
// A longer pause between two samples is a time without a run: the line breaks there.
const GAP_SECONDS = 2.5;
// The files a consumer lists at most; the rest are counted.
const MOST_FILES = 8;
const COLOURS = ["#3a7bd5", "#d5803a", "#2a9d5c", "#9b3ad5", "#d53a7b", "#3ab8d5", "#7b8a2a", "#555555"];
const SVG = "http://www.w3.org/2000/svg";
const PLOT = { width: 900, height: 260, left: 60, right: 10, top: 10, bottom: 30 };

function element(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) {
    node.setAttribute(name, value);
  }
  for (const child of children) {
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

function drawing(tag, attributes, text) {
  const node = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attributes || {})) {
    node.setAttribute(name, value);
  }
  if (text !== undefined) {
    node.textContent = text;
  }
  return node;
}

function megabytes(bytes) {
  return bytes < 1e6 ? bytes + " B" : (bytes / 1e6).toFixed(1) + " MB";
}

function rate(bytesPerSecond) {
  return (bytesPerSecond / 1e6).toFixed(2) + " MB/s";
}

// "RUN_STATE_RUNNING" as "running".
function word(value, prefix) {
  return String(value || "").replace(prefix, "").toLowerCase();
}

// The rates of the newest sample, if it is of the run going on.
function latest(report) {
  const history = report.history;
  const last = history.length > 0 ? history[history.length - 1] : null;
  return last && report.now - last.time < GAP_SECONDS ? last : null;
}

function showRun(report) {
  const status = report.status;
  const run = document.getElementById("run");
  const state = word(status.state, "RUN_STATE_");
  run.dataset.state = state;
  run.dataset.run = status.run_no;
  if (state === "none") {
    run.textContent = "no run since vorqid started";
    return;
  }
  const parts = ["run " + status.run_no, state, status.runtime.toFixed(1) + " s"];
  if (status.verdict) {
    parts.push("verdict " + status.verdict + (status.verdict_reason ? ": " + status.verdict_reason : ""));
  }
  if (status.manifest) {
    parts.push("manifest " + status.manifest);
  }
  run.textContent = parts.join(" · ");
}

function series(report) {
  const lines = [];
  report.status.streams.forEach((stream, s) => {
    lines.push({ name: "stream " + s + " in (" + stream.source + ")", pick: (h) => h.streams[s] && h.streams[s].rate });
    stream.consumers.forEach((consumer, k) => {
      lines.push({
        name: "stream " + s + " consumer " + k + " " + consumer.kind,
        pick: (h) => h.streams[s] && h.streams[s].consumers[k],
      });
    });
  });
  return lines;
}

function showPlot(report) {
  const plot = document.getElementById("plot");
  const legend = document.getElementById("legend");
  const lines = series(report);
  // The last minutes the daemon keeps, or less while it has less: a short run fills the plot.
  const oldest = report.history.length > 0 ? report.history[0].time : report.now;
  const span = Math.min(WINDOW_SECONDS, Math.max(MIN_WINDOW_SECONDS, report.now - oldest));
  const from = report.now - span;
  const samples = report.history.filter((h) => h.time >= from);
  let top = 0;
  for (const line of lines) {
    for (const h of samples) {
      top = Math.max(top, line.pick(h) || 0);
    }
  }
  top = top > 0 ? top * 1.1 : 1e6;
  const innerWidth = PLOT.width - PLOT.left - PLOT.right;
  const innerHeight = PLOT.height - PLOT.top - PLOT.bottom;
  const x = (time) => PLOT.left + ((time - from) / span) * innerWidth;
  const y = (value) => PLOT.top + innerHeight - (value / top) * innerHeight;
  plot.replaceChildren();
  for (let i = 0; i <= 4; ++i) {
    const value = (top * i) / 4;
    plot.append(drawing("line", { class: "grid", x1: PLOT.left, x2: PLOT.width - PLOT.right, y1: y(value), y2: y(value) }));
    plot.append(drawing("text", { x: PLOT.left - 6, y: y(value) + 4, "text-anchor": "end" }, (value / 1e6).toFixed(1)));
  }
  const step = TICK_SECONDS.find((seconds) => span / seconds <= MOST_TICKS);
  for (let ago = 0; ago <= span; ago += step) {
    const label = ago === 0 ? "now" : ago % 60 === 0 ? "-" + ago / 60 + " min" : "-" + ago + " s";
    plot.append(drawing("text", { x: x(report.now - ago), y: PLOT.height - 10, "text-anchor": "middle" }, label));
  }
  plot.append(drawing("text", { x: 4, y: PLOT.top + 10 }, "MB/s"));
  plot.append(drawing("line", { class: "axis", x1: PLOT.left, x2: PLOT.left, y1: PLOT.top, y2: PLOT.top + innerHeight }));
  plot.append(drawing("line", { class: "axis", x1: PLOT.left, x2: PLOT.width - PLOT.right, y1: PLOT.top + innerHeight, y2: PLOT.top + innerHeight }));
  legend.replaceChildren();
  lines.forEach((line, i) => {
    const colour = COLOURS[i % COLOURS.length];
    let path = "";
    let points = 0;
    let last = null;
    for (const h of samples) {
      const value = line.pick(h);
      if (value === undefined) {
        last = null;
        continue;
      }
      path += (last === null || h.time - last > GAP_SECONDS ? "M" : "L") + x(h.time).toFixed(1) + "," + y(value).toFixed(1);
      last = h.time;
      ++points;
    }
    const drawn = drawing("path", { class: "line", d: path || "M0,0", stroke: colour, "data-points": points });
    drawn.append(drawing("title", {}, line.name));
    plot.append(drawn);
    const swatch = element("span");
    swatch.style.background = colour;
    legend.append(element("li", {}, swatch, line.name));
  });
}

function fillBar(percent) {
  const bar = element("span");
  bar.style.width = Math.min(100, percent) + "%";
  return element("span", { class: percent >= 80 ? "fill high" : "fill" }, bar);
}

function lossLines(losses) {
  return losses.map((loss) => element("p", { class: "loss" }, loss.line));
}

// How far behind a consumer is; for one that catches up, also in seconds and where it reads, or
// once it has ended, what it read back from the recording.
function behind(consumer) {
  if (consumer.lag_policy !== "LAG_POLICY_CATCH_UP") {
    return element("td", {}, megabytes(consumer.lag));
  }
  if (consumer.ended) {
    const readBack = consumer.from_recording_bytes > 0 ? " · " + megabytes(consumer.from_recording_bytes) + " read back" : "";
    return element("td", { "data-from-recording": false }, megabytes(consumer.lag) + readBack);
  }
  const where = consumer.from_recording ? "from the recording" : "from the ring";
  return element("td", { "data-from-recording": consumer.from_recording, "data-behind-seconds": consumer.behind_seconds },
    megabytes(consumer.lag) + " · " + consumer.behind_seconds.toFixed(1) + " s, " + where);
}

function files(artifacts) {
  const shown = artifacts.slice(0, MOST_FILES).join(", ");
  const more = artifacts.length > MOST_FILES ? " and " + (artifacts.length - MOST_FILES) + " more" : "";
  return element("td", { class: "text files", "data-files": artifacts.length }, shown + more);
}

function showStreams(report) {
  const now = latest(report);
  const streams = document.getElementById("streams");
  streams.replaceChildren();
  report.status.streams.forEach((stream, s) => {
    const section = element("section", { "data-stream": s });
    section.append(element("h2", {}, "stream " + s + " · " + stream.source));
    const streamRate = now && now.streams[s] ? now.streams[s].rate : undefined;
    const head = element("tr", {}, ...["received", "rate", "ring fill", "ring", "wraps"].map((h) => element("th", {}, h)));
    const row = element("tr", { "data-received": stream.received, "data-ring-percent": stream.ring_percent },
      element("td", {}, megabytes(stream.received)),
      element("td", {}, streamRate === undefined ? "-" : rate(streamRate)),
      element("td", {}, fillBar(stream.ring_percent), " " + stream.ring_percent + " %"),
      element("td", {}, megabytes(stream.ring_used) + " of " + megabytes(stream.ring_size)),
      element("td", {}, stream.wraps));
    section.append(element("table", {}, head, row));
    section.append(...lossLines(stream.losses));
    if (stream.error) {
      section.append(element("p", { class: "error" }, "stream " + s + ": " + stream.error));
    }
    const columns = ["consumer", "kind", "place", "policy", "delivered", "rate", "behind", "lost", "files"];
    const table = element("table", {}, element("tr", {}, ...columns.map((h) => element("th", {}, h))));
    stream.consumers.forEach((consumer, k) => {
      const lost = consumer.flushed + consumer.dropped + consumer.undelivered;
      const consumerRate = now && now.streams[s] ? now.streams[s].consumers[k] : undefined;
      table.append(element("tr", { "data-consumer": k, "data-kind": consumer.kind, "data-handled": consumer.handled, "data-lost": lost },
        element("td", {}, k),
        element("td", { class: "text" }, consumer.kind),
        element("td", { class: "text" }, consumer.place),
        element("td", { class: "text" }, word(consumer.lag_policy, "LAG_POLICY_")),
        element("td", {}, megabytes(consumer.handled)),
        element("td", {}, consumerRate === undefined ? "-" : rate(consumerRate)),
        behind(consumer),
        element("td", {}, megabytes(lost)),
        files(consumer.artifacts)));
    });
    section.append(table);
    stream.consumers.forEach((consumer, k) => {
      section.append(...lossLines(consumer.losses));
      if (consumer.error) {
        section.append(element("p", { class: "error" }, "consumer " + k + ": " + consumer.error));
      }
    });
    streams.append(section);
  });
}

async function update() {
  const updated = document.getElementById("updated");
  try {
    const answer = await fetch("status.json", { cache: "no-store" });
    if (!answer.ok) {
      throw new Error("status " + answer.status);
    }
    const report = await answer.json();
    showRun(report);
    showPlot(report);
    showStreams(report);
    updated.className = "";
    updated.textContent = "updated " + new Date(report.now * 1000).toLocaleTimeString();
    document.body.dataset.updates = Number(document.body.dataset.updates || 0) + 1;
  } catch (error) {
    updated.className = "stale";
    updated.textContent = "no answer from vorqid (" + error.message + "); the figures above are older";
  }
  setTimeout(update, PERIOD_MS);
}

update();

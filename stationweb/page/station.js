// The station's page: the status arrives over the event stream (frames named "status") and
// each tile is drawn from it with the words and colours the station computed; nothing is
// loaded from elsewhere and no text of a device is ever read as markup.
"use strict";

const tiles = new Map();
let control = false;

function element(tag, className) {
  const made = document.createElement(tag);
  if (className) made.className = className;
  return made;
}

function tokenHeader() {
  const token = document.getElementById("token").value.trim();
  return token ? { Authorization: "Bearer " + token } : {};
}

async function send(path) {
  const answer = document.getElementById("answer");
  try {
    const response = await fetch(path, { method: "POST", headers: tokenHeader() });
    answer.textContent = response.ok ? "done" : (await response.text()).trim();
  } catch (error) {
    answer.textContent = "not sent: " + error;
  }
}

function tileFor(port) {
  let tile = tiles.get(port);
  if (tile) return tile;
  tile = { root: element("section", "tile") };
  tile.root.dataset.port = port;
  for (const part of ["port", "state", "detail", "bar", "mac", "serial", "last"]) {
    tile[part] = element("div", part);
    tile.root.appendChild(tile[part]);
  }
  tile.fill = element("div");
  tile.bar.appendChild(tile.fill);
  tile.retry = element("button");
  tile.retry.type = "button";
  tile.retry.textContent = "Retry";
  tile.retry.addEventListener("click", () => send("/api/v1/ports/" + encodeURIComponent(port) + "/retry"));
  tile.root.appendChild(tile.retry);
  document.getElementById("tiles").appendChild(tile.root);
  tiles.set(port, tile);
  return tile;
}

function drawTile(port) {
  const view = port.tile;
  const tile = tileFor(port.interface);
  tile.root.className = "tile " + view.role;
  tile.root.style.background = view.background;
  tile.root.style.color = view.colour;
  tile.port.textContent = port.interface;
  tile.state.textContent = view.state;
  tile.detail.textContent = view.detail;
  tile.mac.textContent = view.mac;
  tile.serial.textContent = view.serial;
  tile.last.textContent = view.last_unit;
  tile.bar.hidden = view.percent < 0;
  tile.fill.style.width = Math.max(0, view.percent) + "%";
  tile.retry.hidden = !(view.can_retry && control);
}

function draw(status) {
  control = status.control;
  const words = status.tally.words;
  document.getElementById("passed").textContent = words.passed;
  document.getElementById("failed").textContent = words.failed;
  document.getElementById("passed-earlier").textContent = words.passed_earlier;
  document.getElementById("per-hour").textContent = words.per_hour;
  document.getElementById("running").textContent = words.running;
  const stopping = document.getElementById("stopping");
  // What the operator must look at: the stop asked for, a record that cannot be written, the
  // station's warning.
  const attention = words.stopping || words.record || words.warning;
  stopping.textContent = attention;
  stopping.hidden = !attention;
  document.getElementById("image").textContent = status.image.name;
  document.getElementById("sha256").textContent = status.image.sha256;
  document.getElementById("record").textContent = status.record;
  document.getElementById("version").textContent = "zubrel32-flash " + status.version;
  document.getElementById("control").hidden = !control;
  for (const port of status.ports) drawTile(port);
}

function listen() {
  const link = document.getElementById("link");
  const events = new EventSource("/api/v1/events");
  events.addEventListener("status", (frame) => {
    link.hidden = true;
    draw(JSON.parse(frame.data));
  });
  events.addEventListener("error", () => { link.hidden = false; });
}

document.getElementById("stop").addEventListener("click", () => send("/api/v1/stop"));
listen();

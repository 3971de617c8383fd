// The station's page: the status arrives over the event stream (frames named "status") and
// each tile is drawn from it with the words and colours the station computed; nothing is
// loaded from elsewhere and no text of a device is ever read as markup.
"use strict";

const tiles = new Map();
let control = false;

// The grid and the type of the station window (stationwindow/TileGrid), in CSS pixels: the
// tiles share the room between the header and the footer in the column count that leaves each
// the most room for its text, no narrower than the smallest tile unless the screen is; the type
// grows with the tile from the smallest tile's to the roomiest's, and on past it on a wall
// display, never under 12 px (9 pt), the state word and the port's name no wider than the tile.
const kGap = 12;
const kSmallestTile = { width: 160, height: 150 };
const kRoomiestTile = { width: 300, height: 320 };
const kOpeningTile = { width: 240, height: 240 };
const kFixed = { width: 28, height: 100 };  // padding, frame, and the lines every tile has
const kSmallestType = { port: 13, state: 19, text: 12, small: 12, button: 13 };
const kRoomiestType = { port: 27, state: 40, text: 19, small: 16, button: 21 };
const kLargestGrowth = 3;  // past the roomiest tile, at most this many times its type
// The station window's state words (stationwindow/StationTexts): the type fits the widest, so
// that it stays as it is whatever state a tile is in.
const kStateWords = ["WAITING", "FLASHING", "PASSED", "FAILED", "REFUSED", "GONE", "FOUND",
                     "EARLIER"];
let laidOut = "";

function share(room, count) {
  return Math.max(0, Math.floor((room - (count - 1) * kGap) / count));
}

function chooseGrid(count, width, height) {
  let best = { columns: 1, rows: count, width: width, height: share(height, count) };
  let bestShare = -Infinity;
  for (let columns = 1; columns <= count; ++columns) {
    const rows = Math.ceil(count / columns);
    if (columns > 1 && Math.ceil(count / (columns - 1)) === rows) continue;
    const tile = { width: share(width, columns), height: share(height, rows) };
    if (columns > 1 && tile.width < kSmallestTile.width) break;
    const room = Math.min((tile.width - kFixed.width) / (kOpeningTile.width - kFixed.width),
                          (tile.height - kFixed.height) / (kOpeningTile.height - kFixed.height));
    if (room > bestShare) {
      best = { columns: columns, rows: rows, width: tile.width, height: tile.height };
      bestShare = room;
    }
  }
  return best;
}

function typeFor(tile) {
  const fraction = (value, low, high) => Math.min(1, Math.max(0, (value - low) / (high - low)));
  const at = Math.min(fraction(tile.width, kSmallestTile.width, kRoomiestTile.width),
                      fraction(tile.height, kSmallestTile.height, kRoomiestTile.height));
  const growth = Math.min(kLargestGrowth, Math.max(1, Math.min(tile.width / kRoomiestTile.width,
                                                               tile.height / kRoomiestTile.height)));
  const type = {};
  for (const part in kSmallestType) {
    type[part] = (kSmallestType[part] + (kRoomiestType[part] - kSmallestType[part]) * at) * growth;
  }
  return type;
}

let measuring = null;
// How wide `text` is in the font of `part`'s elements, per pixel of font size.
function widthPerPixel(text, part) {
  measuring = measuring || document.createElement("canvas").getContext("2d");
  const style = getComputedStyle(part);
  measuring.font = style.fontWeight + " 100px " + style.fontFamily;
  const spacing = part.classList.contains("state") ? 0.02 * text.length : 0;
  return measuring.measureText(text).width / 100 + spacing;
}

function layOut(force) {
  const room = document.getElementById("tiles");
  const count = tiles.size;
  const key = [count, innerWidth, innerHeight].join(" ");
  if (!count || (!force && key === laidOut)) return;
  laidOut = key;
  const top = room.getBoundingClientRect().top + scrollY;
  const below = document.querySelector("footer").offsetHeight +
                parseFloat(getComputedStyle(document.body).paddingBottom) +
                parseFloat(getComputedStyle(room).marginBottom);
  const grid = chooseGrid(count, room.clientWidth, Math.max(0, innerHeight - top - below));
  room.style.gridTemplateColumns = "repeat(" + grid.columns + ", minmax(0, 1fr))";
  room.style.gridAutoRows = "minmax(" + Math.max(kSmallestTile.height, grid.height) + "px, auto)";
  const type = typeFor({ width: grid.width, height: Math.max(kSmallestTile.height, grid.height) });
  // The widest state word and the longest port name fit the tile's inner width on one line.
  const first = tiles.values().next().value;
  const inner = Math.max(1, grid.width - kFixed.width - 10);
  const widestState = Math.max(...kStateWords.map((word) => widthPerPixel(word, first.state)));
  type.state = Math.max(kSmallestType.text, Math.min(type.state, inner / widestState));
  let widestPort = 0;
  for (const [port, tile] of tiles) widestPort = Math.max(widestPort, widthPerPixel(port, tile.port));
  type.port = Math.max(kSmallestType.text, Math.min(type.port, inner / widestPort));
  const apply = (scale) => {
    for (const part in type) {
      const size = Math.max(kSmallestType[part], Math.min(type[part], type[part] * scale));
      room.style.setProperty("--" + part, size.toFixed(1) + "px");
    }
  };
  apply(1);
  // Where the grid fits the screen, the type shrinks toward the smallest until the texts do too,
  // rather than push the last row off the screen.
  if (grid.height < kSmallestTile.height) return;
  const fits = () => document.documentElement.scrollHeight <= innerHeight;
  for (let scale = 0.9; !fits() && scale > 0.3; scale *= 0.9) apply(scale);
}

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
  const before = tiles.size;
  for (const port of status.ports) drawTile(port);
  layOut(tiles.size !== before);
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
addEventListener("resize", () => layOut(false));
listen();

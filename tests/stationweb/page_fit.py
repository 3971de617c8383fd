#!/usr/bin/env python3
"""The station's page at several screen sizes, for StationPageFitTest:

  page_fit.py URL PORTS WIDTHxHEIGHT...

Opens URL in headless chromium, waits for PORTS tiles, and for each size prints, in a JSON
array: every text that reaches outside its element's box or its tile ("cut"), whether the page
scrolls across, the smallest font of a text shown, the grid's columns, whether the page fits
the screen without scrolling down, and the share of the screen the tiles cover.
"""
import json
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from webdriver import chromium  # noqa: E402

LOOK = """
const cut = [];
let smallest = Infinity;
const slack = 0.5;
const across = (inner, outer) => inner.left >= outer.left - slack &&
    inner.right <= outer.right + slack;
const inside = (inner, outer) => across(inner, outer) && inner.top >= outer.top - slack &&
    inner.bottom <= outer.bottom + slack;
const name = (element) => {
  const tile = element.closest('.tile');
  return (tile ? tile.dataset.port + ' ' : '') + element.tagName.toLowerCase() +
         (element.className ? '.' + element.className : '') + (element.id ? '#' + element.id : '');
};
for (const element of document.querySelectorAll('body *')) {
  if (!element.getClientRects().length) continue;  // hidden
  const style = getComputedStyle(element);
  const box = element.getBoundingClientRect();
  const tile = element.closest('.tile');
  for (const node of element.childNodes) {
    if (node.nodeType !== Node.TEXT_NODE || !node.textContent.trim()) continue;
    smallest = Math.min(smallest, parseFloat(style.fontSize));
    const range = document.createRange();
    range.selectNodeContents(node);
    const text = range.getBoundingClientRect();
    // A line's glyphs may stand taller than its line height: across its own box, and wholly
    // inside its tile.
    if (!across(text, box) || (tile && !inside(text, tile.getBoundingClientRect()))) {
      cut.push(name(element) + ' "' + node.textContent.slice(0, 40) + '" ' +
               Math.round(text.width) + 'x' + Math.round(text.height) + ' in ' +
               Math.round(box.width) + 'x' + Math.round(box.height));
    }
  }
  if (style.display !== 'inline' && element.scrollWidth > element.clientWidth + 1 &&
      element.tagName !== 'INPUT') {
    cut.push(name(element) + ' ' + element.scrollWidth + ' px of content in ' +
             element.clientWidth);
  }
}
const tiles = Array.from(document.querySelectorAll('.tile'));
let covered = 0;
for (const tile of tiles) {
  const box = tile.getBoundingClientRect();
  covered += box.width * box.height;
}
const root = document.documentElement;
return {
  tiles: tiles.length, cut: cut, smallest_font: smallest,
  scrolls_across: root.scrollWidth > innerWidth,
  fits: root.scrollHeight <= innerHeight,
  columns: getComputedStyle(document.getElementById('tiles')).gridTemplateColumns.split(' ').length,
  tiles_share: Math.round(covered / (innerWidth * innerHeight) * 100) / 100,
  viewport: innerWidth + 'x' + innerHeight,
  state_font: tiles.length ? getComputedStyle(tiles[0].querySelector('.state')).fontSize : ''
};
"""


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def main():
    url, ports, screens = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    seen = []
    with chromium(free_port()) as web:
        web.go(url)
        until = time.monotonic() + 30
        while web.run("return document.querySelectorAll('.tile').length;") < ports:
            if time.monotonic() > until:
                sys.exit("the page never showed its tiles")
            time.sleep(0.05)
        for screen in screens:
            width, height = (int(side) for side in screen.split("x"))
            web.viewport(width, height)
            # The page lays itself out on the resize; two frames later it stands.
            web.run("return new Promise((done) => requestAnimationFrame(() => "
                    "requestAnimationFrame(() => done(0))));")
            look = web.run(LOOK)
            look["screen"] = screen
            seen.append(look)
            shots = os.environ.get("ZUBREL32_PAGE_SHOTS")
            if shots:
                web.screenshot(os.path.join(shots, f"page-{ports}-{screen}.png"))
    print(json.dumps(seen))


if __name__ == "__main__":
    main()

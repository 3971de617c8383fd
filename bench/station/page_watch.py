#!/usr/bin/env python3
"""A page's side of the station's live feed, for the station benchmark. Writes a JSON line per
"status" frame into OUTPUT: the wall-clock time it arrived ("arrived", seconds since the epoch)
and each port's [interface, phase, text]. Run it where the station listens; it ends once the
station does.

    page_watch.py stream URL OUTPUT
        Reads the event stream (URL: .../api/v1/events) as a page does, stamping each frame
        as its last bytes are read.
    page_watch.py browser URL OUTPUT
        Opens the page (URL: .../) in Debian's chromium, headless, driven by chromium-driver,
        and stamps each frame in the page once the page's own drawing of it returned: its tiles
        hold the new state then.
"""
import http.client
import json
import os
import socket
import sys
import time
import urllib.parse

# The page's test drives chromium the same way.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "e2e"))
from webdriver import chromium  # noqa: E402


def connect(url):
    """The stream's response; the station may not listen yet."""
    for _ in range(400):
        try:
            connection = http.client.HTTPConnection(url.hostname, url.port)
            connection.request("GET", url.path, headers={"Accept": "text/event-stream"})
            return connection.getresponse()
        except OSError:
            time.sleep(0.05)
    sys.exit("page_watch.py: nothing listens at " + url.geturl())


def stream(url, out):
    response = connect(url)
    pending = b""
    while True:
        try:
            piece = response.read1(65536)
        except (OSError, http.client.HTTPException):
            return
        if not piece:
            return
        arrived = time.time()
        pending += piece
        while b"\n\n" in pending:
            frame, pending = pending.split(b"\n\n", 1)
            name, data = "", []
            for line in frame.decode("utf-8", "replace").split("\n"):
                field, _, value = line.partition(":")
                value = value[1:] if value.startswith(" ") else value
                if field == "event":
                    name = value
                elif field == "data":
                    data.append(value)
            if name == "status" and data:
                status = json.loads("\n".join(data))
                ports = [[port["interface"], port["phase"], port["text"]]
                         for port in status["ports"]]
                out.write(json.dumps({"arrived": arrived, "ports": ports}) + "\n")
                out.flush()


# The page's draw() is a global of its script: wrapped, each frame is stamped once drawn.
STAMP_DRAWN = """window.zubrelDrawn = [];
const drawn = window.draw;
window.draw = function (status) {
  drawn(status);
  window.zubrelDrawn.push({arrived: (performance.timeOrigin + performance.now()) / 1000,
                           ports: status.ports.map(p => [p.interface, p.phase, p.text])});
};
return typeof drawn;"""


def listening(url):
    try:
        socket.create_connection((url.hostname, url.port), timeout=1).close()
        return True
    except OSError:
        return False


def browser(url, out):
    for _ in range(400):
        if listening(url):
            break
        time.sleep(0.05)
    with chromium(9516) as web:
        web.go(url.geturl())
        if web.run(STAMP_DRAWN) != "function":
            sys.exit("page_watch.py: the page has no draw() to follow")
        while True:
            still = listening(url)
            for frame in web.run("return window.zubrelDrawn.splice(0);"):
                out.write(json.dumps(frame) + "\n")
            out.flush()
            if not still:
                return
            time.sleep(0.5)


def main():
    mode, url, output = sys.argv[1], urllib.parse.urlsplit(sys.argv[2]), sys.argv[3]
    with open(output, "w", encoding="utf-8") as out:
        {"stream": stream, "browser": browser}[mode](url, out)


if __name__ == "__main__":
    main()

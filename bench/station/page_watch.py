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
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request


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


class WebDriver:
    """The few WebDriver commands needed, over chromium-driver's HTTP."""

    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        command = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(command, timeout=60) as answer:
            return json.load(answer)["value"]

    def start(self, profile):
        arguments = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", f"--user-data-dir={profile}"]
        if os.geteuid() == 0:
            arguments.append("--no-sandbox")
        capabilities = {"browserName": "chrome",
                        "goog:chromeOptions": {"binary": "/usr/bin/chromium", "args": arguments}}
        self.session = self.call("POST", "/session",
                                 {"capabilities": {"alwaysMatch": capabilities}})["sessionId"]

    def run(self, script):
        return self.call("POST", f"/session/{self.session}/execute/sync",
                         {"script": script, "args": []})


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
    profile = tempfile.mkdtemp(prefix="zubrel32-bench-page-")
    driver_port = 9516
    driver = subprocess.Popen(["chromedriver", f"--port={driver_port}"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    web = WebDriver(driver_port)
    try:
        for _ in range(100):
            try:
                web.call("GET", "/status")
                break
            except OSError:
                time.sleep(0.1)
        web.start(profile)
        web.call("POST", f"/session/{web.session}/url", {"url": url.geturl()})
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
    finally:
        try:
            web.call("DELETE", f"/session/{web.session}")
        except (OSError, TypeError):
            pass
        driver.terminate()
        driver.wait()
        shutil.rmtree(profile, ignore_errors=True)


def main():
    mode, url, output = sys.argv[1], urllib.parse.urlsplit(sys.argv[2]), sys.argv[3]
    with open(output, "w", encoding="utf-8") as out:
        {"stream": stream, "browser": browser}[mode](url, out)


if __name__ == "__main__":
    main()

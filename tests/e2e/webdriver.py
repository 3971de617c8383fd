"""Headless chromium driven through chromium-driver, for the station page's test and benchmark."""

import base64
import contextlib
import json
import os
import shutil
import subprocess
import tempfile
import time
import urllib.request


class WebDriver:
    """The few WebDriver commands the page's test and benchmark need, over chromium-driver."""

    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        command = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(command, timeout=60) as answer:
            return json.load(answer)["value"]

    def start(self, profile, extra=()):
        # Without the background networking flags chromium reaches out to hosts of its own.
        arguments = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", *extra, f"--user-data-dir={profile}"]
        if os.geteuid() == 0:
            arguments.append("--no-sandbox")
        capabilities = {"browserName": "chrome",
                        "goog:chromeOptions": {"binary": "/usr/bin/chromium", "args": arguments}}
        self.session = self.call("POST", "/session",
                                 {"capabilities": {"alwaysMatch": capabilities}})["sessionId"]

    def run(self, script):
        return self.call("POST", f"/session/{self.session}/execute/sync",
                         {"script": script, "args": []})

    def go(self, url):
        self.call("POST", f"/session/{self.session}/url", {"url": url})

    def viewport(self, width, height):
        """The page's viewport exactly `width` x `height` CSS pixels at a device scale of 1."""
        self.call("POST", f"/session/{self.session}/goog/cdp/execute",
                  {"cmd": "Emulation.setDeviceMetricsOverride",
                   "params": {"width": width, "height": height, "deviceScaleFactor": 1,
                              "mobile": False}})

    def screenshot(self, path):
        with open(path, "wb") as out:
            out.write(base64.b64decode(self.call("GET", f"/session/{self.session}/screenshot")))

    def quit(self):
        if self.session:
            self.call("DELETE", f"/session/{self.session}")


@contextlib.contextmanager
def chromium(driver_port, extra=()):
    """A chromium session in a fresh profile through a chromium-driver of its own on
    `driver_port`; the driver, the browser and the profile go when the block ends."""
    profile = tempfile.mkdtemp(prefix="zubrel32-page-")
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
        web.start(profile, extra)
        yield web
    finally:
        try:
            web.quit()
        except OSError:
            pass
        driver.terminate()
        driver.wait()
        shutil.rmtree(profile, ignore_errors=True)

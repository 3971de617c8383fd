#!/usr/bin/env python3
"""The station's page and API from the outside, for StationTest: run inside the station's
network namespace (ip netns exec), against http://HOST:PORT.

  station_page.py bad-requests HOST PORT
      Sends requests a server must survive, each on its own connection, and prints a JSON
      object: each check's name and what came back (an HTTP status, or "closed").
  station_page.py browser HOST PORT READY-FILE SCREENSHOT
      Opens the page in Debian's chromium, headless, driven through chromium-driver's WebDriver;
      writes READY-FILE once port eth3's tile shows, then follows that tile until it shows
      PASSED (the test plugs a unit meanwhile) and prints a JSON object: the states eth3's tile
      showed in order, every tile's words, and whether the page was ever reloaded.
"""
import json
import resource
import socket
import sys
import threading
import time

from webdriver import chromium


def exchange(host, port, data, timeout=5.0, read=True):
    """Sends raw bytes on a new connection; the answer's status, or "closed"."""
    with socket.create_connection((host, port), timeout=timeout) as connection:
        try:
            connection.sendall(data)
        except OSError:
            return "closed"
        if not read:
            return None
        answer = b""
        try:
            while b"\r\n" not in answer:
                piece = connection.recv(4096)
                if not piece:
                    break
                answer += piece
        except OSError:
            pass
        if not answer.startswith(b"HTTP/1."):
            return "closed"
        return int(answer.split(b" ")[1])


def request(method, path, host_header, extra=b""):
    return (f"{method} {path} HTTP/1.1\r\nHost: {host_header}\r\n".encode() + extra +
            b"Connection: close\r\n\r\n")


def slow_client(host, port):
    """Half a request, then nothing: the seconds until the server closes the connection."""
    started = time.monotonic()
    with socket.create_connection((host, port), timeout=30) as connection:
        connection.sendall(f"GET /api/v1/status HTTP/1.1\r\nHost: {host}:{port}\r\n".encode())
        try:
            while connection.recv(4096):
                pass
        except OSError:
            pass
    return round(time.monotonic() - started, 1)


def thousand_connections(host, port):
    """1,000 connections opened at once and held: how many the server kept; then a request."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    sockets = []
    for _ in range(1000):
        connection = socket.socket()
        connection.setblocking(False)
        connection.connect_ex((host, port))
        sockets.append(connection)
    time.sleep(2)
    kept = 0
    for connection in sockets:
        try:
            kept += connection.recv(1, socket.MSG_PEEK) != b""
        except BlockingIOError:
            kept += 1  # open, nothing to read
        except OSError:
            pass
    for connection in sockets:
        connection.close()
    time.sleep(0.5)
    return {"kept": kept,
            "then": exchange(host, port, request("GET", "/api/v1/status", f"{host}:{port}"))}


def bad_requests(host, port):
    own = f"{host}:{port}"
    results = {}
    slow = {}
    slow_thread = threading.Thread(target=lambda: slow.update(seconds=slow_client(host, port)))
    slow_thread.start()
    checks = {
        "oversized header": request("GET", "/", own, b"X-Filler: " + b"a" * 65536 + b"\r\n"),
        "many headers": request("GET", "/", own, b"".join(
            f"X-{i}: {'b' * 60}\r\n".encode() for i in range(1000))),
        "unknown path": request("GET", "/admin", own),
        "unknown method": request("BREW", "/api/v1/status", own),
        "delete": request("DELETE", "/api/v1/status", own),
        "wrong host": request("GET", "/api/v1/status", f"rebind.example:{port}"),
        "no host": b"GET /api/v1/status HTTP/1.1\r\nConnection: close\r\n\r\n",
        "dot dot": request("GET", "/../../../etc/passwd", own),
        "dot dot encoded": request("GET", "/%2e%2e/%2e%2e/etc/passwd", own),
        "dot dot in a port": request("POST", "/api/v1/ports/../stop/retry", own),
        "long body": request("POST", "/api/v1/stop", own, b"Content-Length: 100000\r\n"),
        "stop without the token": request("POST", "/api/v1/stop", own),
        "garbage": b"\x00\x01\x02 garbage\r\n\r\n",
        "long request line": request("GET", "/" + "a" * 70000, own),
        "two host headers": request("GET", "/api/v1/status", own,
                                    f"Host: rebind.example:{port}\r\n".encode()),
        "nul in the path": request("GET", "/api/v1/status%00.css", own),
        "since twice": request("GET", "/api/v1/units?since=2026-12-15&since=2026-12-16", own),
        "a day that is not": request("GET", "/api/v1/units?since=2027-02-30", own),
        "long chunked body": request("POST", "/api/v1/stop", own,
                                     b"Transfer-Encoding: chunked\r\n") +
        b"800\r\n" + b"x" * 2048 + b"\r\n0\r\n\r\n",
    }
    for name, data in checks.items():
        results[name] = exchange(host, port, data)
    results["thousand connections"] = thousand_connections(host, port)
    slow_thread.join()
    results["slow client closed after seconds"] = slow.get("seconds")
    results["status after"] = exchange(host, port, request("GET", "/api/v1/status", own))
    return results


TILES = """return Array.from(document.querySelectorAll('.tile')).map(t => ({
  port: t.dataset.port, state: t.querySelector('.state').textContent,
  detail: t.querySelector('.detail').textContent,
  background: getComputedStyle(t).backgroundColor}));"""


def browser(host, port, ready_file, screenshot):
    with chromium(9515, ["--window-size=1280,760"]) as web:
        web.go(f"http://{host}:{port}/")
        web.run("window.zubrelMark = 'not reloaded'; return 0;")
        states = []
        until = time.monotonic() + 60
        ready = False
        while time.monotonic() < until:
            tiles = {tile["port"]: tile for tile in web.run(TILES)}
            state = tiles.get("eth3", {}).get("state")
            if state and (not states or states[-1] != state):
                states.append(state)
            if state == "WAITING" and not ready:
                with open(ready_file, "w") as out:
                    out.write("ready\n")
                ready = True
            if state == "PASSED":
                break
            time.sleep(0.05)
        web.screenshot(screenshot)
        return {"eth3": states, "tiles": list(tiles.values()),
                "reloaded": web.run("return window.zubrelMark !== 'not reloaded';")}


def main():
    command, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if command == "bad-requests":
        print(json.dumps(bad_requests(host, port)))
    elif command == "browser":
        print(json.dumps(browser(host, port, sys.argv[4], sys.argv[5])))
    else:
        sys.exit(f"unknown command {command}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A page's side of the station's live feed, for the station benchmark: reads the event stream
as the page does and writes a JSON line per "status" frame into OUTPUT: the wall-clock time the
frame arrived ("arrived", seconds since the epoch) and each port's [interface, phase, text].
Ends when the station closes the stream. Run it where the station listens.

    page_watch.py URL OUTPUT
"""
import http.client
import json
import sys
import time
import urllib.parse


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


def main():
    response = connect(urllib.parse.urlsplit(sys.argv[1]))
    pending = b""
    with open(sys.argv[2], "w", encoding="utf-8") as out:
        while True:
            try:
                piece = response.read1(65536)
            except (OSError, http.client.HTTPException):
                break
            if not piece:
                break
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
                if name != "status" or not data:
                    continue
                status = json.loads("\n".join(data))
                ports = [[port["interface"], port["phase"], port["text"]]
                         for port in status["ports"]]
                out.write(json.dumps({"arrived": arrived, "ports": ports}) + "\n")
                out.flush()


if __name__ == "__main__":
    main()

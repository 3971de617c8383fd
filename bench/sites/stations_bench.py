"""Stations benchmark: the collection's station_rollout.yml switches three running stations at
once (serial: 100%) against one alone, each station two ports with units swapped in as they
finish (tests/sites/sitelab.py StationLab), runs paired in turn, the image switched back and
forth; prints the ratio of the wall times (at most 1.3) with each run's time. Then a unit's
session while its station reloads against one without a reload: units flashing on the ports
while the config is reloaded (its image switched) every few tenths of a second, each session's
seconds from the station's record, those that a reload fell within against the others (at most
1.05). Every rollout is checked: exit 0 and every station running the image; otherwise its
figures would mean nothing.

Builds its stations in network namespaces and removes them. Root; bench/sites/stations.sh
starts it.
"""

import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, 'tests', 'sites'))
import sitelab  # noqa: E402

TOKEN = 'token of the benchmark, 32 chars'
HEADER = b'MURDAX' + bytes(10)
IMAGES = {'a': HEADER + bytes((i * 7 + 3) % 251 + 1 for i in range(24 * 256)),
          'b': HEADER + bytes((i * 13 + 5) % 241 + 1 for i in range(24 * 256))}
UNIT_OPTIONS = ['--delay-ms', '30']


def utc_seconds(text):
    return time.mktime(time.strptime(text[:19], '%Y-%m-%dT%H:%M:%S')) - time.timezone \
        + float('0.' + text[20:23])


class Feeder(threading.Thread):
    def __init__(self, lab):
        super().__init__(daemon=True)
        self.lab, self.stopping = lab, threading.Event()

    def run(self):
        while not self.stopping.wait(0.05):
            self.lab.feed(UNIT_OPTIONS)

    def stop(self):
        self.stopping.set()
        self.join()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--prefix', required=True)
    parser.add_argument('--flash', required=True)
    parser.add_argument('--simulator', required=True)
    parser.add_argument('--runs', type=int, default=3)
    parser.add_argument('--reload-seconds', type=float, default=20)
    options = parser.parse_args()

    lab = sitelab.StationLab(options.prefix, [2, 2, 2], options.simulator, options.flash)
    try:
        paths = {}
        for name, data in IMAGES.items():
            paths[name] = lab.path('line-%s.BIN' % name)
            with open(paths[name], 'wb') as out:
                out.write(data)
        for site in lab.sites():
            lab.start_station(site, TOKEN, paths['a'])
        lab.plug_all(UNIT_OPTIONS)
        environment = lab.write_ansible(
            os.path.join(SOURCE, 'ansible'), group='zubrel32_stations',
            host_vars=dict((site, {
                'zubrel32_station_url': lab.station_url(site),
                'zubrel32_station_config': lab.station_path(site, 'station.conf'),
                'zubrel32_image_dest': lab.station_path(site, 'new.BIN'),
                'zubrel32_station_token': TOKEN,
            }) for site in lab.sites()))
        feeder = Feeder(lab)
        feeder.start()
        current = {site: 'a' for site in lab.sites()}

        def rollout(sites):
            image = 'b' if current[sites[0]] == 'a' else 'a'
            variables = {'zubrel32_image_src': paths[image], 'zubrel32_serial': '100%',
                         'zubrel32_records': lab.path('units.csv')}
            argv = ['ansible-playbook', 'zubrel32.fleet.station_rollout', '-e',
                    json.dumps(variables), '-l', ','.join(['localhost'] + [
                        lab.site_name(site) for site in sites])]
            started = time.monotonic()
            done = subprocess.run(lab.in_controller(argv), env=environment, text=True,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            seconds = time.monotonic() - started
            sha256 = hashlib.sha256(IMAGES[image]).hexdigest()
            if done.returncode != 0 or any(lab.station_status(site)['image']['sha256'] != sha256
                                           for site in sites):
                sys.exit('a rollout failed, its figures would mean nothing:\n' + done.stdout[-4000:])
            for site in sites:
                current[site] = image
            return seconds

        rollout([1])  # the first run warms the controller's caches
        ratios = []
        for run in range(options.runs):
            alone = rollout([1])
            three = rollout(list(lab.sites()))
            ratios.append(three / alone)
            print('run %d: 3 stations %.2f s, 1 station %.2f s: %.3f' % (run + 1, three, alone,
                                                                         three / alone))
        print('rollout over 3 stations at serial 100%% / over 1 station: median %.3f '
              '(%.3f-%.3f over %d pairs; at most 1.3)'
              % (statistics.median(ratios), min(ratios), max(ratios), len(ratios)))

        # A reload every 0.3 s, the image switched each time, while units flash on station 1.
        reloads = []
        deadline = time.monotonic() + options.reload_seconds
        image = current[1]
        while time.monotonic() < deadline:
            image = 'b' if image == 'a' else 'a'
            lab.write_station_config(1, paths[image])
            before = time.time()
            code, body = lab.station_request(1, 'POST', '/api/v1/reload', TOKEN)
            if code != 200:
                sys.exit('a reload was refused: %d %s' % (code, body))
            reloads.append((before + time.time()) / 2)
            time.sleep(0.3)
        quiet_from = time.time()
        time.sleep(options.reload_seconds)
        feeder.stop()
        spanning, plain = [], []
        for line in lab.station_units(1):
            if line['outcome'] != 'succeeded':
                sys.exit('a unit failed during the reloads: %s' % line)
            started, ended = utc_seconds(line['started']), utc_seconds(line['ended'])
            if any(started < at < ended for at in reloads):
                spanning.append(ended - started)
            elif started > quiet_from:
                plain.append(ended - started)
        if not spanning or not plain:
            sys.exit('too few units: %d with a reload, %d without' % (len(spanning), len(plain)))
        print('a unit\'s session while its station reloads / without a reload: %.3f (medians: '
              '%.3f s over %d units with a reload in them, %.3f s over %d without; %d reloads; '
              'at most 1.05)' % (statistics.median(spanning) / statistics.median(plain),
                                  statistics.median(spanning), len(spanning),
                                  statistics.median(plain), len(plain), len(reloads)))
    finally:
        lab.remove()


if __name__ == '__main__':
    main()

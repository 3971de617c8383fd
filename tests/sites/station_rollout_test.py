"""The collection's rollout across running stations (playbooks/station_rollout.yml, the role
zubrel32.fleet.station) as a line has it: three stations, each a site host in a network
namespace running `zubrel32-flash station` with its page and API on its management address and
two ports, each port a fixture of its own where units are swapped in as they finish
(tests/sites/sitelab.py StationLab). The real ansible-playbook runs in the controller namespace
over SSH, with the control token from Ansible Vault. Needs root; skips without it, except under
CI, where not running is a failure.

ZUBREL32_FLASH and ZUBREL32_DEVICESIM name the programs under test.
"""

import csv
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sitelab  # noqa: E402

PREFIX = 'zubrel-stations'
PORTS = [2, 2, 2]  # at stations 1 to 3
TOKEN = 'token of the line, kept in the vault'
VAULT_PASSWORD = 'vault of the test'
HEADER = b'MURDAX' + bytes(10)
OLD_IMAGE = HEADER + bytes((i * 7 + 3) % 251 + 1 for i in range(24 * 256))
NEW_IMAGE = HEADER + bytes((i * 13 + 5) % 241 + 1 for i in range(24 * 256))
OLD_SHA256 = hashlib.sha256(OLD_IMAGE).hexdigest()
NEW_SHA256 = hashlib.sha256(NEW_IMAGE).hexdigest()
# Each block answered after 30 ms: a unit's session lasts about 0.8 s, so that units are on the
# fixtures whenever a station is drained.
UNIT_OPTIONS = ['--delay-ms', '30']


class Feeder(threading.Thread):
    """Swaps in the next unit wherever one has finished, until stopped."""

    def __init__(self, lab):
        super().__init__(daemon=True)
        self.lab = lab
        self.stopping = threading.Event()
        self.error = None

    def run(self):
        try:
            while not self.stopping.wait(0.05):
                self.lab.feed(UNIT_OPTIONS)
        except Exception as error:  # noqa: BLE001 - said by the test that stops it
            self.error = error

    def stop(self):
        self.stopping.set()
        self.join(30)


class StationRolloutTest(unittest.TestCase):
    lab = None

    @classmethod
    def setUpClass(cls):
        reason = sitelab.why_unavailable()
        if reason:
            if os.environ.get('CI'):
                raise RuntimeError('the stations test cannot run under CI: ' + reason)
            raise unittest.SkipTest('end-to-end tests skipped: ' + reason)
        cls.lab = sitelab.StationLab(PREFIX, PORTS, os.environ['ZUBREL32_DEVICESIM'],
                                     os.environ['ZUBREL32_FLASH'])
        cls.new_image = cls.lab.path('line-2.5.BIN')
        with open(cls.new_image, 'wb') as out:
            out.write(NEW_IMAGE)
        cls.vault_password = cls.lab.path('vault-password')
        with open(cls.vault_password, 'w') as out:
            out.write(VAULT_PASSWORD + '\n')
        folder = cls.lab.path('group_vars', 'zubrel32_stations')
        os.makedirs(folder)
        vault = os.path.join(folder, 'vault.yml')
        with open(vault, 'w') as out:
            out.write('zubrel32_station_token: "%s"\n' % TOKEN)
        subprocess.run(['ansible-vault', 'encrypt', '--vault-password-file', cls.vault_password,
                        vault], check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       env=dict(os.environ, ANSIBLE_HOME=cls.lab.path('home'),
                                ANSIBLE_LOCAL_TEMP=cls.lab.path('local-tmp')))
        for site in cls.lab.sites():
            with open(cls.old_image(site), 'wb') as out:
                out.write(OLD_IMAGE)
        cls.lab.plug_all(UNIT_OPTIONS)
        cls.start_stations()
        code, body = cls.lab.station_request(1, 'POST', '/api/v1/reload', TOKEN)
        cls.reload_missing = code == 404

    @classmethod
    def tearDownClass(cls):
        if cls.lab:
            cls.lab.remove()

    @classmethod
    def old_image(cls, site):
        return cls.lab.station_path(site, 'line-2.4.BIN')

    @classmethod
    def new_copy(cls, site):
        return cls.lab.station_path(site, 'firmware', 'line-2.5.BIN')

    @classmethod
    def start_stations(cls, arguments=None):
        """Every station afresh on the old image, with an empty record; `arguments[site]` on its
        command line."""
        for site in cls.lab.sites():
            cls.lab.stop_station(site)
            shutil.rmtree(os.path.dirname(cls.lab.station_record(site)), ignore_errors=True)
            if os.path.exists(cls.new_copy(site)):
                os.remove(cls.new_copy(site))
            os.makedirs(os.path.dirname(cls.new_copy(site)), exist_ok=True)
            cls.lab.start_station(site, TOKEN, cls.old_image(site),
                                  arguments=(arguments or {}).get(site, ()))

    def setUp(self):
        self.start_stations()
        self.records = self.lab.path('units-%s.csv' % self._testMethodName)

    def needs_reload(self):
        if self.reload_missing:
            self.skipTest('the station has no POST /api/v1/reload yet: the reload step and what '
                          'follows it are not tested')

    # One playbook run ---------------------------------------------------------------------
    def rollout(self, extra=None, check=False, feed=True, argv=None, folder=None, local=()):
        """Runs the playbook; the stations in `local` as hosts of ansible_connection: local, as
        a station on the controller itself is (the controller reaches their API too)."""
        environment = self.lab.write_ansible(
            os.path.join(sitelab.SOURCE, 'ansible'), group='zubrel32_stations',
            host_vars=dict((site, dict({
                'zubrel32_station_url': self.lab.station_url(site),
                'zubrel32_station_config': self.lab.station_path(site, 'station.conf'),
                'zubrel32_image_dest': self.new_copy(site),
            }, **({'ansible_connection': 'local'} if site in local else {})))
                for site in self.lab.sites()))
        variables = {'zubrel32_image_src': self.new_image, 'zubrel32_records': self.records,
                     'zubrel32_drain_timeout': 20, 'zubrel32_reload_timeout': 20}
        variables.update(extra or {})
        variables = dict((name, value) for name, value in variables.items() if value is not None)
        if argv is None:
            argv = ['ansible-playbook', 'zubrel32.fleet.station_rollout', '-e',
                    json.dumps(variables), '--vault-password-file', self.vault_password]
        else:
            del variables['zubrel32_image_src']
            argv = list(argv) + ['-e', json.dumps(variables)]
        if check:
            argv += ['--check', '--diff']
        feeder = Feeder(self.lab)
        if feed:
            feeder.start()
        self.started = time.time()
        try:
            done = subprocess.run(self.lab.in_controller(argv), env=environment, text=True,
                                  cwd=folder,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=240)
        finally:
            if feed:
                feeder.stop()
        self.assertIsNone(feeder.error)
        self.output = done.stdout
        if os.environ.get("ZUBREL32_SHOW_OUTPUT"):
            print(self.output)
        self.assertNotIn(TOKEN, self.output)
        return done.returncode

    def explain(self):
        logs = ''.join('\n--- station %d:\n%s' % (site, self.read(
            self.lab.station_path(site, 'station.log'))[-1500:]) for site in self.lab.sites())
        return '\n--- ansible-playbook output:\n%s%s' % (self.output[-8000:], logs)

    @staticmethod
    def read(path):
        try:
            with open(path) as text:
                return text.read()
        except FileNotFoundError:
            return ''

    def finish_units(self):
        """Waits for the units on the fixtures to take their session, swapping in none."""
        deadline = time.monotonic() + 20
        while any(unit.process.poll() is None for unit in self.lab.units.values()):
            states = [self.lab.station_status(site)['state'] for site in self.lab.sites()]
            if any(state != 'running' for state in states) or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        time.sleep(0.5)  # the record's line follows the session's end

    def units_by_mac(self):
        return dict((unit.mac, unit) for unit in self.lab.finished + list(self.lab.units.values()))

    def assert_units_whole(self, site, switched_at=None):
        """Every unit of the station's record took one image whole and passed; with
        `switched_at` (the station's reload), those that started before it the old image and
        those after it the new one."""
        units = self.units_by_mac()
        payloads = {OLD_SHA256: OLD_IMAGE[16:], NEW_SHA256: NEW_IMAGE[16:]}
        for line in self.lab.station_units(site):
            name = 'station %d %s unit %s started %s' % (site, line['interface'], line['mac'],
                                                         line['started'])
            self.assertEqual(line['outcome'], 'succeeded', name + ' was cut\n' + self.explain())
            self.assertEqual(units[line['mac']].payload(), payloads[line['sha256']],
                             name + ' did not take its image byte for byte')
            if switched_at:
                self.assertEqual(line['sha256'],
                                 OLD_SHA256 if line['started'] < switched_at else NEW_SHA256,
                                 name + ' took the wrong image (switch at %s)' % switched_at)

    # The tests ------------------------------------------------------------------------------
    def test_every_station_is_switched_between_units_and_their_units_gathered_once(self):
        # Units already flashed with the old image at every station, then more during the
        # rollout.
        feeder = Feeder(self.lab)
        feeder.start()
        try:
            deadline = time.monotonic() + 20
            while not all(self.lab.station_units(site) for site in self.lab.sites()):
                self.assertLess(time.monotonic(), deadline, 'no station flashed a unit')
                time.sleep(0.1)
        finally:
            feeder.stop()
        status = self.rollout()
        if self.reload_missing:
            self.assertNotEqual(status, 0, self.explain())
            self.assertIn('has no /api/v1/reload', self.output, self.explain())
            for site in self.lab.sites():
                after = self.lab.station_status(site)
                self.assertEqual((after['state'], after['image']['sha256']),
                                 ('running', OLD_SHA256), 'station %d' % site)
            self.needs_reload()
        self.assertEqual(status, 0, self.explain())
        self.finish_units()
        for site in self.lab.sites():
            after = self.lab.station_status(site)
            self.assertEqual((after['state'], after['image']['sha256']), ('running', NEW_SHA256),
                             'station %d\n%s' % (site, self.explain()))
            self.assertEqual(after['image']['path'], self.new_copy(site))
            lines = self.lab.station_units(site)
            self.assertIn(OLD_SHA256, [line['sha256'] for line in lines], 'station %d' % site)
            self.assertIn(NEW_SHA256, [line['sha256'] for line in lines], 'station %d' % site)
            self.assert_units_whole(site, switched_at=after['reloaded_at'])
        with open(self.records, newline='') as gathered:
            rows = list(csv.DictReader(gathered))
        written = os.path.getmtime(self.records)
        keys = [(row['station'], row['interface'], row['mac'], row['started']) for row in rows]
        self.assertEqual(len(keys), len(set(keys)), 'a unit gathered twice')
        for site in self.lab.sites():
            recorded = dict(((self.lab.site_name(site), line['interface'], line['mac'],
                              line['started']), line) for line in self.lab.station_units(site))
            for key in keys:
                if key[0] == self.lab.site_name(site):
                    self.assertIn(key, recorded, 'gathered but not in the record')
            for key, line in recorded.items():
                ended = time.mktime(time.strptime(line['ended'][:19], '%Y-%m-%dT%H:%M:%S')) \
                    - time.timezone
                if self.started + 5 < ended < written - 1:
                    self.assertIn(key, keys, 'a unit of the record not gathered')
        self.assertRegex(self.output, r'site1 +switched %s -> %s \| \d+ units, \d+ passed, 0 failed'
                         % (OLD_SHA256[:12], NEW_SHA256[:12]))

    def test_a_station_that_refuses_the_new_image_keeps_the_old_and_stops_the_rollout(self):
        # Station 2's line is pinned to the old image on its command line, which wins over the
        # config file: the station refuses the new one when it reloads.
        self.start_stations({2: ['--image-sha256', OLD_SHA256]})
        config = dict((site, self.read(self.lab.station_path(site, 'station.conf')))
                      for site in self.lab.sites())
        status = self.rollout({'zubrel32_serial': 1})
        self.needs_reload()
        self.assertNotEqual(status, 0, self.explain())
        self.finish_units()
        states = dict((site, self.lab.station_status(site)) for site in self.lab.sites())
        self.assertEqual(states[1]['image']['sha256'], NEW_SHA256, self.explain())
        for site in (2, 3):
            self.assertEqual((states[site]['state'], states[site]['image']['sha256']),
                             ('running', OLD_SHA256), 'station %d\n%s' % (site, self.explain()))
            self.assertEqual(self.read(self.lab.station_path(site, 'station.conf')), config[site],
                             'station %d config' % site)
            self.assert_units_whole(site)
        self.assertRegex(self.output, r'site2 +FAILED, site2 kept its old image line-2.4.BIN '
                         r'\(%s\): the station refused the new config' % OLD_SHA256)
        self.assertRegex(self.output, r'site3 +not reached: the rollout stopped before it')
        self.assertRegex(self.output, r'site2 +: ok=\d+ +changed=\d+ +unreachable=0 +failed=1')

    def test_a_station_that_does_not_drain_in_time_is_resumed_on_its_old_image(self):
        # Station 1's units stop answering in the middle of their session, and its silence
        # limit outlasts the drain's bound.
        self.start_stations({1: ['--timeout', '60']})
        for port in self.lab.ports(1):
            self.lab.unplug(self.lab.units[(1, port)])
            self.lab.plug(1, port, UNIT_OPTIONS + ['--stall-at', '4'])
        deadline = time.monotonic() + 15
        while [port['phase'] for port in self.lab.station_status(1)['ports']] != ['flashing'] * 2:
            self.assertLess(time.monotonic(), deadline, 'the units were not taken')
            time.sleep(0.1)
        try:
            status = self.rollout({'zubrel32_drain_timeout': 3}, feed=False)
            self.assertNotEqual(status, 0, self.explain())
            self.assertRegex(self.output, r'site1 +FAILED, site1 kept its old image line-2.4.BIN '
                             r'\(%s\): the station did not drain within 3 s: eth1, eth2 still '
                             r'flashing' % OLD_SHA256, self.explain())
            self.assertRegex(self.output, r'site2 +not reached: the rollout stopped before it')
            for site in self.lab.sites():
                after = self.lab.station_status(site)
                self.assertEqual((after['state'], after['image']['sha256']),
                                 ('running', OLD_SHA256), 'station %d' % site)
        finally:
            for port in self.lab.ports(1):
                self.lab.unplug(self.lab.units[(1, port)])
                self.lab.plug(1, port, UNIT_OPTIONS)

    def test_the_readmes_command_runs_as_written_with_relative_paths_and_a_local_station(self):
        with open(os.path.join(sitelab.SOURCE, 'ansible', 'README.md')) as readme:
            text = readme.read()
        command = re.search(r'^    (ansible-playbook .*station_rollout \\\n.*)$', text,
                            re.M).group(1)
        words = shlex.split(command.replace('\\\n', ' '))
        image = re.search(r'zubrel32_image_src=(\S+)', command).group(1)
        records = re.search(r'zubrel32_records=(\S+)', command).group(1)
        # The lab's inventory and vault password file stand in for the operator's and the prompt.
        words[words.index('-i') + 1] = self.lab.path('inventory.json')
        words[words.index('--ask-vault-pass')] = '--vault-password-file=' + self.vault_password
        operator = self.lab.path('operator')
        os.makedirs(operator, exist_ok=True)
        shutil.copy(self.new_image, os.path.join(operator, image))
        status = self.rollout(extra={'zubrel32_records': None}, argv=words, folder=operator,
                              local=[3])
        self.assertEqual(status, 0, self.explain())
        for site in self.lab.sites():
            self.assertEqual(self.lab.station_status(site)['image']['sha256'], NEW_SHA256)
        with open(os.path.join(operator, records)) as gathered:
            self.assertEqual(next(csv.reader(gathered))[0], 'station')

    def test_check_mode_says_what_each_station_would_change_and_changes_nothing(self):
        before = dict((site, (self.read(self.lab.station_path(site, 'station.conf')),
                              self.read(self.lab.station_record(site)).count('"event":"action"')))
                      for site in self.lab.sites())
        status = self.rollout(check=True, feed=False)
        self.assertEqual(status, 0, self.explain())
        for site in self.lab.sites():
            after = self.lab.station_status(site)
            self.assertEqual((after['state'], after['image']['sha256']), ('running', OLD_SHA256))
            self.assertEqual((self.read(self.lab.station_path(site, 'station.conf')),
                              self.read(self.lab.station_record(site)).count('"event":"action"')),
                             before[site], 'station %d changed' % site)
            self.assertFalse(os.path.exists(self.new_copy(site)), 'an image copied')
            self.assertIn('site%d: would drain, switch from line-2.4.BIN (%s) to %s (%s)'
                          % (site, OLD_SHA256, self.new_copy(site), NEW_SHA256), self.output)
            self.assertRegex(self.output, r'site%d +would switch %s -> %s'
                             % (site, OLD_SHA256[:12], NEW_SHA256[:12]))
        self.assertIn('+image = "%s"' % self.new_copy(1), self.output)
        self.assertFalse(os.path.exists(self.records), 'check mode wrote the CSV')

    def test_a_broken_config_leaves_the_old_settings_and_a_drain_outlasts_a_restart(self):
        feeder = Feeder(self.lab)
        feeder.start()
        try:
            if not self.reload_missing:
                self.lab.write_station_config(1, self.lab.station_path(1, 'gone.BIN'))
                code, body = self.lab.station_request(1, 'POST', '/api/v1/reload', TOKEN)
                self.assertIn(code, (409, 422), body)
                self.assertFalse(json.loads(body)['reloaded'])
                self.assertTrue(json.loads(body)['problem'])
                passed = self.lab.station_status(1)['tally']['passed']
                deadline = time.monotonic() + 15
                while self.lab.station_status(1)['tally']['passed'] < passed + 2:
                    self.assertLess(time.monotonic(), deadline, 'the station stopped flashing')
                    time.sleep(0.1)
                self.assertEqual(self.lab.station_status(1)['image']['sha256'], OLD_SHA256)
                self.lab.write_station_config(1, self.old_image(1))
            code, body = self.lab.station_request(1, 'POST', '/api/v1/drain', TOKEN)
            self.assertEqual(code, 202, body)
            deadline = time.monotonic() + 15
            while self.lab.station_status(1)['state'] != 'drained':
                self.assertLess(time.monotonic(), deadline, 'the station did not drain')
                time.sleep(0.1)
            self.lab.stop_station(1)
            self.assertEqual(self.lab.start_station(1, TOKEN, self.old_image(1))['state'],
                             'drained')
            code, body = self.lab.station_request(1, 'POST', '/api/v1/resume', TOKEN)
            self.assertEqual(code, 202, body)
            self.assertEqual(self.lab.station_status(1)['state'], 'running')
        finally:
            feeder.stop()
        self.assertIsNone(feeder.error)
        self.output = ''
        self.assert_units_whole(1)
        self.needs_reload()


if __name__ == '__main__':
    unittest.main(verbosity=2)

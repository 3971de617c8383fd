"""What the station modules of the collection decide without a station
(plugins/module_utils/station.py): the config's lines set in place, the units of many stations
in one CSV and their summary, when a reload is needed, the bounded waits, and what the API's
refusals are called. The API's answers come from a stand-in on 127.0.0.1. Plain Python."""

import csv
import http.server
import importlib.util
import io
import json
import os
import threading
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SPEC = importlib.util.spec_from_file_location(
    'station', os.path.join(SOURCE, 'ansible', 'plugins', 'module_utils', 'station.py'))
station = importlib.util.module_from_spec(SPEC)
SPEC.loader.exec_module(station)

OLD, NEW = 'a' * 64, 'b' * 64


def unit(port, mac, started, outcome='succeeded', sha256=OLD, image='old.BIN', **fields):
    return dict(interface=port, mac=mac, address='198.18.11.11', image=image, sha256=sha256,
                started=started, ended=started, outcome=outcome, text='', blocks=24, bytes=6144,
                **fields)


class ConfigTest(unittest.TestCase):

    def test_the_image_and_its_pin_are_set_in_place_and_every_other_line_kept(self):
        settings = {'image': '/srv/new.BIN', 'image-sha256': NEW}
        cases = [
            ('TOML, both set',
             '# line 3\nimage = "/srv/old.BIN"\ninterface = ["eth1"]\nimage-sha256 = "%s"\n' % OLD,
             '# line 3\nimage = "/srv/new.BIN"\ninterface = ["eth1"]\nimage-sha256 = "%s"\n' % NEW),
            ('INI under a section, no pin yet',
             '[station]\nimage=/srv/old.BIN\nlisten = 127.0.0.1:8032\n',
             '[station]\nimage = "/srv/new.BIN"\nlisten = 127.0.0.1:8032\nimage-sha256 = "%s"\n'
             % NEW),
            ('a commented-out image stays a comment',
             '#image = "/srv/older.BIN"\nimage = \'/srv/old.BIN\'\n',
             '#image = "/srv/older.BIN"\nimage = "/srv/new.BIN"\nimage-sha256 = "%s"\n' % NEW),
            ('a setting given twice is written once',
             'image = "/a"\nimage = "/b"\n',
             'image = "/srv/new.BIN"\nimage-sha256 = "%s"\n' % NEW),
        ]
        for name, before, after in cases:
            with self.subTest(name):
                self.assertEqual(station.with_settings(before, settings), after)

    def test_an_empty_pin_removes_it_and_a_path_with_quotes_is_escaped(self):
        text = station.with_settings('image = "/a"\nimage-sha256 = "%s"\n' % OLD,
                                     {'image': '/srv/line "3"/x.BIN', 'image-sha256': None})
        self.assertEqual(text, 'image = "/srv/line \\"3\\"/x.BIN"\n')
        self.assertEqual(station.config_values(text)['image'], '/srv/line "3"/x.BIN')

    def test_values_read_as_the_station_reads_them(self):
        values = station.config_values(
            '# c\n[station]\nimage = "/srv/a b.BIN"\nimage-sha256=%s # pinned\n'
            "record = '/var/r.jsonl'\n" % OLD)
        self.assertEqual(values, {'image': '/srv/a b.BIN', 'image-sha256': OLD,
                                  'record': '/var/r.jsonl'})


class RecordsTest(unittest.TestCase):

    def test_one_csv_with_the_station_first_and_each_unit_once(self):
        first = unit('eth1', '02:00:00:00:00:01', '2027-01-05T02:00:00.000Z')
        units = {'line1': [first, dict(first),
                           unit('eth2', '02:00:00:00:00:02', '2027-01-05T02:00:01.000Z',
                                outcome='interrupted', sha256=NEW, image='=new.BIN')],
                 'line2': [dict(first)]}
        rows = list(csv.reader(io.StringIO(station.units_csv(units))))
        self.assertEqual(rows[0], ['station'] + station.UNIT_COLUMNS)
        self.assertEqual([(row[0], row[1]) for row in rows[1:]],
                         [('line1', 'eth1'), ('line1', 'eth2'), ('line2', 'eth1')])
        self.assertEqual(rows[2][4], "'=new.BIN", 'a field a spreadsheet would run is quoted')
        self.assertEqual(rows[1][10:12], ['24', '6144'])

    def test_the_summary_counts_units_outcomes_and_images_per_station(self):
        units = {'line1': [unit('eth1', 'm1', 't1'), unit('eth2', 'm2', 't1', outcome='refused'),
                           unit('eth1', 'm3', 't2', sha256=NEW, image='new.BIN'),
                           unit('eth1', 'm3', 't2', sha256=NEW, image='new.BIN')],
                 'line2': []}
        self.assertEqual(station.summary(units), {
            'line1': {'units': 3, 'passed': 2, 'failed': 1, 'by_image': [
                {'image': 'old.BIN', 'sha256': OLD, 'units': 2, 'passed': 1},
                {'image': 'new.BIN', 'sha256': NEW, 'units': 1, 'passed': 1}]},
            'line2': {'units': 0, 'passed': 0, 'failed': 0, 'by_image': []}})


class DecisionsTest(unittest.TestCase):

    def test_a_reload_is_needed_for_another_image_or_another_config(self):
        cases = [
            ('the old image', {'image': {'sha256': OLD}, 'config_sha256': 'c1'}, 'c1', True),
            ('the new image from this config', {'image': {'sha256': NEW}, 'config_sha256': 'c1'},
             'c1', False),
            ('the new image from an older config', {'image': {'sha256': NEW},
                                                    'config_sha256': 'c0'}, 'c1', True),
            ('a station that does not report its config', {'image': {'sha256': NEW}}, 'c1',
             False),
            ('no status at all', {}, '', True),
        ]
        for name, status, config, needed in cases:
            with self.subTest(name):
                self.assertEqual(station.needs_reload(status, NEW, config), needed)

    def test_a_wait_ends_at_its_bound_with_the_last_value(self):
        now = [0.0]
        reads = []

        def read():
            reads.append(now[0])
            return 'draining'

        value, done = station.wait_for(read, lambda v: v == 'drained', 1.0, interval=0.3,
                                       clock=lambda: now[0],
                                       sleep=lambda s: now.__setitem__(0, now[0] + s))
        self.assertEqual((value, done), ('draining', False))
        self.assertEqual([round(at, 6) for at in reads], [0.0, 0.3, 0.6, 0.9, 1.0])

    def test_busy_ports_are_those_in_a_session_or_its_check(self):
        status = {'ports': [{'interface': 'eth1', 'phase': 'flashing'},
                            {'interface': 'eth2', 'phase': 'passed'},
                            {'interface': 'eth3', 'phase': 'checking'}]}
        self.assertEqual(station.busy_ports(status), ['eth1', 'eth3'])


class StandInStation(http.server.BaseHTTPRequestHandler):
    answers = {}
    seen = []

    def log_message(self, *args):
        pass

    def _answer(self):
        type(self).seen.append((self.command, self.path, self.headers.get('Authorization')))
        code, document = type(self).answers.get((self.command, self.path), (404, None))
        body = json.dumps(document).encode() if document is not None else b'nothing here\n'
        self.send_response(code)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = _answer


class ClientTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.server = http.server.HTTPServer(('127.0.0.1', 0), StandInStation)
        cls.thread = threading.Thread(target=cls.server.serve_forever, daemon=True)
        cls.thread.start()
        cls.url = 'http://127.0.0.1:%d' % cls.server.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()

    def client(self, answers, token='t' * 32):
        StandInStation.answers = answers
        StandInStation.seen = []
        return station.StationClient(self.url, token, timeout=5)

    def test_control_requests_carry_the_token_and_refusals_say_what_to_do(self):
        client = self.client({('POST', '/api/v1/drain'): (202, {'paused': True})})
        self.assertEqual(client.drain(), {'paused': True})
        self.assertEqual(StandInStation.seen, [('POST', '/api/v1/drain', 'Bearer ' + 't' * 32)])
        cases = [
            ('a wrong token', (401, {}), 'refused the control token'),
            ('control off', (403, {}), 'started without control-token-file'),
            ('an older station', None, 'has no /api/v1/reload'),
            ('a config it refused', (422, {'reloaded': False,
                                           'problem': 'the image does not match image-sha256'}),
             'refused the new config (422): the image does not match image-sha256: it runs its '
             'old settings'),
        ]
        for name, answer, words in cases:
            with self.subTest(name):
                client = self.client({('POST', '/api/v1/reload'): answer} if answer else {})
                with self.assertRaises(station.StationError) as raised:
                    client.reload()
                self.assertIn(words, str(raised.exception))
                self.assertNotIn('t' * 32, str(raised.exception))

    def test_a_station_that_does_not_answer_is_named(self):
        client = station.StationClient('http://127.0.0.1:9', 't' * 32, timeout=2)
        with self.assertRaises(station.StationError) as raised:
            client.status()
        self.assertIn('http://127.0.0.1:9 did not answer GET /api/v1/status', str(raised.exception))

    def test_units_since_a_time(self):
        listed = [unit('eth1', 'm1', 't1')]
        client = self.client({('GET', '/api/v1/units?since=2027-01-05T02:00Z'):
                              (200, {'units': listed, 'record': '/r'})})
        self.assertEqual(client.units('2027-01-05T02:00Z'), listed)


if __name__ == '__main__':
    unittest.main(verbosity=2)

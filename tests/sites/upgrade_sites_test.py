"""The collection zubrel32.fleet as a rollout runs it: the real ansible-playbook in a controller
namespace runs playbooks/upgrade.yml over SSH against three site hosts, each a namespace with
its own sshd and its own device LAN of simulated devices (tests/sites/sitelab.py). Needs root;
skips without it, except under CI, where not running is a failure.

ZUBREL32_FLASH and ZUBREL32_DEVICESIM name the programs under test.
"""

import fcntl
import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sitelab  # noqa: E402

PREFIX = 'zubrel-sites'
DEVICES = [2, 3, 4, 2]  # at sites 1 to 4
PASSWORD = 'cabinet 7 key'
VAULT_PASSWORD = 'vault of the test'
# 16 bytes of header, then 24 blocks: the payload is the file's bytes after the header.
# The lab logs in as root: the stand-ins for su run only when Ansible escalates anyway.
BECOME_ROOT_AS_ROOT = {'ANSIBLE_BECOME_ALLOW_SAME_USER': 'true'}
IMAGE = b'MURDAX' + bytes(10) + bytes((i * 7 + 3) % 251 + 1 for i in range(24 * 256))


class SitesUpgradeTest(unittest.TestCase):
    lab = None

    @classmethod
    def setUpClass(cls):
        reason = sitelab.why_unavailable()
        if reason:
            if os.environ.get('CI'):
                raise RuntimeError('the sites test cannot run under CI: ' + reason)
            raise unittest.SkipTest('end-to-end tests skipped: ' + reason)
        cls.flash = os.environ['ZUBREL32_FLASH']
        cls.lab = sitelab.SiteLab(PREFIX, DEVICES, os.environ['ZUBREL32_DEVICESIM'])
        cls.image = cls.lab.path('firmware.BIN')
        with open(cls.image, 'wb') as out:
            out.write(IMAGE)
        cls.vault_password = cls.lab.path('vault-password')
        with open(cls.vault_password, 'w') as out:
            out.write(VAULT_PASSWORD + '\n')

    @classmethod
    def tearDownClass(cls):
        if cls.lab:
            cls.lab.remove()

    def setUp(self):
        self.report_path = self.lab.path('report-%s.json' % self._testMethodName)

    # One playbook run ---------------------------------------------------------------------
    def upgrade(self, host_vars=None, extra=None, check=False, devices=None, limit=None,
                arguments=(), environment=None):
        """Starts the devices (options per (site, device)), runs upgrade.yml; returns its exit
        status and output, and keeps the report in self.report (None when none was written)."""
        return self.finish(self.start_upgrade(host_vars, extra, check, devices, limit=limit,
                                              arguments=arguments, environment=environment))

    def start_upgrade(self, host_vars=None, extra=None, check=False, devices=None, limit=None,
                      restart_devices=True, output='', arguments=(), environment=None):
        if restart_devices:
            self.lab.start_devices(
                dict((key, ['--password', PASSWORD] + options)
                     for key, options in self.options(devices).items()))
        settings = environment or {}
        environment = self.lab.write_ansible(os.path.join(sitelab.SOURCE, 'ansible'), host_vars)
        environment.update(settings)
        self.write_vault()
        variables = {
            'zubrel32_image': self.image,
            'zubrel32_install': False,  # the package check installs the package, not this test
            'zubrel32_binary': self.flash,
            'zubrel32_timeout': 5,
            'zubrel32_report': self.report_path,
        }
        variables.update(extra or {})
        argv = ['ansible-playbook', 'zubrel32.fleet.upgrade', '-e', json.dumps(variables),
                '--vault-password-file', self.vault_password]
        if check:
            argv.append('--check')
        if limit:
            argv += ['-l', limit]
        argv += list(arguments)
        self.output_path = self.lab.path('output-%s%s.txt' % (self._testMethodName, output))
        with open(self.output_path, 'w') as output:
            return subprocess.Popen(self.lab.in_controller(argv), env=environment, text=True,
                                    stdout=output, stderr=subprocess.STDOUT)

    def finish(self, playbook, report_path=None, output=''):
        try:
            status = playbook.wait(150)
        except subprocess.TimeoutExpired:
            playbook.kill()
            playbook.wait()
            raise
        self.output_path = self.lab.path('output-%s%s.txt' % (self._testMethodName, output))
        with open(self.output_path) as output:
            self.output = output.read()
        self.report = self.read_report(report_path or self.report_path)
        return status

    @staticmethod
    def read_report(path):
        if not os.path.exists(path):
            return None
        with open(path) as report:
            return json.load(report)

    def record(self, site, runs=1):
        """The events of the last `runs` runs in the program's record on the site host (each
        run's begin with its image event); runs=None: all of them."""
        try:
            with open(self.lab.record_path(site)) as record:
                events = [json.loads(line) for line in record if line.endswith('\n')]
        except FileNotFoundError:
            return []
        starts = [i for i, event in enumerate(events) if event['event'] == 'image']
        if runs is None or len(starts) < runs:
            return events
        return events[starts[-runs]:]

    def wait_for(self, condition, what, seconds=30):
        deadline = time.monotonic() + seconds
        while not condition():
            if time.monotonic() > deadline:
                self.fail('waited %d s for %s' % (seconds, what))
            time.sleep(0.05)

    def options(self, devices):
        every = {}
        for site in self.lab.sites():
            for device in range(1, DEVICES[site - 1] + 1):
                every[(site, device)] = list((devices or {}).get((site, device), []))
        return every

    def write_vault(self):
        """The devices' password in Ansible Vault, in the group's variables beside the inventory."""
        folder = self.lab.path('group_vars', 'zubrel32_sites')
        os.makedirs(folder, exist_ok=True)
        vault = os.path.join(folder, 'vault.yml')
        if os.path.exists(vault):
            return
        with open(vault, 'w') as out:
            out.write('zubrel32_password: "%s"\n' % PASSWORD)
        subprocess.run(['ansible-vault', 'encrypt', '--vault-password-file', self.vault_password,
                        vault], check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       env=dict(os.environ, ANSIBLE_HOME=self.lab.path('home'),
                                ANSIBLE_LOCAL_TEMP=self.lab.path('local-tmp')))

    # What the run left --------------------------------------------------------------------
    def explain(self):
        return '\n--- ansible-playbook output:\n%s\n--- report: %s' % (
            self.output[-6000:], json.dumps(self.report, indent=1))

    def outcomes(self, site):
        devices = self.report['site%d' % site]['devices']
        return dict((device['address'], device['outcome']) for device in devices)

    def assert_programmed(self, site, device):
        self.assertEqual(self.lab.payload(site, device), IMAGE[16:],
                         'site %d device %d did not receive the image byte for byte\n%s'
                         % (site, device, self.lab.device_log(site, device)))

    def assert_no_copy_left(self):
        # The sites' temporary folders (remote_tmp) lie in the lab's folder.
        left = os.listdir(self.lab.path('remote-tmp'))
        self.assertEqual(left, [], 'copies left on the site hosts')

    def sessions(self, site, device):
        return self.lab.device_log(site, device).count('connection from')

    def probed(self, site, device):
        return os.path.exists(self.lab.probe_path(site, device))

    def summary_line(self, address):
        """The last summary line of the device at `address`: site, address, outcome, ..."""
        lines = [line for line in self.output.splitlines()
                 if re.search(r'"site\d+\s+%s\s' % re.escape(address), line)]
        return lines[-1] if lines else ''

    def recap(self, site):
        """The play recap's counts of a site."""
        match = re.search(r'^site%d\s*: (.*)$' % site, self.output, re.M)
        self.assertIsNotNone(match, self.explain())
        return dict((key, int(value)) for key, value in re.findall(r'(\w+)=(\d+)', match.group(1)))

    # Behaviour ----------------------------------------------------------------------------
    def test_every_chosen_device_of_every_site_gets_the_image_and_a_line_in_the_summary(self):
        # Sites 1, 2 and 4 program every device that answers; site 3 names three of its four.
        chosen = {1: [1, 2], 2: [1, 2, 3], 3: [1, 2, 4], 4: [1, 2]}
        targets = [sitelab.device_address(3, d) for d in chosen[3]]
        status = self.upgrade(host_vars={3: {'zubrel32_targets': targets}},
                              extra={'zubrel32_serial': '100%'})
        self.assertEqual(status, 0, self.explain())
        for site in self.lab.sites():
            entry = self.report['site%d' % site]
            self.assertFalse(entry['failed'], self.explain())
            self.assertEqual(entry['rc'], 0)
            self.assertEqual(len(entry['sha256']), 64)
            expected = dict((sitelab.device_address(site, d), 'succeeded') for d in chosen[site])
            self.assertEqual(self.outcomes(site), expected, self.explain())
            for device in chosen[site]:
                self.assert_programmed(site, device)
                self.assertEqual(self.sessions(site, device), 1)
                line = self.summary_line(sitelab.device_address(site, device))
                self.assertIn('site%d' % site, line)
                self.assertIn('succeeded', line)
            self.assertEqual(self.recap(site)['changed'], 1, self.explain())
        self.assertEqual(self.sessions(3, 3), 0, 'a device that was not a target was contacted')
        self.assertNotIn(PASSWORD, self.output)
        self.assert_no_copy_left()

    def test_the_devices_module_lists_each_sites_devices_and_changes_nothing(self):
        self.lab.start_devices()
        environment = self.lab.write_ansible(os.path.join(sitelab.SOURCE, 'ansible'))
        self.write_vault()
        done = subprocess.run(
            self.lab.in_controller(['ansible', 'zubrel32_sites', '-m', 'zubrel32.fleet.devices',
                                    '-a', json.dumps({'binary': self.flash}), '-o',
                                    '--vault-password-file', self.vault_password]),
            env=environment, text=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            timeout=120)
        self.output = done.stdout
        self.report = None
        self.assertEqual(done.returncode, 0, self.explain())
        found = {}
        for line in done.stdout.splitlines():
            site, _, rest = line.partition(' | SUCCESS => ')
            if rest:
                found[site.strip()] = json.loads(rest)
        for site in self.lab.sites():
            result = found['site%d' % site]
            self.assertFalse(result['changed'])
            self.assertEqual(result['count'], DEVICES[site - 1])
            self.assertEqual(
                sorted((d['address'], d['interface'], d['devices']) for d in result['devices']),
                sorted((sitelab.device_address(site, d), 'eth1', 1)
                       for d in range(1, DEVICES[site - 1] + 1)))
            self.assertTrue(all(re.match(r'^([0-9a-f]{2}:){5}[0-9a-f]{2}$', d.get('mac', ''))
                                for d in result['devices']), result['devices'])
            for device in range(1, DEVICES[site - 1] + 1):
                self.assertEqual(self.sessions(site, device), 0)

    def test_a_site_fails_naming_each_device_not_programmed_and_changed_means_a_block_taken(self):
        # Site 2's second device answers its fourth block with "+": the wrong product. Site 3
        # names its first device, which refuses the login, and an address nothing answers from.
        absent = '198.18.13.50'
        refusing = sitelab.device_address(3, 1)
        status = self.upgrade(host_vars={3: {'zubrel32_targets': [refusing, absent]}},
                              extra={'zubrel32_serial': '100%', 'zubrel32_max_fail_percentage': 100},
                              devices={(2, 2): ['--answer-at', '3:+'], (3, 1): ['--refuse-login']})
        rejecting = sitelab.device_address(2, 2)
        self.assertNotEqual(status, 0, self.explain())
        self.assertTrue(self.report['site2']['failed'], self.explain())
        self.assertIn(rejecting, self.report['site2']['msg'])
        self.assertEqual(self.outcomes(2)[rejecting], 'incorrect-rom', self.explain())
        self.assertEqual(self.report['site2']['not_programmed'], [rejecting])
        self.assertTrue(self.report['site3']['failed'], self.explain())
        self.assertEqual(self.outcomes(3), {refusing: 'login-error', absent: 'no-device'},
                         self.explain())
        self.assertEqual(sorted(self.report['site3']['not_programmed']), sorted([refusing, absent]))
        for address in (refusing, absent):
            self.assertIn(address, self.report['site3']['msg'])
        for site in (1, 4):
            self.assertFalse(self.report['site%d' % site]['failed'], self.explain())
            for device in range(1, DEVICES[site - 1] + 1):
                self.assert_programmed(site, device)
        # Its neighbours on the same LAN were programmed in the same run.
        for device in (1, 3):
            self.assert_programmed(2, device)
        self.assertIsNone(self.lab.payload(2, 2))
        line = self.summary_line(rejecting)
        self.assertIn('incorrect-rom', line)
        self.assertIn('Incorrect ROM for this product!!', line)
        # A device that took blocks changed; a refused login wrote nothing anywhere.
        expected = {1: (1, 0), 2: (1, 1), 3: (0, 1), 4: (1, 0)}
        for site, (changed, failed) in expected.items():
            counts = self.recap(site)
            self.assertEqual((counts['changed'], counts['failed'], counts['unreachable']),
                             (changed, failed, 0), 'site%d: %s' % (site, self.explain()))
        self.assert_no_copy_left()

    def check_report_path(self):
        return self.report_path[:-len('.json')] + '.check.json'

    def test_check_mode_lists_the_devices_opens_no_session_and_leaves_the_report(self):
        with open(self.report_path, 'w') as out:
            out.write('{"kept": true}\n')
        records = dict((site, self.record(site, None)) for site in self.lab.sites())
        status = self.upgrade(extra={'zubrel32_serial': '100%'}, check=True, arguments=['--diff'])
        self.assertEqual(status, 0, self.explain())
        # --diff names each device that would be programmed, and with which image.
        for site in self.lab.sites():
            for device in range(1, DEVICES[site - 1] + 1):
                self.assertRegex(self.output, r'\+%s: program firmware\.BIN \(SHA-256 [0-9a-f]{64}\)'
                                 % re.escape(sitelab.device_address(site, device)))
        self.assertEqual(self.report, {'kept': True}, 'a check run wrote over the real report')
        self.report = self.read_report(self.check_report_path())
        self.assertIsNotNone(self.report, self.explain())
        for site in self.lab.sites():
            self.assertTrue(self.report['site%d' % site]['check'])
            expected = dict((sitelab.device_address(site, d), 'would-program')
                            for d in range(1, DEVICES[site - 1] + 1))
            self.assertEqual(self.outcomes(site), expected, self.explain())
            for device in range(1, DEVICES[site - 1] + 1):
                self.assertTrue(self.probed(site, device), 'the probe did not reach the device')
                self.assertEqual(self.sessions(site, device), 0,
                                 self.lab.device_log(site, device))
                self.assertIsNone(self.lab.payload(site, device))
            self.assertEqual(self.record(site, None), records[site],
                             'check mode changed the record')
            # Changed, as the real run would be.
            self.assertEqual(self.recap(site)['changed'], 1, self.explain())
        self.assert_no_copy_left()
        # A check run's report is no record of a flash: a resume from it programs every site
        # (with no record on the site hosts to say otherwise).
        for site in self.lab.sites():
            if os.path.exists(self.lab.record_path(site)):
                os.remove(self.lab.record_path(site))
        status = self.upgrade(extra={'zubrel32_serial': '100%',
                                     'zubrel32_resume': self.check_report_path()})
        self.assertEqual(status, 0, self.explain())
        for site in self.lab.sites():
            self.assertNotIn('resumed', self.report['site%d' % site], self.explain())
            for device in range(1, DEVICES[site - 1] + 1):
                self.assert_programmed(site, device)

    def test_check_mode_fails_where_the_real_run_would_before_its_first_session(self):
        bad_image = self.lab.path('unsigned.BIN')
        with open(bad_image, 'wb') as out:
            out.write(b'NOTSIG' + IMAGE[6:])
        cases = [('a 200-byte password', {'zubrel32_password': 'p' * 200}, 2),
                 ('a target named twice', {'zubrel32_targets': [sitelab.device_address(1, 1)] * 2},
                  2)]
        for name, extra, rc in cases:
            with self.subTest(name):
                status = self.upgrade(extra=extra, check=True)
                self.report = self.read_report(self.check_report_path())
                self.assertNotEqual(status, 0, self.explain())
                first = self.report['site1']
                self.assertTrue(first['failed'], self.explain())
                self.assertEqual(first['rc'], rc, self.explain())
                self.assertEqual(first['devices'], [], self.explain())
                self.assertFalse(self.probed(1, 1), 'the probe went out')
                self.assertFalse(self.report['site2']['ran'], self.explain())
        # An image is checked on the controller, before any site is touched.
        status = self.upgrade(extra={'zubrel32_image': bad_image}, check=True)
        self.assertNotEqual(status, 0, self.explain())
        self.assertIn('nothing sent to any site: %s does not start with the signature' % bad_image,
                      self.output)
        self.assertNotIn('TASK [zubrel32.fleet.site', self.output)

    def test_check_mode_previews_a_site_without_the_package_and_changes_nothing(self):
        # A package of a version no site host has: dpkg-deb reads it on the controller.
        root = self.lab.path('package')
        os.makedirs(os.path.join(root, 'DEBIAN'), exist_ok=True)
        with open(os.path.join(root, 'DEBIAN', 'control'), 'w') as control:
            control.write('Package: zubrel32-flash\nVersion: 9.9.9-check\nArchitecture: all\n'
                          'Maintainer: Test <test@example.org>\nDescription: test\n stand-in\n')
        deb = self.lab.path('zubrel32-flash_9.9.9-check_all.deb')
        subprocess.run(['dpkg-deb', '--build', root, deb], check=True, stdout=subprocess.PIPE)
        scratch = self.lab.path('site-scratch')
        os.makedirs(scratch, exist_ok=True)
        # The package is missing on the site host: the program is looked for where none is.
        status = self.upgrade(check=True, arguments=['--diff'], extra={
            'zubrel32_serial': '100%', 'zubrel32_install': True, 'zubrel32_deb': deb,
            'zubrel32_remote_tmp': scratch, 'zubrel32_binary': 'zubrel32-flash-not-installed'})
        self.report = self.read_report(self.check_report_path())
        installed = subprocess.run(['dpkg-query', '--show', 'zubrel32-flash'],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).returncode == 0
        if installed:
            self.skipTest('zubrel32-flash is installed on this machine, which the site hosts share')
        self.assertEqual(status, 0, self.explain())
        for site in self.lab.sites():
            entry = self.report['site%d' % site]
            self.assertFalse(entry['failed'], self.explain())
            self.assertIn('would install zubrel32-flash 9.9.9-check', entry['msg'])
            self.assertIn('every device that answers', entry['msg'])
            self.assertEqual(self.sessions(site, 1), 0)
        self.assertIn('would install zubrel32-flash 9.9.9-check', self.output)
        self.assertIn('zubrel32-flash: not installed -> 9.9.9-check', self.output)
        self.assertEqual(os.listdir(scratch), [], 'check mode made a folder on a site host')
        self.assert_no_copy_left()
        # It says changed where the real run would change the site: install and program.
        for site in self.lab.sites():
            self.assertGreaterEqual(self.recap(site)['changed'], 1, self.explain())

    def test_a_wrong_device_count_fails_the_first_site_and_stops_the_rollout(self):
        # The playbook's own pacing: one site first, and any failure stops the rollout.
        status = self.upgrade(host_vars={1: {'zubrel32_expect_devices': DEVICES[0] + 1}})
        self.assertNotEqual(status, 0, self.explain())
        first = self.report['site1']
        self.assertTrue(first['failed'], self.explain())
        self.assertEqual(first['rc'], 5, self.explain())
        # The devices that did answer are named, none of them programmed.
        self.assertEqual(self.outcomes(1), dict((sitelab.device_address(1, d), 'answered')
                                                for d in range(1, DEVICES[0] + 1)), self.explain())
        for device in range(1, DEVICES[0] + 1):
            self.assertTrue(self.probed(1, device))
            self.assertEqual(self.sessions(1, device), 0, self.lab.device_log(1, device))
        for site in (2, 3, 4):
            self.assertFalse(self.report['site%d' % site]['ran'], self.explain())
            for device in range(1, DEVICES[site - 1] + 1):
                self.assertFalse(self.probed(site, device),
                                 'site %d was reached after the rollout stopped' % site)


    def test_an_unreachable_site_in_the_second_batch_fails_it_and_stops_the_rollout(self):
        # Batches: site 1, then sites 2 and 3, then site 4; site 3's SSH is down.
        self.lab.stop_sshd(3)
        try:
            status = self.upgrade(extra={'zubrel32_serial': [1, 2]})
        finally:
            self.lab.start_sshd(3)
        self.assertNotEqual(status, 0, self.explain())
        third = self.report['site3']
        self.assertTrue(third['unreachable'], self.explain())
        self.assertTrue(third['failed'], self.explain())
        self.assertFalse(third['ran'], self.explain())
        self.assertIn('could not be reached', third['msg'])
        for site in (1, 2):
            self.assertFalse(self.report['site%d' % site]['failed'], self.explain())
            self.assertFalse(self.report['site%d' % site]['unreachable'])
        self.assertFalse(self.report['site4']['ran'], self.explain())
        self.assertFalse(self.report['site4']['started'], self.explain())
        # The site host goes on to the end of every session and keeps the record.
        self.wait_for(lambda: len([e for e in self.record(2) if e['event'] == 'result']) ==
                      DEVICES[1], 'the results in the record at site 2')
        # Ansible's temporary folders of the cut-off tasks (with the image's copy) stay on the
        # site hosts, as after any Ctrl+C; the tests after this one check that none is left.
        for left in os.listdir(self.lab.path('remote-tmp')):
            shutil.rmtree(os.path.join(self.lab.path('remote-tmp'), left))
        self.assertFalse(self.probed(4, 1), 'site 4 was reached after the rollout stopped')
        self.assertRegex(self.output, r'"site3\s+unreachable: site3 could not be reached')
        # A batch that stops the rollout names every site so far in its own summary.
        last_batch = self.output.rsplit('TASK [Results of this batch]', 1)[1].split('TASK [')[0]
        self.assertRegex(last_batch, r'"site1\s+%s\s' % re.escape(sitelab.device_address(1, 1)))
        self.assertRegex(last_batch, r'"site3\s+unreachable: ')
        self.assertEqual(self.recap(3)['failed'], 1, self.explain())

    def test_a_connection_cut_mid_flash_leaves_the_record_and_the_next_run_reports_and_resumes(
            self):
        # Site 1's devices answer slowly; its SSH connection is cut once their sessions began.
        # Without pipelining the module runs on a terminal, which the cut hangs up.
        slow = dict(((1, d), ['--delay-ms', '120']) for d in range(1, DEVICES[0] + 1))
        if os.path.exists(self.lab.record_path(1)):
            os.remove(self.lab.record_path(1))
        playbook = self.start_upgrade(host_vars={1: {'ansible_pipelining': False}},
                                      extra={'zubrel32_serial': '100%',
                                             'zubrel32_max_fail_percentage': 100}, devices=slow)
        # Cut once the devices have answered, in the pause before the sessions: the program
        # has started, and it goes on to the end of every session.
        self.wait_for(lambda: any(e['event'] == 'answer' for e in self.record(1)),
                      'the answers at site 1')
        self.lab.cut_connections(1)
        status = self.finish(playbook)
        self.assertNotEqual(status, 0, self.explain())
        first = self.report['site1']
        self.assertTrue(first['unreachable'] and first['failed'], self.explain())
        # The site host finished every device on its own and kept the record.
        addresses = [sitelab.device_address(1, d) for d in range(1, DEVICES[0] + 1)]
        self.wait_for(lambda: len([e for e in self.record(1) if e['event'] == 'result']) ==
                      len(addresses), 'the results in the record at site 1')
        for device in range(1, DEVICES[0] + 1):
            self.assert_programmed(1, device)
        for site in (2, 3, 4):
            self.assertFalse(self.report['site%d' % site]['failed'], self.explain())

        # The next run resumes from that report: the sites that were done are skipped, site 1
        # runs again, reports its record of the cut run and programs none of the devices that
        # record says took this image.
        earlier_report = self.lab.path('cut-run-report.json')
        os.rename(self.report_path, earlier_report)
        status = self.upgrade(extra={'zubrel32_serial': '100%', 'zubrel32_resume': earlier_report},
                              devices=slow)
        self.assertEqual(status, 0, self.explain())
        earlier = self.report['site1']['previous_record']
        self.assertEqual(sorted(earlier['programmed']), sorted(addresses), self.explain())
        self.assertEqual(earlier['not_programmed'], [])
        self.assertRegex(self.output, r'"site1\s+record of the run before, \S+: 2 programmed')
        for site in (2, 3, 4):
            self.assertTrue(self.report['site%d' % site]['resumed'], self.explain())
            self.assertRegex(self.output, r'"site%d\s+skipped: every device succeeded in ' % site)
            for device in range(1, DEVICES[site - 1] + 1):
                self.assertEqual(self.sessions(site, device), 0, 'a done site was flashed again')
        self.assertEqual(sorted(self.report['site1']['skipped_done']), sorted(addresses),
                         self.explain())
        for device in range(1, DEVICES[0] + 1):
            self.assertEqual(self.sessions(1, device), 0, 'a device that finished was flashed again')

    def test_ctrl_c_on_the_controller_leaves_a_report_naming_the_started_sites(self):
        # The first site's batch is done; Ctrl+C comes while the second batch flashes.
        slow = dict(((2, d), ['--delay-ms', '150']) for d in range(1, DEVICES[1] + 1))
        if os.path.exists(self.lab.record_path(2)):
            os.remove(self.lab.record_path(2))
        playbook = self.start_upgrade(extra={'zubrel32_serial': [1, 2]}, devices=slow)
        self.wait_for(lambda: any(e['event'] == 'start' for e in self.record(2)),
                      'the first session at site 2')
        playbook.send_signal(signal.SIGINT)
        status = self.finish(playbook)
        self.assertNotEqual(status, 0, self.explain())
        self.assertTrue(self.report['site1']['ran'] and not self.report['site1']['failed'],
                        self.explain())
        for site in (2, 3):
            self.assertTrue(self.report['site%d' % site]['started'], self.explain())
            self.assertFalse(self.report['site%d' % site]['ran'], self.explain())
        self.assertFalse(self.report['site4']['started'], self.explain())
        # The site host goes on to the end of every session and keeps the record.
        self.wait_for(lambda: len([e for e in self.record(2) if e['event'] == 'result']) ==
                      DEVICES[1], 'the results in the record at site 2')
        # Ansible's temporary folders of the cut-off tasks (with the image's copy) stay on the
        # site hosts, as after any Ctrl+C; the tests after this one check that none is left.
        for left in os.listdir(self.lab.path('remote-tmp')):
            shutil.rmtree(os.path.join(self.lab.path('remote-tmp'), left))

    def test_a_program_killed_mid_flash_names_its_started_devices_interrupted(self):
        slow = {(1, 1): ['--delay-ms', '150'], (1, 2): ['--delay-ms', '150']}
        if os.path.exists(self.lab.record_path(1)):
            os.remove(self.lab.record_path(1))
        playbook = self.start_upgrade(devices=slow)
        self.wait_for(lambda: len([e for e in self.record(1) if e['event'] == 'start']) == 2,
                      'both sessions at site 1')
        for pid in self.lab.processes(1, self.flash):
            os.kill(pid, signal.SIGKILL)
        status = self.finish(playbook)
        self.assertNotEqual(status, 0, self.explain())
        first = self.report['site1']
        self.assertTrue(first['failed'], self.explain())
        addresses = sorted(sitelab.device_address(1, d) for d in (1, 2))
        self.assertEqual(sorted(first['not_programmed']), addresses, self.explain())
        self.assertEqual(self.outcomes(1), dict((a, 'interrupted') for a in addresses))
        self.assertIn('killed by signal 9', first['msg'])
        self.assertFalse(self.report['site2']['ran'], 'the rollout went on')
        self.assertEqual(self.recap(1)['changed'], 0 if not any(
            e['event'] == 'progress' for e in self.record(1)) else 1, self.explain())

    def test_the_modules_examples_run_as_written(self):
        # The program module's first two examples at site 3 (its four devices), one device
        # refusing a block: the first task fails, is ignored, and the second names the device.
        environment = self.lab.write_ansible(os.path.join(sitelab.SOURCE, 'ansible'))
        self.write_vault()
        self.lab.start_devices(dict(((3, d), ['--password', PASSWORD] + (
            ['--answer-at', '2:+'] if d == 2 else [])) for d in range(1, DEVICES[2] + 1)))
        with open(os.path.join(sitelab.SOURCE, 'ansible', 'plugins', 'modules', 'program.py')) as src:
            text = src.read()
        examples = text.split("EXAMPLES = r\'\'\'", 1)[1].split("\'\'\'", 1)[0]
        folder = self.lab.path('examples')
        os.makedirs(os.path.join(folder, 'firmware'), exist_ok=True)
        with open(os.path.join(folder, 'firmware', 'firmware-2.4.BIN'), 'wb') as out:
            out.write(IMAGE)
        with open(os.path.join(folder, 'tasks.yml'), 'w') as out:
            out.write(examples.split('\n- name: Program two devices')[0])
        with open(os.path.join(folder, 'play.yml'), 'w') as out:
            json.dump([{'hosts': 'site3', 'gather_facts': False,
                        'module_defaults': {'zubrel32.fleet.program': {'binary': self.flash}},
                        'tasks': [{'ansible.builtin.import_tasks': 'tasks.yml'}]}], out)
        done = subprocess.run(
            self.lab.in_controller(['sh', '-c', 'cd "$0" && exec "$@"', folder, 'ansible-playbook',
                                    'play.yml', '--vault-password-file', self.vault_password]),
            env=environment, text=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            timeout=150)
        self.output, self.report = done.stdout, None
        self.assertEqual(done.returncode, 0, self.explain())
        shown = self.output.split('TASK [Which devices did not take it]', 1)[1]
        self.assertIn('"address": "%s"' % sitelab.device_address(3, 2), shown, self.explain())
        self.assertIn('"outcome": "incorrect-rom"', shown)
        for device in (1, 3, 4):
            self.assert_programmed(3, device)

    # The READMEs' commands, as an operator types them in a folder of their own -------------
    @staticmethod
    def readme_commands(path):
        """The ansible commands of a README's code blocks, continuation lines joined, comments
        cut off."""
        commands, current = [], ''
        with open(os.path.join(sitelab.SOURCE, path)) as readme:
            for line in readme:
                text = line.strip()
                if current:
                    current += ' ' + text
                elif re.match(r'^(ansible-galaxy|ansible-vault|ansible-playbook) ', text):
                    current = text
                else:
                    continue
                if current.endswith('\\'):
                    current = current[:-1].rstrip()
                    continue
                commands.append(re.sub(r'\s+#.*$', '', current))
                current = ''
        return commands

    def operator_folder(self, deb_name, image_name):
        """A folder laid out as the README has it: the tarball, the package, the image and an
        inventory of the lab's sites; returns it and the environment of an operator's shell."""
        folder = self.lab.path('operator')
        if os.path.exists(folder):
            shutil.rmtree(folder)
        os.makedirs(os.path.join(folder, 'dist'))
        environment = self.lab.write_ansible(os.path.join(sitelab.SOURCE, 'ansible'))
        home = os.path.join(folder, 'home')
        environment.update(HOME=home, ANSIBLE_HOME=os.path.join(home, '.ansible'),
                           ANSIBLE_CONFIG=os.path.join(folder, 'ansible.cfg'),
                           EDITOR=self.lab.path('editor'))
        with open(self.lab.path('ansible.cfg')) as lab_cfg, \
                open(environment['ANSIBLE_CONFIG'], 'w') as cfg:
            # The lab's settings less its collection and inventory: those are the operator's.
            cfg.write(''.join(line for line in lab_cfg
                              if not line.startswith(('collections_path', 'inventory'))))
        staging = self.lab.path('collection-build')
        if os.path.exists(staging):
            shutil.rmtree(staging)
        shutil.copytree(os.path.join(sitelab.SOURCE, 'ansible'), staging)
        shutil.copy(os.path.join(sitelab.SOURCE, 'LICENSE'), staging)
        subprocess.run(['ansible-galaxy', 'collection', 'build', staging, '--output-path',
                        os.path.join(folder, 'dist')], check=True, env=environment,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        for tarball in os.listdir(os.path.join(folder, 'dist')):
            shutil.copy(os.path.join(folder, 'dist', tarball), folder)
        self.write_deb(os.path.join(folder, deb_name), '1.2.0')
        with open(os.path.join(folder, image_name), 'wb') as out:
            out.write(IMAGE)
        sites = dict((self.lab.site_name(site), {'ansible_host': sitelab.site_address(site),
                                                 'zubrel32_record': self.lab.record_path(site)})
                     for site in self.lab.sites())
        with open(os.path.join(folder, 'sites.yml'), 'w') as out:
            json.dump({'zubrel32_sites': {'hosts': sites, 'vars': {
                'ansible_user': 'root', 'ansible_python_interpreter': '/usr/bin/python3'}}}, out)
        with open(self.lab.path('editor'), 'w') as editor:
            editor.write('#!/bin/sh\necho \'zubrel32_password: "%s"\' > "$1"\n' % PASSWORD)
        os.chmod(self.lab.path('editor'), 0o755)
        return folder, environment

    def write_deb(self, path, version, installable=True):
        """A stand-in zubrel32-flash package of `version` that dpkg-deb can read; one not
        installable fails in its preinst, so that nothing lands on this machine by mistake
        (the site hosts share it)."""
        root = self.lab.path('package-root-%s' % version)
        os.makedirs(os.path.join(root, 'DEBIAN'), exist_ok=True)
        if not installable:
            with open(os.path.join(root, 'DEBIAN', 'preinst'), 'w') as preinst:
                preinst.write('#!/bin/sh\necho "a stand-in: not for installing" >&2\nexit 1\n')
            os.chmod(os.path.join(root, 'DEBIAN', 'preinst'), 0o755)
        with open(os.path.join(root, 'DEBIAN', 'control'), 'w') as control:
            control.write('Package: zubrel32-flash\nVersion: %s\nArchitecture: all\n'
                          'Maintainer: Test <test@example.org>\nDescription: test\n stand-in\n'
                          % version)
        subprocess.run(['dpkg-deb', '--build', root, path], check=True, stdout=subprocess.PIPE)

    def as_typed(self, folder, environment, command, password=None):
        """Runs `command` in a shell in `folder` on a terminal of its own, typing `password` at
        each password prompt as a person would (typed ahead, it would be flushed); returns the
        exit status and keeps the output."""
        master, slave = pty.openpty()

        def own_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        process = subprocess.Popen(
            self.lab.in_controller(['sh', '-c', 'cd "$0" && exec %s' % command, folder]),
            stdin=slave, stdout=slave, stderr=slave, env=environment,
            preexec_fn=own_terminal)  # pylint: disable=subprocess-popen-preexec-fn
        os.close(slave)
        output, answered = b'', 0
        deadline = time.monotonic() + 150
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the terminal's other end closed: the command ended
                    break
                if not chunk:
                    break
                output += chunk
                prompts = len(re.findall(rb'password: ', output, re.I))
                if password is not None and prompts > answered:
                    os.write(master, password.encode() + b'\n')
                    answered = prompts
        os.close(master)
        try:
            status = process.wait(max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            raise
        self.output = output.decode(errors='replace').replace('\r\n', '\n')
        return status

    def test_the_readmes_commands_run_as_written_with_relative_paths(self):
        # The package is not installed on this machine, so the real run is told to leave it and
        # where the program is (-e after the README's own); the check run previews the install.
        self.lab.start_devices(dict(((site, device), ['--password', PASSWORD])
                                    for site in self.lab.sites()
                                    for device in range(1, DEVICES[site - 1] + 1)))
        lab_only = ' -e zubrel32_install=false -e zubrel32_binary=%s -e zubrel32_timeout=5' % (
            self.flash)
        typed = VAULT_PASSWORD
        self.report = None
        for readme, check in (('docs/many-sites.md', False), ('ansible/README.md', True)):
            # The stations' rollout has commands of its own, run by StationRolloutTest.
            install, vault, playbook = [command for command in self.readme_commands(readme)
                                        if 'station' not in command]
            image = re.search(r'zubrel32_image=(\S+)', playbook).group(1)
            deb = re.search(r'zubrel32_deb=(\S+)', playbook).group(1)
            report = re.search(r'zubrel32_report=(\S+)', playbook).group(1)
            for path in (image, deb, report):
                self.assertFalse(os.path.isabs(path), '%s: %s' % (readme, playbook))
            folder, environment = self.operator_folder(deb, image)
            with self.subTest(readme):
                self.assertEqual(self.as_typed(folder, environment, install), 0, self.output)
                self.assertEqual(self.as_typed(folder, environment, vault, typed), 0, self.output)
                if not check:
                    status = self.as_typed(folder, environment, playbook + lab_only, typed)
                    self.assertEqual(status, 0, self.output)
                    self.report = self.read_report(os.path.join(folder, report))
                    self.assertIsNotNone(self.report, 'no %s in the folder it ran in' % report)
                    for site in self.lab.sites():
                        for device in range(1, DEVICES[site - 1] + 1):
                            self.assert_programmed(site, device)
                else:
                    status = self.as_typed(folder, environment, playbook + ' --check', typed)
                    self.assertEqual(status, 0, self.output)
                    name, extension = os.path.splitext(report)
                    self.report = self.read_report(os.path.join(folder, name + '.check' + extension))
                    self.assertIsNotNone(self.report, 'no check report in the folder it ran in')
                    self.assertFalse(os.path.exists(os.path.join(folder, report)))
                    self.assertRegex(self.report['site1']['msg'] + self.output,
                                     r'zubrel32-flash 1\.2\.0')
                self.assertNotIn(PASSWORD, self.output)
                if check:
                    continue
                # Without the image named, the run says so before anything goes out.
                status = self.as_typed(folder, environment,
                                       re.sub(r'-e zubrel32_image=\S+', '', playbook) + lab_only,
                                       typed)
                self.assertNotEqual(status, 0, self.output)
                self.assertIn('no firmware image named: set src (zubrel32_image', self.output)

    # Images a device cannot take whole ---------------------------------------------------
    def test_an_image_cut_short_is_refused_before_any_site_and_a_padded_one_goes_out_whole(self):
        # 150,016 bytes: firmware past the 131,088 a device takes, as a bigger build would be.
        firmware = bytes((i * 5 + 1) % 253 + 1 for i in range(150016 - 16))
        cut = self.lab.path('cut.BIN')
        with open(cut, 'wb') as out:
            out.write(b'MURDAX' + bytes(10) + firmware)
        status = self.upgrade(extra={'zubrel32_image': cut})
        self.assertNotEqual(status, 0, self.explain())
        self.assertRegex(self.output, r'nothing sent to any site: .*150016 bytes.*131088')
        for site in self.lab.sites():
            for device in range(1, DEVICES[site - 1] + 1):
                self.assertFalse(self.probed(site, device), 'the probe went out')
        # zubrel32-flash itself, on a site host: inspect, a dry run and a real run alike.
        for argv in (['inspect', '--json', cut], ['program', cut, '--all', '--yes', '--dry-run'],
                     ['program', cut, '--all', '--yes', '--json']):
            with self.subTest(' '.join(argv[:1] + argv[2:])):
                done = sitelab.run(['ip', 'netns', 'exec', self.lab.site_ns(1), self.flash] + argv,
                                   check=False)
                self.assertEqual(done.returncode, 3, done.stdout)
                self.assertIn('the file has 150016 bytes and a device takes at most 131088',
                              done.stdout)
        self.assertFalse(self.probed(1, 1), 'the probe went out')

        # The same firmware cut to what a device takes, padded with 0xFF: sent whole, the
        # padding counted.
        padded = self.lab.path('padded.BIN')
        whole = b'MURDAX' + bytes(10) + firmware[:131072]
        with open(padded, 'wb') as out:
            out.write(whole + b'\xff' * 18928)
        status = self.upgrade(extra={'zubrel32_image': padded,
                                     'zubrel32_targets': [sitelab.device_address(1, 1)]},
                              limit='site1')
        self.assertEqual(status, 0, self.explain())
        self.assertEqual(self.lab.payload(1, 1), whole[16:], 'the device did not get it whole')
        self.assertEqual(self.report['site1']['unsent'], 18928, self.explain())
        self.assertEqual(self.record(1)[0]['unsent'], 18928)

    # One run at a time -------------------------------------------------------------------
    def test_a_second_run_while_a_site_flashes_is_refused_as_busy_and_the_first_finishes(self):
        slow = dict(((1, d), ['--delay-ms', '120']) for d in range(1, DEVICES[0] + 1))
        if os.path.exists(self.lab.record_path(1)):
            os.remove(self.lab.record_path(1))
        first = self.start_upgrade(devices=slow, limit='site1', output='-first')
        self.wait_for(lambda: any(e['event'] == 'start' for e in self.record(1)),
                      'the first session at site 1')
        second_report = self.lab.path('report-second.json')
        second = self.start_upgrade(extra={'zubrel32_report': second_report}, limit='site1',
                                    restart_devices=False, output='-second')
        status = self.finish(second, second_report, output='-second')
        self.assertNotEqual(status, 0, self.explain())
        entry = self.report['site1']
        self.assertTrue(entry['busy'] and entry['failed'], self.explain())
        self.assertRegex(entry['msg'], r'busy: .*being written by another run \(pid \d+: '
                                       r'zubrel32-flash program ')
        self.assertEqual(entry['devices'], [], self.explain())
        self.assertRegex(self.output, r'"site1\s+busy: ')
        status = self.finish(first, output='-first')
        self.assertEqual(status, 0, self.explain())
        for device in range(1, DEVICES[0] + 1):
            self.assert_programmed(1, device)
            self.assertEqual(self.sessions(1, device), 1, 'a second session reached the device')
        self.assertEqual(self.outcomes(1), dict((sitelab.device_address(1, d), 'succeeded')
                                                for d in range(1, DEVICES[0] + 1)))
        self.assertEqual(len([e for e in self.record(1) if e['event'] == 'result']), DEVICES[0])

    def test_a_hang_up_of_the_programs_own_terminal_lets_its_sessions_finish(self):
        slow = dict(((1, d), ['--delay-ms', '120']) for d in range(1, DEVICES[0] + 1))
        self.lab.start_devices(dict((key, ['--password', PASSWORD] + options)
                                    for key, options in self.options(slow).items()))
        master, slave = pty.openpty()

        def own_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        record = self.lab.record_path(1)
        os.makedirs(os.path.dirname(record), exist_ok=True)
        if os.path.exists(record):
            os.remove(record)
        process = subprocess.Popen(
            ['ip', 'netns', 'exec', self.lab.site_ns(1), self.flash, 'program', self.image,
             '--all', '--yes', '--record', record],
            stdin=slave, stdout=slave, stderr=slave, preexec_fn=own_terminal,  # pylint: disable=subprocess-popen-preexec-fn
            env=dict(os.environ, ZUBREL32_PASSWORD=PASSWORD))
        os.close(slave)
        self.wait_for(lambda: any(e['event'] == 'progress' for e in self.record(1)),
                      'the first block at site 1')
        os.close(master)  # the terminal hangs up, as a dropped SSH connection's does
        self.assertEqual(process.wait(60), 129)
        for device in range(1, DEVICES[0] + 1):
            self.assert_programmed(1, device)

    def test_a_site_past_its_time_limit_is_failed_and_named_and_its_host_finishes(self):
        slow = dict(((1, d), ['--delay-ms', '120']) for d in range(1, DEVICES[0] + 1))
        status = self.upgrade(extra={'zubrel32_site_timeout': 4}, devices=slow, limit='site1')
        self.assertNotEqual(status, 0, self.explain())
        self.assertIn('no result in zubrel32_site_timeout (4 s)', self.report['site1']['msg'],
                      self.explain())
        self.assertRegex(self.output, r'"site1\s+no result in zubrel32_site_timeout')
        self.wait_for(lambda: len([e for e in self.record(1) if e['event'] == 'result']) ==
                      DEVICES[0], 'the results in the record at site 1')
        for device in range(1, DEVICES[0] + 1):
            self.assert_programmed(1, device)

    # What a run leaves behind ------------------------------------------------------------
    def test_the_record_and_the_report_keep_earlier_runs(self):
        # A record of 25 earlier runs: it keeps the last 20, the newest last.
        record = self.lab.record_path(1)
        os.makedirs(os.path.dirname(record), exist_ok=True)
        with open(record, 'w') as out:
            for run in range(25):
                out.write(json.dumps({'event': 'image', 'time': '2026-01-01T00:00:%02d.000Z' % run,
                                      'path': 'old-%d.BIN' % run}) + '\n')
        folder = self.lab.path('reports-kept')
        os.makedirs(folder, exist_ok=True)
        report = os.path.join(folder, 'report.json')
        for run in range(2):
            status = self.upgrade(extra={'zubrel32_report': report}, limit='site1')
            self.report = self.read_report(report)
            self.assertEqual(status, 0, self.explain())
        images = [e for e in self.record(1, None) if e['event'] == 'image']
        self.assertEqual(len(images), 20)
        self.assertEqual(images[-3]['path'], 'old-24.BIN')
        self.assertEqual(len([e for e in self.record(1, 2) if e['event'] == 'result']),
                         2 * DEVICES[0])
        kept = sorted(name for name in os.listdir(folder) if name != 'report.json')
        self.assertEqual(len(kept), 2, kept)
        with open(os.path.join(folder, kept[-1])) as latest:
            self.assertEqual(json.load(latest), self.report)
        entry = self.report['site1']
        self.assertEqual(entry['image'], self.image)
        self.assertEqual(entry['image_sha256'], entry['sha256'])
        self.assertEqual(entry['package_version'], '1.2.0')
        self.assertRegex(entry['started_at'], r'^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$')
        self.assertGreaterEqual(entry['ended_at'], entry['started_at'])
        self.assertTrue(all(d['mac'] for d in entry['devices']), self.explain())
        self.assertRegex(self.summary_line(sitelab.device_address(1, 1)),
                         r'site1\s+198\.18\.11\.11\s+([0-9a-f]{2}:){5}[0-9a-f]{2}\s+succeeded')
        # A run limited to some sites still ends with their summary.
        self.assertIn('PLAY [Summary of every site]', self.output)
        self.assertRegex(self.output.rsplit('TASK [Every device', 1)[1], r'"site1\s+198\.18\.11\.11')

    def test_a_device_that_took_blocks_and_failed_is_named_partly_written(self):
        status = self.upgrade(devices={(1, 2): ['--answer-at', '3:+']}, limit='site1')
        self.assertNotEqual(status, 0, self.explain())
        partly = sitelab.device_address(1, 2)
        self.assertEqual(self.report['site1']['partly_written'], [partly], self.explain())
        self.assertIn('partly written', self.report['site1']['msg'])
        self.assertRegex(self.summary_line(partly), r'\(partly written: [1-9]\d* of 6144 bytes\)')

    # Privilege escalation ----------------------------------------------------------------
    def become_that_fails(self):
        """A stand-in for su that refuses every password, as su does a wrong one."""
        path = self.lab.path('su-refusing')
        with open(path, 'w') as out:
            out.write('#!/bin/sh\nprintf "Password: "\nread answer\n'
                      'echo "su: Authentication failure"\nexit 1\n')
        os.chmod(path, 0o755)
        return {'ansible_become_method': 'su', 'ansible_become_exe': path,
                'ansible_become_password': 'not the password'}

    def become_that_cuts_the_connection(self):
        """A stand-in for su that ends the SSH session it runs in: the link drops mid-install."""
        path = self.lab.path('su-cutting')
        with open(path, 'w') as out:
            out.write('#!/bin/sh\np=$PPID\nwhile [ "$p" -gt 1 ]; do\n'
                      '  up=$(cut -d" " -f4 /proc/$p/stat)\n'
                      '  if [ "$(cat /proc/$p/comm)" = sshd ] && [ "$(cat /proc/$up/comm)" = sshd ]; '
                      'then kill -9 $p; fi\n  p=$up\ndone\nsleep 5\n')
        os.chmod(path, 0o755)
        return {'ansible_become_method': 'su', 'ansible_become_exe': path}

    def install_variables(self, scratch):
        deb = self.lab.path('zubrel32-flash_9.9.9-become_all.deb')
        self.write_deb(deb, '9.9.9-become', installable=False)
        os.makedirs(scratch, exist_ok=True)
        return {'zubrel32_install': True, 'zubrel32_deb': deb, 'zubrel32_remote_tmp': scratch}

    def test_check_mode_tries_privilege_escalation_where_the_real_run_needs_it(self):
        scratch = self.lab.path('become-scratch')
        status = self.upgrade(host_vars={1: self.become_that_fails()},
                              extra=self.install_variables(scratch), check=True,
                              environment=BECOME_ROOT_AS_ROOT)
        self.report = self.read_report(self.check_report_path())
        self.assertNotEqual(status, 0, self.explain())
        self.assertTrue(self.report['site1']['failed'], self.explain())
        self.assertIn('su password', self.report['site1']['msg'])
        self.assertFalse(self.report['site2']['ran'], self.explain())
        self.assertEqual(os.listdir(scratch), [])

    def test_a_site_cut_off_during_the_install_is_unreachable_and_stops_the_rollout(self):
        scratch = self.lab.path('cut-scratch')
        status = self.upgrade(host_vars={1: self.become_that_cuts_the_connection()},
                              extra=self.install_variables(scratch),
                              environment=BECOME_ROOT_AS_ROOT)
        self.assertNotEqual(status, 0, self.explain())
        first = self.report['site1']
        self.assertTrue(first['unreachable'] and first['failed'], self.explain())
        self.assertRegex(self.output, r'"site1\s+unreachable: site1 could not be reached')
        self.assertFalse(self.report['site2']['ran'], self.explain())
        self.assertFalse(self.probed(2, 1), 'the rollout went on')

    def test_a_site_unreachable_before_its_install_is_failed_not_ignored(self):
        self.lab.stop_sshd(3)
        try:
            status = self.upgrade(extra=self.install_variables(self.lab.path('down-scratch')),
                                  limit='site3')
        finally:
            self.lab.start_sshd(3)
        self.assertNotEqual(status, 0, self.explain())
        third = self.report['site3']
        self.assertTrue(third['unreachable'] and third['failed'], self.explain())
        counts = self.recap(3)
        self.assertEqual((counts['failed'], counts['ignored']), (1, 0), self.explain())
        self.assertRegex(self.output, r'"site3\s+unreachable: site3 could not be reached')

    @staticmethod
    def readme_blocks(path, language):
        with open(os.path.join(sitelab.SOURCE, path)) as readme:
            return re.findall(r'^```%s\n(.*?)^```' % language, readme.read(), re.M | re.S)

    def test_the_readmes_configuration_reads_as_ansible_reads_it(self):
        # Ansible's ini reader keeps a "#" after a value as part of it: forks = "50 # ...".
        blocks = self.readme_blocks('ansible/README.md', 'ini')
        self.assertEqual(len(blocks), 1)
        config = self.lab.path('readme-ansible.cfg')
        with open(config, 'w') as out:
            out.write(blocks[0])
        done = subprocess.run(['ansible-config', 'dump', '--only-changed'], text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              env=dict(os.environ, ANSIBLE_CONFIG=config,
                                       ANSIBLE_HOME=self.lab.path('home')))
        self.assertEqual(done.returncode, 0, done.stdout)
        settings = dict(re.findall(r'^(\w+)\(.*?\) = (.*)$', done.stdout, re.M))
        self.assertEqual(settings.get('DEFAULT_FORKS'), '50', done.stdout)
        self.assertEqual(settings.get('DEFAULT_INTERNAL_POLL_INTERVAL'), '0.01', done.stdout)
        done = subprocess.run(['ansible-config', 'dump', '--only-changed', '-t', 'connection'],
                              text=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              env=dict(os.environ, ANSIBLE_CONFIG=config,
                                       ANSIBLE_HOME=self.lab.path('home')))
        self.assertRegex(done.stdout, r'pipelining\(.*\) = True')
        self.assertRegex(done.stdout, r'ssh_args\(.*\) = .*-o ServerAliveInterval=15 '
                                      r'-o ServerAliveCountMax=4')
        # The inventory blocks are inventories Ansible reads, with the hosts they show.
        for path in ('docs/many-sites.md', 'ansible/README.md'):
            for number, block in enumerate(self.readme_blocks(path, 'yaml')):
                # A folder of its own: the lab's group_vars (a vault) lie beside its inventory.
                folder = self.lab.path('readme-inventory-%d' % number)
                os.makedirs(folder, exist_ok=True)
                inventory = os.path.join(folder, 'sites.yml')
                with open(inventory, 'w') as out:
                    out.write(block)
                done = subprocess.run(['ansible-inventory', '-i', inventory, '--list'],
                                      text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      env=dict(os.environ, ANSIBLE_HOME=self.lab.path('home'),
                                               ANSIBLE_INVENTORY_UNPARSED_FAILED='true'))
                self.assertEqual(done.returncode, 0, '%s: %s' % (path, done.stderr))
                group = re.match(r'(\w+):\n', block).group(1)
                hosts = json.loads(done.stdout)[group]['hosts']
                self.assertEqual(sorted(hosts), sorted(re.findall(r'^    (\S+):$', block, re.M)))

if __name__ == '__main__':
    unittest.main(verbosity=2)

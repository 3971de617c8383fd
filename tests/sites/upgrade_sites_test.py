"""The collection zubrel32.fleet as a rollout runs it: the real ansible-playbook in a controller
namespace runs playbooks/upgrade.yml over SSH against three site hosts, each a namespace with
its own sshd and its own device LAN of simulated devices (tests/sites/sitelab.py). Needs root;
skips without it, except under CI, where not running is a failure.

ZUBREL32_FLASH and ZUBREL32_DEVICESIM name the programs under test.
"""

import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sitelab  # noqa: E402

PREFIX = 'zubrel-sites'
DEVICES = [2, 3, 4]  # at sites 1, 2 and 3
PASSWORD = 'cabinet 7 key'
VAULT_PASSWORD = 'vault of the test'
# 16 bytes of header, then 24 blocks: the payload is the file's bytes after the header.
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
    def upgrade(self, host_vars=None, extra=None, check=False, devices=None):
        """Starts the devices (options per (site, device)), runs upgrade.yml; returns its exit
        status and output, and keeps the report in self.report (None when none was written)."""
        self.lab.start_devices(
            dict((key, ['--password', PASSWORD] + options)
                 for key, options in self.options(devices).items()))
        environment = self.lab.write_ansible(os.path.join(sitelab.SOURCE, 'ansible'), host_vars)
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
        done = subprocess.run(self.lab.in_controller(argv), env=environment, text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=150)
        self.output = done.stdout
        self.report = None
        if os.path.exists(self.report_path):
            with open(self.report_path) as report:
                self.report = json.load(report)
        return done.returncode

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
        lines = [line for line in self.output.splitlines() if address in line]
        return lines[-1] if lines else ''

    # Behaviour ----------------------------------------------------------------------------
    def test_every_chosen_device_of_every_site_gets_the_image_and_a_line_in_the_summary(self):
        # Sites 1 and 2 program every device that answers; site 3 names three of its four.
        chosen = {1: [1, 2], 2: [1, 2, 3], 3: [1, 2, 4]}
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
            for device in range(1, DEVICES[site - 1] + 1):
                self.assertEqual(self.sessions(site, device), 0)

    def test_a_site_whose_device_rejects_a_block_fails_and_the_others_succeed(self):
        # The second device of site 2 answers its fourth block with "+": the wrong product.
        status = self.upgrade(extra={'zubrel32_serial': '100%', 'zubrel32_max_fail_percentage': 50},
                              devices={(2, 2): ['--answer-at', '3:+']})
        rejecting = sitelab.device_address(2, 2)
        self.assertNotEqual(status, 0, self.explain())
        self.assertTrue(self.report['site2']['failed'], self.explain())
        self.assertIn(rejecting, self.report['site2']['msg'])
        self.assertEqual(self.outcomes(2)[rejecting], 'incorrect-rom', self.explain())
        self.assertEqual(self.report['site2']['not_programmed'], [rejecting])
        for site in (1, 3):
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
        self.assertRegex(self.output, r'site2\s*: ok=\d+\s+changed=\d+\s+unreachable=0\s+failed=1')
        self.assert_no_copy_left()

    def test_check_mode_lists_the_devices_and_opens_no_session(self):
        status = self.upgrade(extra={'zubrel32_serial': '100%'}, check=True)
        self.assertEqual(status, 0, self.explain())
        for site in self.lab.sites():
            expected = dict((sitelab.device_address(site, d), 'would-program')
                            for d in range(1, DEVICES[site - 1] + 1))
            self.assertEqual(self.outcomes(site), expected, self.explain())
            for device in range(1, DEVICES[site - 1] + 1):
                self.assertTrue(self.probed(site, device), 'the probe did not reach the device')
                self.assertEqual(self.sessions(site, device), 0,
                                 self.lab.device_log(site, device))
                self.assertIsNone(self.lab.payload(site, device))

    def test_a_wrong_device_count_fails_the_first_site_and_stops_the_rollout(self):
        # The playbook's own pacing: one site first, and any failure stops the rollout.
        status = self.upgrade(host_vars={1: {'zubrel32_expect_devices': DEVICES[0] + 1}})
        self.assertNotEqual(status, 0, self.explain())
        first = self.report['site1']
        self.assertTrue(first['failed'], self.explain())
        self.assertEqual(first['rc'], 5, self.explain())
        self.assertEqual(first['devices'], [])
        for device in range(1, DEVICES[0] + 1):
            self.assertTrue(self.probed(1, device))
            self.assertEqual(self.sessions(1, device), 0, self.lab.device_log(1, device))
        for site in (2, 3):
            self.assertFalse(self.report['site%d' % site]['ran'], self.explain())
            for device in range(1, DEVICES[site - 1] + 1):
                self.assertFalse(self.probed(site, device),
                                 'site %d was reached after the rollout stopped' % site)


if __name__ == '__main__':
    unittest.main(verbosity=2)

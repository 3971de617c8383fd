#!/usr/bin/env python3
"""scripts/try-namespace-lan.sh --shell as a newcomer starts it: with options for the simulator
that it refuses, the script stops with the simulator's own message, opens no shell and removes
its namespaces; with good ones the shell opens once the device listens. The script runs on a
stand-in source tree whose CMake project copies in the built zubrel32-flash and
zubrel32-devicesim (from ZUBREL32_FLASH and ZUBREL32_DEVICESIM) and whose install-deps.sh does
nothing. Needs root (network namespaces); skips with one line without it, fails under CI."""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = pathlib.Path(__file__).resolve().parents[2]

STAND_IN_PROJECT = '''
cmake_minimum_required(VERSION 3.16)
project(StandIn NONE)
option(ZUBREL32_BUILD_TESTS "" ON)
add_custom_target(zubrel32-flash
    COMMAND ${CMAKE_COMMAND} -E copy %(flash)s ${CMAKE_BINARY_DIR}/cli/zubrel32-flash)
add_custom_target(zubrel32-devicesim
    COMMAND ${CMAKE_COMMAND} -E copy %(devicesim)s
            ${CMAKE_BINARY_DIR}/tools/devicesim/zubrel32-devicesim)
'''


def namespaces_of(pid):
    """The namespaces a run of the script left: it names them zubrel-try-PID-..., by its pid."""
    listed = subprocess.run(['ip', 'netns', 'list'], capture_output=True, text=True).stdout
    return [line.split()[0] for line in listed.splitlines()
            if line.startswith('zubrel-try-%d-' % pid)]


class TryScriptTest(unittest.TestCase):
    def setUp(self):
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix='zubrel32-try-test-'))
        self.addCleanup(shutil.rmtree, self.folder)
        (self.folder / 'scripts').mkdir()
        shutil.copy(SOURCE / 'scripts' / 'try-namespace-lan.sh', self.folder / 'scripts')
        (self.folder / 'scripts' / 'install-deps.sh').write_text('#!/usr/bin/env bash\n')
        (self.folder / 'CMakeLists.txt').write_text(STAND_IN_PROJECT % {
            'flash': os.environ['ZUBREL32_FLASH'],
            'devicesim': os.environ['ZUBREL32_DEVICESIM']})

    def try_it(self, simulator_options):
        script = subprocess.Popen(
            ['bash', str(self.folder / 'scripts' / 'try-namespace-lan.sh'), '--shell', '--']
            + simulator_options,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        out, err = script.communicate(timeout=60)
        done = subprocess.CompletedProcess(script.args, script.returncode, out, err)
        self.left = namespaces_of(script.pid)
        # The device's log stays for a person to read; not a test's.
        kept = "the device's log stays in "
        for line in done.stdout.splitlines():
            if kept in line:
                pathlib.Path(line.split(kept, 1)[1].strip()).unlink(missing_ok=True)
        return done

    def test_options_the_simulator_refuses_stop_the_script_with_its_own_message(self):
        done = self.try_it(['--bogus'])
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        self.assertIn('the simulated device did not start (exit status 2); it said:\n'
                      '    The following argument was not expected: --bogus', done.stderr)
        self.assertNotIn("A shell on the tool's host", done.stdout)
        self.assertIn('namespace LAN removed', done.stdout)
        self.assertEqual(self.left, [])

    def test_with_good_options_the_shell_opens_once_the_device_listens(self):
        done = self.try_it(['--delay-ms', '1'])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("A shell on the tool's host", done.stdout)
        self.assertNotIn('did not start', done.stderr)
        self.assertEqual(self.left, [])


if __name__ == '__main__':
    if os.geteuid() != 0:
        if os.environ.get('CI'):
            print('the try script tests must run under CI, but: not root')
            sys.exit(1)
        print('try script tests skipped: not root (the script makes network namespaces)')
        sys.exit(0)
    unittest.main(verbosity=2)

#!/usr/bin/env python3
"""scripts/run.sh as a newcomer starts it: with sudo, then as themselves, and with sudo but no
display. The script runs on a stand-in source tree owned by a user (nobody) whose CMake project
builds three small programs under the window's, zubrel32-flash's and the simulator's names, and
whose install-deps.sh only notes who ran it: the build folder stays the user's, the user's next
run works, and without a display it stops at once. Needs root (to be root and the user); skips
with one line without it, and fails under CI, where it must run."""

import os
import pathlib
import pwd
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
USER = 'nobody'

STAND_IN_PROJECT = r'''
cmake_minimum_required(VERSION 3.16)
project(StandIn C)
option(ZUBREL32_BUILD_TESTS "" ON)
foreach(pair "Zubrel32=Zubrel32" "zubrel32-flash=cli" "zubrel32-devicesim=tools/devicesim")
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 name)
    list(GET pair 1 folder)
    add_executable(${name} program.c)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${folder})
endforeach()
'''

# Says who runs it and on which display, as the window would start.
STAND_IN_PROGRAM = r'''
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
int main(void) {
    const char* display = getenv("DISPLAY");
    printf("window as %d on %s\n", (int)getuid(), display ? display : "-");
    return 0;
}
'''


class RunScriptTest(unittest.TestCase):
    def setUp(self):
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix='zubrel32-run-'))
        self.addCleanup(shutil.rmtree, self.folder)
        self.folder.chmod(0o755)
        self.tree = self.folder / 'source'
        (self.tree / 'scripts').mkdir(parents=True)
        shutil.copy(SOURCE / 'scripts' / 'run.sh', self.tree / 'scripts' / 'run.sh')
        self.deps_log = self.folder / 'install-deps.log'
        self.deps_log.touch()
        self.deps_log.chmod(0o666)
        (self.tree / 'scripts' / 'install-deps.sh').write_text(
            '#!/usr/bin/env bash\necho "$(id -un) $*" >> %s\n' % self.deps_log)
        (self.tree / 'CMakeLists.txt').write_text(STAND_IN_PROJECT)
        (self.tree / 'program.c').write_text(STAND_IN_PROGRAM)
        self.uid = pwd.getpwnam(USER).pw_uid
        self.gid = pwd.getpwnam(USER).pw_gid
        self.chown_tree(self.uid, self.gid)

    def chown_tree(self, uid, gid, top=None):
        top = top or self.tree
        os.chown(top, uid, gid)
        for folder, subfolders, files in os.walk(top):
            for name in subfolders + files:
                os.chown(os.path.join(folder, name), uid, gid, follow_symlinks=False)

    def run_script(self, as_user, display=':77'):
        environment = {k: v for k, v in os.environ.items()
                       if k not in ('DISPLAY', 'WAYLAND_DISPLAY', 'QT_QPA_PLATFORM', 'HOME')}
        if display:
            environment['DISPLAY'] = display
        argv = ['bash', str(self.tree / 'scripts' / 'run.sh')]
        if as_user:
            argv = ['runuser', '-u', USER, '--'] + argv
        started = time.monotonic()
        done = subprocess.run(argv, env=environment, cwd='/', capture_output=True, text=True,
                              timeout=120)
        return done, time.monotonic() - started

    def not_the_users(self):
        build = self.tree / 'build'
        return [str(path) for path in [build, *build.rglob('*')]
                if path.lstat().st_uid != self.uid]

    def test_with_sudo_then_as_the_user_the_build_stays_the_users(self):
        done, _ = self.run_script(as_user=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn('window as %d on :77' % self.uid, done.stdout)
        self.assertIn('build/cli/zubrel32-flash', done.stdout)
        self.assertEqual(self.not_the_users(), [])
        for program in ('cli/zubrel32-flash', 'tools/devicesim/zubrel32-devicesim'):
            self.assertTrue((self.tree / 'build' / program).is_file(), program)
        self.assertEqual(self.deps_log.read_text(), 'root run\n')

        done, _ = self.run_script(as_user=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn('window as %d on :77' % self.uid, done.stdout)
        self.assertEqual(self.not_the_users(), [])

    def test_a_build_folder_left_to_root_is_named_to_the_user_and_given_back_by_sudo(self):
        done, _ = self.run_script(as_user=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.chown_tree(0, 0, self.tree / 'build')

        done, _ = self.run_script(as_user=True)
        self.assertEqual(done.returncode, 1)
        self.assertIn("build/ is root's, not yours", done.stderr)
        self.assertIn('sudo chown -R %s: build' % USER, done.stderr)

        done, _ = self.run_script(as_user=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.not_the_users(), [])

    def test_with_sudo_and_no_display_it_stops_at_once_and_says_to_run_it_as_yourself(self):
        done, seconds = self.run_script(as_user=False, display=None)
        self.assertEqual(done.returncode, 1)
        self.assertIn('no display', done.stderr)
        self.assertIn('Run it as yourself in your desktop session, without sudo', done.stderr)
        self.assertLess(seconds, 5)
        self.assertFalse((self.tree / 'build').exists())
        self.assertEqual(self.deps_log.read_text(), '')


if __name__ == '__main__':
    if os.geteuid() != 0:
        if os.environ.get('CI'):
            print('the run.sh tests must run under CI, but: not root')
            sys.exit(1)
        print('run.sh tests skipped: not root (they run the script as root and as a user)')
        sys.exit(0)
    unittest.main(verbosity=2)

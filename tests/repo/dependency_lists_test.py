"""The two package lists of scripts/install-deps.sh: `run` holds what building and running the
window, zubrel32-flash and the simulator needs and nothing of the tests' machinery; `test` holds
it all. The run build is configured here as scripts/run.sh makes it (no tests), and every
package its find_package calls found must be one `run` installs, or one those pull in."""

import glob
import os
import subprocess
import tempfile
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(SOURCE, 'scripts', 'install-deps.sh')

# What opening a window never needs: cross builds, Wine, packaging checks, Ansible, SSH, test
# frameworks, analysis tools, virtual displays.
NEVER_IN_RUN = ('wine', 'mingw', 'ansible', 'lintian', 'ssh', 'gtest', 'gmock', 'googletest',
                'benchmark', 'clang', 'xvfb', 'xdotool', 'wixl', 'yamllint', 'appstream',
                'desktop-file-utils', 'nftables', 'imagemagick', 'scdoc')

# Cache entries that find_package(... REQUIRED) fills with a file of the package it found; the
# optional ones (GLU, EGL, Vulkan) are left out, since a run machine may lack them.
REQUIRED_FILES = ('OPENSSL_CRYPTO_LIBRARY', 'OPENGL_opengl_LIBRARY', 'OPENGL_glx_LIBRARY')


def listed(group):
    out = subprocess.run(['bash', SCRIPT, '--list', group], check=True, capture_output=True,
                         text=True).stdout
    return out.split()


def owner(path):
    """The Debian package that installed `path`, without its architecture."""
    out = subprocess.run(['dpkg', '-S', path], capture_output=True, text=True)
    if out.returncode != 0:
        return None
    return out.stdout.split(':')[0].strip()


def pulled_in(packages):
    """The packages and everything they depend on, as apt would install them."""
    out = subprocess.run(['apt-cache', 'depends', '--recurse', '--no-recommends',
                          '--no-suggests', '--no-conflicts', '--no-breaks', '--no-replaces',
                          '--no-enhances'] + packages, check=True, capture_output=True,
                         text=True).stdout
    return {line.strip() for line in out.splitlines() if not line.startswith(' ')}


def found_by_run_build():
    """{cache entry: file} of the packages the run configuration's find_package calls found."""
    with tempfile.TemporaryDirectory() as build:
        subprocess.run(['cmake', '-S', SOURCE, '-B', build, '-G', 'Ninja',
                        '-DZUBREL32_BUILD_TESTS=OFF'], check=True, capture_output=True)
        entries = {}
        with open(os.path.join(build, 'CMakeCache.txt')) as cache:
            for line in cache:
                name, _, value = line.strip().partition('=')
                name = name.split(':')[0]
                if name.endswith('_DIR') and value.startswith('/') and 'cmake' in value:
                    configs = (glob.glob(os.path.join(value, '*Config.cmake')) +
                               glob.glob(os.path.join(value, '*-config.cmake')))
                    if configs:
                        entries[name] = configs[0]
                elif name in REQUIRED_FILES and value.startswith('/'):
                    entries[name] = value
        return entries


class DependencyListsTest(unittest.TestCase):
    def test_run_holds_nothing_of_the_tests_machinery(self):
        run = listed('run')
        self.assertIn('qt6-base-dev', run)
        for package in run:
            for word in NEVER_IN_RUN:
                self.assertNotIn(word, package, 'run installs %s' % package)

    def test_test_holds_run_and_the_tests_machinery(self):
        run, everything = listed('run'), listed('test')
        self.assertEqual(everything[:len(run)], run)
        for package in ('libgtest-dev', 'wine64', 'ansible-core', 'lintian', 'openssh-server'):
            self.assertIn(package, everything)

    def test_an_unknown_group_is_refused(self):
        done = subprocess.run(['bash', SCRIPT, '--list', 'window'], capture_output=True, text=True)
        self.assertEqual(done.returncode, 2)
        self.assertIn('usage', done.stderr)

    def test_every_package_the_run_build_finds_is_installed_by_run(self):
        run = listed('run')
        installed = pulled_in(run)
        found = found_by_run_build()
        for name in ('Qt6Widgets_DIR', 'CLI11_DIR', 'nlohmann_json_DIR', 'OPENSSL_CRYPTO_LIBRARY'):
            self.assertIn(name, found)
        for name, path in sorted(found.items()):
            package = owner(path)
            self.assertIsNotNone(package, '%s: no package holds %s' % (name, path))
            self.assertTrue(package in installed,
                            '%s is found in %s, which install-deps.sh run does not install'
                            % (name, package))


if __name__ == '__main__':
    unittest.main()

#!/usr/bin/env python3
"""How soon a broken station rule shows: puts one slip back into a scratch copy of the sources
(one line of station/ changed), builds that copy, runs the whole suite there (ctest -j 8) and
prints the seconds from the run's start to its first failing test. The figure is at most 10 s.
Prints figures; it is not a test.

    bench/station/first_failure.py [--build BUILD-DIR] [--order slow-first|fresh] [SLIP...]

The order ctest takes: slow-first (the default, the harder case) gives every other test its
timeout as its cost, so the slowest tests, the namespace tests among them, start in the same
wave as the station's and compete with them, as in a build directory where the whole suite ran
before; fresh has no cost data, as CI's new build directory. Every slip by default. The copy and
its build live in BUILD-DIR/first-failure/ and are kept, so a second run only rebuilds what a slip
touches. ctest stops starting tests at the first failure, and the tests already running end as
usual (as root, namespace tests among them: a few minutes in slow-first)."""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Each slip: the file, the text as it is, the text as the slip leaves it; where the code has
# had more than one form, the first form found is the one changed.
SLIPS = {
    'silent-probes-not-reset': [(
        'station/PortMachine.cpp',
        '        if (stays) {\n            silentProbes_ = 0;\n',
        '        if (stays) {\n')],
    'passed-mac-not-kept': [(
        'station/StationEngine.cpp',
        '            passed_.insert(unit.mac);\n',
        '')],
    'one-unit-too-many': [(
        'station/StationEngine.cpp',
        'startedUnits_.size() < static_cast<std::size_t>(config_.units)',
        'startedUnits_.size() <= static_cast<std::size_t>(config_.units)')],
    'record-failure-not-counted': [
        ('station/StationEngine.cpp',
         '!record_->Append(line)) recordFailed_ = true;',
         '!record_->Append(line)) {}'),
        ('station/StationEngine.h',
         'return record_ != nullptr && record_->KeptLines() > 0;',
         'return false;')],
    'earlier-passed-units-dropped': [(
        'station/StationSetup.cpp',
        '    config.passedBefore = history.passed;\n',
        '')],
}

# A finished test's line in ctest's output, when it failed (a skip is no failure).
FAILED = re.compile(r'Test\s+#\d+: (\S+) \.+\s*\*\*\*(Failed|Exception|Timeout|Not Run)')


def sources():
    listed = subprocess.run(['git', '-C', SOURCE, 'ls-files', '-z', '--cached', '--others',
                             '--exclude-standard'], check=True, capture_output=True).stdout
    return [name for name in listed.decode().split('\0') if name]


def refresh_copy(copy):
    """The worktree's files into `copy`, each copied only where it differs (an incremental
    build then rebuilds only what changed)."""
    for name in sources():
        source, target = os.path.join(SOURCE, name), os.path.join(copy, name)
        if not os.path.isfile(source):
            continue
        if os.path.isfile(target) and open(source, 'rb').read() == open(target, 'rb').read():
            continue
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy(source, target)  # dated now, so the build sees it changed


def apply_slip(copy, name):
    """Puts the slip back; the file it changed."""
    for path, before, after in SLIPS[name]:
        target = os.path.join(copy, path)
        text = open(target).read()
        if text.count(before) == 1:
            with open(target, 'w') as out:
                out.write(text.replace(before, after))
            return path
    sys.exit('%s: the code no longer holds the text this slip changes; update SLIPS' % name)


def build(copy, build_dir, jobs):
    if not os.path.isfile(os.path.join(build_dir, 'build.ninja')):
        subprocess.run(['cmake', '-S', copy, '-B', build_dir, '-G', 'Ninja',
                        '-DCMAKE_BUILD_TYPE=RelWithDebInfo'], check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(['cmake', '--build', build_dir, '-j', str(jobs)], check=True,
                   stdout=subprocess.DEVNULL)


def write_costs(build_dir, order):
    """The cost data ctest orders the run by (see the module's text); no test failed before."""
    folder = os.path.join(build_dir, 'Testing', 'Temporary')
    os.makedirs(folder, exist_ok=True)
    costs = os.path.join(folder, 'CTestCostData.txt')
    if os.path.exists(costs):
        os.remove(costs)
    if order == 'fresh':
        return
    listed = json.loads(subprocess.run(['ctest', '--test-dir', build_dir, '--show-only=json-v1'],
                                       check=True, capture_output=True, text=True).stdout)
    with open(costs, 'w') as out:
        for test in listed['tests']:
            timeout = [p['value'] for p in test.get('properties', []) if p['name'] == 'TIMEOUT']
            out.write('%s 1 %g\n' % (test['name'], timeout[0] if timeout else 1500))
        out.write('---\n')


def run_suite(build_dir, jobs, order):
    """Runs ctest; the seconds to the first failing test and its name, and the run's seconds."""
    write_costs(build_dir, order)
    env = dict(os.environ, QT_QPA_PLATFORM='offscreen')
    started = time.monotonic()
    ctest = subprocess.Popen(['ctest', '--test-dir', build_dir, '-j', str(jobs),
                              '--stop-on-failure'], stdout=subprocess.PIPE, env=env, text=True)
    first = None
    for line in ctest.stdout:
        found = FAILED.search(line)
        if first is None and found:
            first = (time.monotonic() - started, found.group(1))
            print('  first failure: %s after %.2f s; the tests already running end now'
                  % (first[1], first[0]), flush=True)
    ctest.wait()
    return first, time.monotonic() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--build', default=os.path.join(SOURCE, 'build'))
    parser.add_argument('--jobs', type=int, default=8)
    parser.add_argument('--order', choices=['slow-first', 'fresh'], default='slow-first')
    parser.add_argument('slips', nargs='*', metavar='SLIP', help=', '.join(SLIPS))
    args = parser.parse_args()
    unknown = [name for name in args.slips if name not in SLIPS]
    if unknown:
        parser.error('no slip %s; the slips are %s' % (', '.join(unknown), ', '.join(SLIPS)))
    origin_build = os.path.abspath(args.build)
    copy = os.path.join(origin_build, 'first-failure', 'src')
    build_dir = os.path.join(origin_build, 'first-failure', 'build')
    figures = []
    for name in args.slips or list(SLIPS):
        refresh_copy(copy)
        print('%s (%s):' % (name, apply_slip(copy, name)), flush=True)
        build(copy, build_dir, args.jobs)
        first, whole = run_suite(build_dir, args.jobs, args.order)
        figures.append((name, first, whole))
    refresh_copy(copy)  # the copy without a slip again
    print('\nseconds from the start of ctest -j %d (%s) to its first failing test (at most 10):'
          % (args.jobs, args.order))
    for name, first, whole in figures:
        said = 'nothing failed' if first is None else '%5.2f  %s' % first
        print('  %-30s %s   (ctest ran %.0f s)' % (name, said, whole))
    return 0 if all(f and f[0] <= 10 for _, f, _ in figures) else 1


if __name__ == '__main__':
    sys.exit(main())

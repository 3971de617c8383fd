"""Sites benchmark: the same playbook (the collection's upgrade.yml) upgrades four sites of eight
simulated devices at once (serial: 100%) against one site of eight, each device answering after
1 ms and the image 131072 bytes, runs paired in turn; prints the ratio of the wall times (at most
1.3), and beside it the ratio with the recommended serial [1, "25%"], whose batches run one after
another, and the controller's CPU-seconds per site (at most 1.5). For one site's run it
prints the CPU-seconds by part (controller, SSH client, SSH server, module, program, simulators,
from a cgroup per part), where the wall time goes (Ansible before the work, discovery and login
pause, sessions, Ansible after), and the time of the same site's zubrel32-flash program
--all --yes run directly, so that Ansible's own cost is plain. Every run is checked: exit 0 and
every payload byte-exact; otherwise its figures would mean nothing.

Builds its sites in network namespaces (tests/sites/sitelab.py) and removes them. Root;
bench/sites/run.sh starts it.
"""

import argparse
import datetime
import json
import os
import signal
import statistics
import subprocess
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, 'tests', 'sites'))
import sitelab  # noqa: E402

IMAGE_BYTES = 131072
PARTS = ('controller', 'ssh-client', 'ssh-server', 'module', 'program', 'simulators')


class CpuGroups:
    """One cgroup per part, under cgroup v2 (cpu.stat) or v1's cpuacct; root None when neither
    can be made here. A process joins its part by writing its pid to the group's cgroup.procs.
    The hierarchy is mounted a second time in a folder of ours, because `ip netns exec` mounts a
    fresh /sys in which no cgroup file system is mounted."""

    def __init__(self, name, folder):
        self.kind = None
        self.root = None
        self.mount = os.path.join(folder, 'cgroup')
        os.makedirs(self.mount, exist_ok=True)
        for kind, argv in (('v2', ['mount', '-t', 'cgroup2', 'none', self.mount]),
                           ('v1', ['mount', '-t', 'cgroup', '-o', 'cpuacct', 'none', self.mount])):
            if subprocess.run(argv, stderr=subprocess.DEVNULL).returncode != 0:
                continue
            try:
                for part in PARTS:
                    os.makedirs(os.path.join(self.mount, name, part), exist_ok=True)
            except OSError:
                subprocess.run(['umount', self.mount])
                continue
            self.kind, self.root = kind, os.path.join(self.mount, name)
            break

    def procs(self, part):
        return os.path.join(self.root, part, 'cgroup.procs')

    def join(self, part, pid):
        with open(self.procs(part), 'w') as procs:
            procs.write(str(pid))

    def seconds(self):
        used = {}
        for part in PARTS:
            if self.kind == 'v1':
                with open(os.path.join(self.root, part, 'cpuacct.usage')) as usage:
                    used[part] = int(usage.read()) / 1e9
            else:
                with open(os.path.join(self.root, part, 'cpu.stat')) as stat:
                    fields = dict(line.split() for line in stat)
                used[part] = int(fields['usage_usec']) / 1e6
        return used

    def pids(self, part):
        with open(self.procs(part)) as procs:
            return [int(pid) for pid in procs.read().split()]

    def remove(self):
        if not self.root:
            os.rmdir(self.mount)
            return
        for part in PARTS:
            for pid in self.pids(part):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for part in PARTS:
            for _ in range(50):
                try:
                    os.rmdir(os.path.join(self.root, part))
                    break
                except OSError:
                    time.sleep(0.05)
        try:
            os.rmdir(self.root)
        except OSError:
            pass
        subprocess.run(['umount', self.mount])


def wrapper(path, cgroup_procs, command):
    """A program that joins a cgroup, then runs `command`; without cgroups, just `command`."""
    with open(path, 'w') as out:
        out.write('#!/bin/bash\n')
        if cgroup_procs:
            out.write('echo $$ > %s\n' % cgroup_procs)
        out.write(command + '\n')
    os.chmod(path, 0o755)


def iso_seconds(stamp):
    return datetime.datetime.strptime(stamp.replace('Z', '+0000'),
                                      '%Y-%m-%dT%H:%M:%S.%f%z').timestamp()


def expected_payload(image):
    # The payload is the image after its 16-byte header, in whole 256-byte blocks.
    length = ((len(image) - 16) + 255) & 0xFFF00
    return (image[16:] + bytes(length))[:length]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--flash', required=True)
    parser.add_argument('--simulator', required=True)
    parser.add_argument('--runs', type=int, default=3, help='pairs of runs')
    parser.add_argument('--sites', type=int, default=4)
    parser.add_argument('--devices', type=int, default=8, help='simulated devices per site')
    parser.add_argument('--prefix', default='zubrel-sitesbench')
    args = parser.parse_args()
    if sitelab.why_unavailable():
        sys.exit('sites benchmark: ' + sitelab.why_unavailable())

    # The cgroups first: the site hosts' sshd see only the mounts made before they start.
    folder = tempfile.mkdtemp(prefix=args.prefix + '.')
    groups = CpuGroups('%s-%d' % (args.prefix, os.getpid()), folder)
    lab = None
    try:
        lab = sitelab.SiteLab(args.prefix, [args.devices] * args.sites, args.simulator, folder)
        procs = (lambda part: groups.procs(part)) if groups.root else (lambda part: None)
        image_path = lab.path('firmware.BIN')
        image = b'MURDAX' + bytes(10) + bytes((i * 7 + 1) % 251 + 1
                                               for i in range(IMAGE_BYTES - 16))
        with open(image_path, 'wb') as out:
            out.write(image)
        payload = expected_payload(image)
        program_times = lab.path('program.times')
        os.makedirs(lab.path('bin'))
        # The program's events go to each site's record (--record), its run's lines last; only
        # its program runs are timed (the module asks its --version too).
        wrapper(lab.path('bin', 'flash'), procs('program'),
                '[ "$1" != program ] || echo "begin $(date +%%s.%%N)" >> %s\n%s "$@"\nstatus=$?\n'
                '[ "$1" != program ] || echo "end $(date +%%s.%%N)" >> %s\nexit $status'
                % (program_times, args.flash, program_times))
        wrapper(lab.path('bin', 'python3'), procs('module'), 'exec /usr/bin/python3 "$@"')
        wrapper(lab.path('bin', 'ssh'), procs('ssh-client'), 'exec ssh "$@"')
        wrapper(lab.path('bin', 'ansible-playbook'), procs('controller'), 'exec ansible-playbook "$@"')
        if groups.root:
            for process in lab.sshd.values():
                groups.join('ssh-server', process.pid)
        lab.start_devices(dict(((site, device), ['--delay-ms', '1'])
                               for site in lab.sites() for device in range(1, args.devices + 1)))
        if groups.root:
            for process in lab.simulators.values():
                groups.join('simulators', process.pid)
        host_vars = dict((site, {'ansible_python_interpreter': lab.path('bin', 'python3')})
                         for site in lab.sites())
        environment = lab.write_ansible(os.path.join(SOURCE, 'ansible'), host_vars)
        environment['ANSIBLE_SSH_EXECUTABLE'] = lab.path('bin', 'ssh')
        settings = {'zubrel32_image': image_path, 'zubrel32_install': False,
                    'zubrel32_binary': lab.path('bin', 'flash'), 'zubrel32_serial': '100%',
                    'zubrel32_expect_devices': args.devices}
        variables = json.dumps(settings)
        recommended = json.dumps(dict(settings, zubrel32_serial=[1, '25%']))

        def check(sites):
            for site in sites:
                for device in range(1, args.devices + 1):
                    if lab.payload(site, device) != payload:
                        sys.exit('site %d device %d did not receive the image byte for byte'
                                 % (site, device))

        def clear(sites):
            for site in sites:
                for device in range(1, args.devices + 1):
                    if os.path.exists(lab.payload_path(site, device)):
                        os.remove(lab.payload_path(site, device))
            if os.path.exists(program_times):
                os.remove(program_times)

        def playbook(sites, variables=variables):
            clear(sites)
            limit = ','.join(lab.site_name(site) for site in sites)
            before = groups.seconds() if groups.root else None
            start = time.time()
            done = subprocess.run(lab.in_controller([lab.path('bin', 'ansible-playbook'),
                                                     'zubrel32.fleet.upgrade', '-e', variables,
                                                     '--limit', limit + ',localhost']),
                                  env=environment, text=True, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)
            wall = time.time() - start
            if done.returncode != 0:
                sys.exit('ansible-playbook failed (%d):\n%s' % (done.returncode, done.stdout[-4000:]))
            check(sites)
            # Connections end with the run, as in a rollout of its own; their CPU counts.
            if groups.root:
                for pid in groups.pids('ssh-client'):
                    os.kill(pid, signal.SIGTERM)
                time.sleep(0.3)
            used = None
            if groups.root:
                after = groups.seconds()
                used = dict((part, after[part] - before[part]) for part in PARTS)
            return wall, start, used

        def timeline(start, wall, sites_run):
            """Where a run's wall time went; with several sites, up to the last of them."""
            marks = {'begin': [], 'end': []}
            with open(program_times) as times:
                for line in times:
                    mark, stamp = line.split()
                    marks[mark].append(float(stamp))
            events = []
            for site in sites_run:
                with open(lab.record_path(site)) as lines:
                    run = [json.loads(line) for line in lines if line.strip()]
                events += run[max(i for i, e in enumerate(run) if e['event'] == 'image'):]
            starts = [iso_seconds(e['time']) for e in events if e['event'] == 'start']
            results = [iso_seconds(e['time']) for e in events if e['event'] == 'result']
            first_begin, last_begin, last_end = min(marks['begin']), max(marks['begin']), max(marks['end'])
            return {'ansible before the program (last site)': last_begin - start,
                    'programs started within': last_begin - first_begin,
                    'discovery and login pause': min(starts) - first_begin,
                    'sessions (first start to last result)': max(results) - min(starts),
                    'program exit (last site)': last_end - max(results),
                    'ansible after the program': start + wall - last_end}

        one, every, used_one, used_every, timelines, timelines_every = [], [], [], [], [], []
        batched = []
        all_sites = list(lab.sites())
        playbook([1])  # warm-up: caches, first-start costs
        for run in range(args.runs):
            wall, start, used = playbook([1])
            one.append(wall)
            used_one.append(used)
            timelines.append(timeline(start, wall, [1]))
            wall, start, used = playbook(all_sites)
            every.append(wall)
            used_every.append(used)
            timelines_every.append(timeline(start, wall, all_sites))
            wall, _, _ = playbook(all_sites, recommended)
            batched.append(wall)
            print('run %d: one site %.2f s, %d sites %.2f s (serial [1, "25%%"]: %.2f s)'
                  % (run + 1, one[-1], args.sites, every[-1], batched[-1]), flush=True)

        direct = []
        for _ in range(args.runs):
            clear([1])
            start = time.time()
            done = subprocess.run(['ip', 'netns', 'exec', lab.site_ns(1), args.flash, 'program',
                                   image_path, '--all', '--yes', '--json'],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            direct.append(time.time() - start)
            if done.returncode != 0:
                sys.exit('zubrel32-flash program --all --yes failed (%d)' % done.returncode)
            check([1])

        median_one, median_every = statistics.median(one), statistics.median(every)
        print()
        print('%d sites of %d devices against 1 site, same playbook, %d paired runs, 1 ms '
              'answers, %d-byte image' % (args.sites, args.devices, args.runs, IMAGE_BYTES))
        print('  ratio (medians), serial 100%%: %.2f (at most 1.3)  (%.2f s against %.2f s; one '
              'after another: %.1f)' % (median_every / median_one, median_every, median_one,
                                        args.sites))
        print('  ratio (medians), the recommended serial [1, "25%%"]: %.2f  (%.2f s; its batches '
              'run one after another)' % (statistics.median(batched) / median_one,
                                          statistics.median(batched)))
        print('  zubrel32-flash program --all --yes on the site directly: %.2f s (median); '
              'Ansible adds %.2f s' % (statistics.median(direct), median_one - statistics.median(direct)))
        print()
        print('where the time goes (medians, s)              1 site  %d sites' % args.sites)
        for step in timelines[0]:
            print('  %-42s %6.2f  %6.2f' % (step, statistics.median(t[step] for t in timelines),
                                           statistics.median(t[step] for t in timelines_every)))
        print()
        if groups.root:
            print('CPU-seconds of one site\'s run (medians, cgroup %s):' % groups.kind)
            total = 0.0
            for part in PARTS:
                value = statistics.median(u[part] for u in used_one)
                total += value
                print('  %-40s %6.2f' % (part, value))
            print('  %-40s %6.2f' % ('total', total))
            print('controller CPU-seconds per site: %.2f with one site, %.2f with %d (at most 1.5)'
                  % (statistics.median(u['controller'] for u in used_one),
                     statistics.median(u['controller'] for u in used_every) / args.sites,
                     args.sites))
        else:
            print('CPU-seconds by part: no cgroup could be made here')
    finally:
        groups.remove()
        if lab:
            lab.remove()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == '__main__':
    main()

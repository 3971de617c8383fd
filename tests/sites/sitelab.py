"""Sites as network namespaces, for the end-to-end test of the collection zubrel32.fleet and for
its benchmark: a controller and a few site hosts joined by a management LAN, each site host with
its own device LAN of simulated devices, one namespace per device so that each unit answers from
its own address on the real ports 36 and 80.

    controller  198.18.100.254/24 on br0 (the management LAN's bridge)
    site k      198.18.100.k/24 on eth0; 198.18.(10+k).1/24 on eth1, its device LAN
    device j    198.18.(10+k).(10+j)/24 behind a bridge in the site's own switch namespace

Site hosts have no default route, as many device-LAN hosts do not. Nothing leaves the
namespaces: every address lies in 198.18.0.0/15 and nothing routes between the LANs. Each site
runs its own sshd (host key, configuration and authorized key in the lab's folder); ssh and
ansible-playbook run in the controller with a configuration that reads nothing of the machine's
own SSH set-up.

Namespaces are "<prefix>-<pid>-<role>"; remove() kills what runs in them and deletes them, and
remove_leftovers() clears those of earlier runs whose process is gone.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

MANAGEMENT = '198.18.100.'
CONTROLLER_ADDRESS = MANAGEMENT + '254'
SSHD = '/usr/sbin/sshd'
SFTP_SERVER = '/usr/lib/openssh/sftp-server'
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def why_unavailable():
    """None when this process may build the lab, else the one-line reason it may not."""
    if os.geteuid() != 0:
        return 'needs root to create network namespaces'
    for program in ('ip', 'ssh', 'ssh-keygen', SSHD, 'ansible-playbook'):
        if not shutil.which(program):
            return '%s is missing: bash scripts/install-deps.sh installs it' % program
    return None


def site_address(site):
    return MANAGEMENT + str(site)


def device_address(site, device):
    return '198.18.%d.%d' % (10 + site, 10 + device)


def run(argv, check=True, **kwargs):
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          **kwargs)
    if check and done.returncode != 0:
        raise RuntimeError('failed: %s: %s' % (' '.join(argv), done.stdout.strip()))
    return done


def kill_and_delete(name):
    # A process still inside keeps the namespace alive after its name is gone.
    pids = run(['ip', 'netns', 'pids', name], check=False).stdout.split()
    for pid in pids:
        try:
            if int(pid) != os.getpid():
                os.kill(int(pid), signal.SIGKILL)
        except (ValueError, ProcessLookupError):
            pass
    run(['ip', 'netns', 'del', name], check=False)


def remove_leftovers(prefix):
    for line in run(['ip', 'netns', 'list'], check=False).stdout.splitlines():
        name = line.split(' ')[0]
        match = re.match(re.escape(prefix) + r'-(\d+)-', name)
        if not match or int(match.group(1)) == os.getpid():
            continue
        try:
            os.kill(int(match.group(1)), 0)
            continue
        except ProcessLookupError:
            kill_and_delete(name)
        except PermissionError:
            continue


class SiteLab:
    """`devices[k-1]` simulated devices at site k; `folder` holds every file of the lab."""

    def __init__(self, prefix, devices, simulator, folder=None):
        self.base = '%s-%d' % (prefix, os.getpid())
        self.devices = list(devices)
        self.simulator = simulator
        self.folder = folder or tempfile.mkdtemp(prefix=prefix + '.')
        self.created = []
        self.sshd = {}
        self.simulators = {}
        self.controller = self.base + '-ctl'
        remove_leftovers(prefix)
        try:
            self._build()
        except Exception:
            self.remove()
            raise

    # Names -----------------------------------------------------------------------------------
    def site_ns(self, site):
        return '%s-s%d' % (self.base, site)

    def device_ns(self, site, device):
        return '%s-s%dd%d' % (self.base, site, device)

    def sites(self):
        return range(1, len(self.devices) + 1)

    def site_name(self, site):
        return 'site%d' % site

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    # Building --------------------------------------------------------------------------------
    def _ip(self, *words):
        run(['ip'] + list(words))

    def _netns(self, name):
        self._ip('netns', 'add', name)
        self.created.append(name)
        self._ip('-n', name, 'link', 'set', 'lo', 'up')

    def _link(self, host, interface, peer_ns, port, bridge, address):
        """A veth from `host`'s `interface` to `port` on `bridge` in `peer_ns`, made in place."""
        self._ip('-n', host, 'link', 'add', interface, 'type', 'veth', 'peer', 'name', port,
                 'netns', peer_ns)
        self._ip('-n', peer_ns, 'link', 'set', port, 'master', bridge, 'up')
        self._ip('-n', host, 'addr', 'add', address + '/24', 'dev', interface)
        self._ip('-n', host, 'link', 'set', interface, 'up')

    def _build(self):
        self._netns(self.controller)
        self._ip('-n', self.controller, 'link', 'add', 'br0', 'type', 'bridge')
        self._ip('-n', self.controller, 'addr', 'add', CONTROLLER_ADDRESS + '/24', 'dev', 'br0')
        self._ip('-n', self.controller, 'link', 'set', 'br0', 'up')
        os.makedirs(self.path('ssh'), exist_ok=True)
        run(['ssh-keygen', '-q', '-t', 'ed25519', '-N', '', '-C', 'controller',
             '-f', self.path('ssh', 'id_controller')])
        known = []
        for site in self.sites():
            host = self.site_ns(site)
            self._netns(host)
            self._link(host, 'eth0', self.controller, 'site%d' % site, 'br0', site_address(site))
            self._build_lan(site)
            known.append(self._start_sshd(site))
        with open(self.path('ssh', 'known_hosts'), 'w') as out:
            out.write(''.join(known))

    def _build_lan(self, site):
        host = self.site_ns(site)
        lan = host + '-lan'
        self._netns(lan)
        self._ip('-n', lan, 'link', 'add', 'br0', 'type', 'bridge')
        self._ip('-n', lan, 'link', 'set', 'br0', 'up')
        self._link(host, 'eth1', lan, 'host', 'br0', '198.18.%d.1' % (10 + site))
        for device in range(1, self.devices[site - 1] + 1):
            name = self.device_ns(site, device)
            self._netns(name)
            self._link(name, 'eth0', lan, 'dev%d' % device, 'br0', device_address(site, device))

    def _start_sshd(self, site):
        """sshd in the site host, on its management address; returns its known_hosts line."""
        folder = self.path('site%d' % site)
        os.makedirs(folder, exist_ok=True)
        key = os.path.join(folder, 'ssh_host_ed25519_key')
        if not os.path.exists(key):
            run(['ssh-keygen', '-q', '-t', 'ed25519', '-N', '', '-C', 'site%d' % site, '-f', key])
        config = os.path.join(folder, 'sshd_config')
        with open(config, 'w') as out:
            out.write('\n'.join([
                'ListenAddress %s' % site_address(site),
                'HostKey %s' % key,
                'PidFile %s' % os.path.join(folder, 'sshd.pid'),
                'AuthorizedKeysFile %s' % self.path('ssh', 'id_controller.pub'),
                'PermitRootLogin prohibit-password',
                'PasswordAuthentication no',
                'KbdInteractiveAuthentication no',
                'UsePAM no',
                # The lab's folder lies under /tmp, which others may write to.
                'StrictModes no',
                'MaxStartups 100',
                'Subsystem sftp %s' % SFTP_SERVER,
                '']))
        # sshd's privilege separation needs this folder; Debian makes it only when its own
        # service starts.
        os.makedirs('/run/sshd', mode=0o755, exist_ok=True)
        # The site host's root gets its own home, bound over /root in a mount namespace of
        # sshd's alone: logins read none of this machine's start-up files or settings, as on a
        # host of its own (here root's .bashrc alone costs a second per login).
        home = os.path.join(folder, 'home')
        os.makedirs(home, mode=0o700, exist_ok=True)
        log_path = os.path.join(folder, 'sshd.log')
        with open(log_path, 'w') as log:
            self.sshd[site] = subprocess.Popen(
                ['ip', 'netns', 'exec', self.site_ns(site), 'unshare', '--mount', '--propagation',
                 'private', 'sh', '-c', 'mount --bind "$0" /root && exec "$@"', home,
                 SSHD, '-D', '-e', '-f', config],
                stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while 'Server listening' not in self._read(log_path):
            if self.sshd[site].poll() is not None or time.monotonic() > deadline:
                raise RuntimeError('sshd did not start in %s: %s'
                                   % (self.site_ns(site), self._read(log_path)))
            time.sleep(0.02)
        with open(key + '.pub') as public:
            host_key = ' '.join(public.read().split()[:2])
        return '%s %s\n' % (site_address(site), host_key)

    def stop_sshd(self, site):
        """The site host's SSH service and every connection to it go: the site is unreachable."""
        process = self.sshd.pop(site)
        process.kill()
        process.wait()
        self.cut_connections(site)

    def start_sshd(self, site):
        self._start_sshd(site)

    def cut_connections(self, site):
        """Ends every SSH connection to the site host, as a cut link would; what the sessions
        started (modules, programs) goes on, and so does the service for new connections."""
        listener = self.sshd[site].pid if site in self.sshd else None
        for pid in run(['ip', 'netns', 'pids', self.site_ns(site)], check=False).stdout.split():
            try:
                with open('/proc/%s/comm' % pid) as comm:
                    if comm.read().strip() != 'sshd' or int(pid) == listener:
                        continue
                os.kill(int(pid), signal.SIGKILL)
            except (OSError, ValueError):
                pass

    def processes(self, site, program):
        """The ids of the processes in the site host that run `program` (a path)."""
        found = []
        for pid in run(['ip', 'netns', 'pids', self.site_ns(site)], check=False).stdout.split():
            try:
                if os.readlink('/proc/%s/exe' % pid) == os.path.realpath(program):
                    found.append(int(pid))
            except OSError:
                pass
        return found

    @staticmethod
    def _read(path):
        with open(path) as text:
            return text.read()

    # Devices ---------------------------------------------------------------------------------
    def payload_path(self, site, device):
        return self.path('site%d' % site, 'dev%d.payload' % device)

    def probe_path(self, site, device):
        return self.path('site%d' % site, 'dev%d.probe' % device)

    def log_path(self, site, device):
        return self.path('site%d' % site, 'dev%d.log' % device)

    def start_devices(self, options=None):
        """(Re)starts every simulator, with options[(site, device)] added; clears their files."""
        options = options or {}
        self.stop_devices()
        for site in self.sites():
            for device in range(1, self.devices[site - 1] + 1):
                for path in (self.payload_path(site, device), self.probe_path(site, device),
                             self.log_path(site, device), self.ready_path(site, device)):
                    if os.path.exists(path):
                        os.remove(path)
                argv = ['ip', 'netns', 'exec', self.device_ns(site, device), self.simulator,
                        '--name', 'site%d-dev%d' % (site, device),
                        '--payload-out', self.payload_path(site, device),
                        '--probe-out', self.probe_path(site, device),
                        '--ready-file', self.ready_path(site, device)]
                argv += options.get((site, device), [])
                with open(self.log_path(site, device), 'w') as log:
                    self.simulators[(site, device)] = subprocess.Popen(
                        argv, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        for key in self.simulators:
            while not os.path.exists(self.ready_path(*key)):
                if self.simulators[key].poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError('simulator %s did not start: %s'
                                       % (key, self.device_log(*key)))
                time.sleep(0.01)

    def record_path(self, site):
        return self.path('site%d' % site, 'record', 'program.jsonl')

    def ready_path(self, site, device):
        return self.path('site%d' % site, 'dev%d.ready' % device)

    def device_log(self, site, device):
        try:
            with open(self.log_path(site, device)) as log:
                return log.read()
        except FileNotFoundError:
            return ''

    def payload(self, site, device):
        try:
            with open(self.payload_path(site, device), 'rb') as received:
                return received.read()
        except FileNotFoundError:
            return None

    def stop_devices(self):
        for process in self.simulators.values():
            if process.poll() is None:
                process.terminate()
        for process in self.simulators.values():
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.simulators = {}

    # Ansible ---------------------------------------------------------------------------------
    def write_ansible(self, collection, host_vars=None, forks=10, group='zubrel32_sites'):
        """ansible.cfg and an inventory of the sites (the inventory group `group`) in the lab's
        folder; returns the environment that ansible-playbook needs. `collection` is the folder
        holding galaxy.yml."""
        root = self.path('collections', 'ansible_collections', 'zubrel32')
        os.makedirs(root, exist_ok=True)
        link = os.path.join(root, 'fleet')
        if not os.path.islink(link):
            os.symlink(collection, link)
        for folder in ('local-tmp', 'remote-tmp', 'home'):
            os.makedirs(self.path(folder), exist_ok=True)
        ssh = self.path('ssh')
        ssh_args = ' '.join([
            '-F /dev/null',
            '-o UserKnownHostsFile=%s/known_hosts' % ssh,
            '-o GlobalKnownHostsFile=/dev/null',
            '-o StrictHostKeyChecking=yes',
            '-o IdentitiesOnly=yes',
            '-o IdentityFile=%s/id_controller' % ssh,
            '-o ControlMaster=auto',
            '-o ControlPersist=120s',
            '-o BatchMode=yes',
            '-o ConnectTimeout=10'])
        with open(self.path('ansible.cfg'), 'w') as out:
            out.write('\n'.join([
                '[defaults]',
                'collections_path = %s' % self.path('collections'),
                'inventory = %s' % self.path('inventory.json'),
                'local_tmp = %s' % self.path('local-tmp'),
                'remote_tmp = %s' % self.path('remote-tmp'),
                'forks = %d' % forks,
                # The controller checks on its workers every millisecond by default: CPU that a
                # site's SSH and module need more, with sessions that last seconds anyway.
                'internal_poll_interval = 0.01',
                'interpreter_python = /usr/bin/python3',
                'retry_files_enabled = false',
                'nocows = true',
                '[ssh_connection]',
                'pipelining = true',
                'ssh_args = %s' % ssh_args,
                'control_path = %s/cp-%%%%C' % ssh,
                '']))
        sites = {}
        for site in self.sites():
            # The site hosts share this machine's file system: each keeps its record apart.
            variables = {'ansible_host': site_address(site), 'ansible_user': 'root',
                         'ansible_python_interpreter': '/usr/bin/python3',
                         'zubrel32_record': self.record_path(site)}
            variables.update((host_vars or {}).get(site, {}))
            sites[self.site_name(site)] = variables
        with open(self.path('inventory.json'), 'w') as out:
            json.dump({group: {'hosts': sites},
                       'all': {'hosts': {'localhost': {
                           'ansible_connection': 'local',
                           'ansible_python_interpreter': '/usr/bin/python3'}}}}, out, indent=1)
        environment = dict(os.environ)
        environment.update(ANSIBLE_CONFIG=self.path('ansible.cfg'), ANSIBLE_HOME=self.path('home'),
                           HOME=self.path('home'),
                           ANSIBLE_FORCE_COLOR='0', ANSIBLE_NOCOLOR='1')
        return environment

    def in_controller(self, argv):
        return ['ip', 'netns', 'exec', self.controller] + list(argv)

    # Removal ---------------------------------------------------------------------------------
    def remove(self, keep_folder=False):
        self.stop_devices()
        for process in self.sshd.values():
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.sshd = {}
        for name in reversed(self.created):
            kill_and_delete(name)
        self.created = []
        if not keep_folder:
            shutil.rmtree(self.folder, ignore_errors=True)


# Stations ------------------------------------------------------------------------------------
UNIT_ADDRESS_HOST = 11
STATION_PORT = 8032


class Unit:
    """One unit on a station's fixture: its own namespace (so a link-layer address of its own),
    a simulator that takes one session and ends, and the payload it received."""

    def __init__(self, site, port, number, namespace, payload_path, log_path, process):
        self.site, self.port, self.number = site, port, number
        self.namespace = namespace
        self.payload_path = payload_path
        self.log_path = log_path
        self.process = process
        self.mac = None

    def payload(self):
        try:
            with open(self.payload_path, 'rb') as received:
                return received.read()
        except FileNotFoundError:
            return None


class StationLab(SiteLab):
    """Site hosts that are flashing stations: station k has `ports[k-1]` ports eth1..ethN, each
    its own LAN (a bridge of the station's switch namespace) with one unit at
    198.18.(10+k).11, as the fixtures of a line hold one unit each. A unit that has taken its
    session is swapped for the next (a fresh namespace: a new link-layer address) by feed(), as
    the operator takes a flashed unit off and puts the next one on.

    Station k runs `zubrel32-flash station --config` in its site host with its page and API on
    198.18.100.k:8032 (the management LAN), its record, config and token in its folder."""

    def __init__(self, prefix, ports, simulator, flash, folder=None):
        self.flash = flash
        self.stations = {}
        self.units = {}       # (site, port): the unit on that fixture now
        self.finished = []    # every unit taken off, in order
        self.unit_count = 0
        super().__init__(prefix, ports, simulator, folder)

    def _build_lan(self, site):
        host = self.site_ns(site)
        lan = host + '-lan'
        self._netns(lan)
        for port in range(1, self.devices[site - 1] + 1):
            bridge = 'br%d' % port
            self._ip('-n', lan, 'link', 'add', bridge, 'type', 'bridge')
            self._ip('-n', lan, 'link', 'set', bridge, 'up')
            self._link(host, 'eth%d' % port, lan, 'host%d' % port, bridge,
                       '198.18.%d.%d' % (10 + site, port))
        # The ports share a subnet: a unit's answer may come back through another port.
        run(['ip', 'netns', 'exec', host, 'sh', '-c',
             'for f in /proc/sys/net/ipv4/conf/*/rp_filter; do echo 0 > $f; done'])

    def ports(self, site):
        return range(1, self.devices[site - 1] + 1)

    def interfaces(self, site):
        return ['eth%d' % port for port in self.ports(site)]

    def station_url(self, site):
        return 'http://%s:%d' % (site_address(site), STATION_PORT)

    def station_path(self, site, *names):
        return self.path('site%d' % site, *names)

    # Units -------------------------------------------------------------------------------------
    def plug(self, site, port, options=()):
        """A fresh unit on the fixture of `port` at station `site`."""
        self.unit_count += 1
        number = self.unit_count
        name = '%s-s%dp%du%d' % (self.base, site, port, number)
        self._netns(name)
        self._link(name, 'eth0', self.site_ns(site) + '-lan', 'u%d' % number, 'br%d' % port,
                   '198.18.%d.%d' % (10 + site, UNIT_ADDRESS_HOST))
        folder = self.path('site%d' % site, 'units')
        os.makedirs(folder, exist_ok=True)
        payload = os.path.join(folder, 'unit%d.payload' % number)
        ready = os.path.join(folder, 'unit%d.ready' % number)
        log_path = os.path.join(folder, 'unit%d.log' % number)
        with open(log_path, 'w') as log:
            process = subprocess.Popen(
                ['ip', 'netns', 'exec', name, self.simulator, '--name', 'unit%d' % number,
                 '--sessions', '1', '--payload-out', payload, '--ready-file', ready]
                + list(options), stdout=log, stderr=subprocess.STDOUT)
        unit = Unit(site, port, number, name, payload, log_path, process)
        unit.mac = json.loads(run(['ip', '-j', '-n', name, 'link', 'show', 'eth0']).stdout)[0][
            'address']
        deadline = time.monotonic() + 10
        while not os.path.exists(ready):
            if process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError('unit %d did not start: %s' % (number, self._read(log_path)))
            time.sleep(0.01)
        self.units[(site, port)] = unit
        return unit

    def unplug(self, unit):
        if unit.process.poll() is None:
            unit.process.kill()
        unit.process.wait()
        kill_and_delete(unit.namespace)
        self.created.remove(unit.namespace)
        if self.units.get((unit.site, unit.port)) is unit:
            del self.units[(unit.site, unit.port)]

    def plug_all(self, options=()):
        for site in self.sites():
            for port in self.ports(site):
                self.plug(site, port, options)

    def feed(self, options=()):
        """Swaps each unit whose session has ended for the next; returns how many it swapped."""
        swapped = 0
        for (site, port), unit in list(self.units.items()):
            if unit.process.poll() is not None:
                self.unplug(unit)
                self.finished.append(unit)
                self.plug(site, port, options)
                swapped += 1
        return swapped

    # Stations ----------------------------------------------------------------------------------
    def write_station_config(self, site, image, pin=''):
        lines = ['# the line of station %d' % site,
                 'image = "%s"' % image,
                 'interface = [%s]' % ', '.join('"%s"' % name for name in self.interfaces(site)),
                 'record = "%s"' % self.station_record(site),
                 'listen = "%s:%d"' % (site_address(site), STATION_PORT),
                 'control-token-file = "%s"' % self.station_path(site, 'token'),
                 'timeout = 5']
        if pin:
            lines.append('image-sha256 = "%s"' % pin)
        with open(self.station_path(site, 'station.conf'), 'w') as out:
            out.write('\n'.join(lines) + '\n')

    def station_record(self, site):
        return self.station_path(site, 'record', 'station.jsonl')

    def start_station(self, site, token, image, pin='', arguments=()):
        """The station of site `site` on `image`, its config written afresh; `arguments` are
        given on its command line, where they win over the config."""
        os.makedirs(os.path.dirname(self.station_record(site)), exist_ok=True)
        token_path = self.station_path(site, 'token')
        with open(os.open(token_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), 'w') as out:
            out.write(token + '\n')
        self.write_station_config(site, image, pin)
        log_path = self.station_path(site, 'station.log')
        with open(log_path, 'a') as log:
            self.stations[site] = subprocess.Popen(
                ['ip', 'netns', 'exec', self.site_ns(site), self.flash, 'station',
                 '--config', self.station_path(site, 'station.conf')] + list(arguments),
                stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                return self.station_status(site)
            except OSError:
                if self.stations[site].poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError('station %d did not start: %s'
                                       % (site, self._read(log_path)))
                time.sleep(0.05)

    def station_request(self, site, method, path, token=None):
        """(status, body) of a request to station `site`'s API, from its own site host."""
        argv = ['ip', 'netns', 'exec', self.site_ns(site), 'curl', '-s', '--noproxy', '*',
                '-X', method, '-w', '\n%{http_code}', '--max-time', '10']
        if token:
            argv += ['-H', 'Authorization: Bearer ' + token]
        done = run(argv + [self.station_url(site) + path], check=False)
        if done.returncode != 0:
            raise OSError('station %d did not answer %s %s: %s' % (site, method, path,
                                                                   done.stdout))
        body, _, code = done.stdout.rpartition('\n')
        return int(code), body

    def station_status(self, site):
        code, body = self.station_request(site, 'GET', '/api/v1/status')
        if code != 200:
            raise OSError('status answered %d: %s' % (code, body))
        return json.loads(body)

    def station_units(self, site):
        """Every finished unit in station `site`'s record, as its lines have them."""
        units = []
        try:
            with open(self.station_record(site)) as record:
                for line in record:
                    if line.endswith('\n'):
                        event = json.loads(line)
                        if event.get('outcome') and event.get('ended'):
                            units.append(event)
        except FileNotFoundError:
            pass
        return units

    def stop_station(self, site):
        process = self.stations.pop(site, None)
        if process and process.poll() is None:
            process.terminate()
            try:
                process.wait(15)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def remove(self, keep_folder=False):
        for site in list(self.stations):
            self.stop_station(site)
        for unit in list(self.units.values()):
            self.unplug(unit)
        super().remove(keep_folder)

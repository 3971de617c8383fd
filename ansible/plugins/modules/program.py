#!/usr/bin/python
# Programs the devices on a site host's LAN through zubrel32-flash program, one task for all of
# them, and returns one entry per device.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: program
short_description: Program the firmware of the devices on the managed host's LAN
version_added: 1.2.0
description:
  - Runs C(zubrel32-flash program --json) on the managed host. One discovery probe, then every
    chosen device that answered is programmed at the same time, and each gets its own result.
  - The task fails when any chosen device did not end with C(succeeded); its message names them.
  - In check mode it runs C(zubrel32-flash program --dry-run), which makes every check of a real
    run (the image, the password setting, the targets), the probe and the choice, and opens no
    session. The
    result lists the devices that would be programmed (outcome C(would-program)), and the task
    fails where the real run would fail before its first session.
  - C(changed) is true when at least one device accepted at least one block (in check mode,
    when one would be programmed).
author:
  - Zubrel32 developers (@zubrel32)
requirements:
  - The C(zubrel32-flash) package on the managed host.
extends_documentation_fragment:
  - zubrel32.fleet.flash
options:
  src:
    description:
      - The firmware image (C(.BIN)), a path on the controller. A relative path is taken from
        the folder C(ansible-playbook) runs in; when no such file is there, it is looked for as
        C(ansible.builtin.copy) looks for its C(src) (the role's C(files) folder, the
        playbook's folder).
      - It is copied to a temporary folder on the managed host, its SHA-256 there is checked
        against the controller's before the probe, and the copy is removed afterwards, all in
        this one task.
      - One of C(src) and C(image) is required.
    type: path
  image:
    description:
      - The firmware image (C(.BIN)), a path on the managed host.
      - One of C(src) and C(image) is required.
    type: path
  targets:
    description:
      - Addresses or names of the devices to program. A target that did not answer the probe
        gets the outcome C(no-device) and is never contacted; one that several units answered
        from gets C(multiple-devices). Both are in C(not_programmed) and fail the task.
      - Either C(targets) or C(all=true) is required.
    type: list
    elements: str
  all:
    description:
      - Program every device that answers the probe. Cannot be true together with C(targets).
    type: bool
    default: false
  interface:
    description:
      - Probe through this network interface of the managed host only.
    type: str
  timeout:
    description:
      - Give up on a device that sends nothing for this many seconds. A device may erase its
        flash before it answers; the program's default is 60.
    type: float
  password:
    description:
      - The devices' login password. It reaches the program through its environment
        (C(ZUBREL32_PASSWORD)), never its command line, and is not logged.
      - Without it the program uses the password setting of the remote user, else the devices'
        factory password.
    type: str
  expect_devices:
    description:
      - How many devices must answer the probe. With any other number the task fails before
        anything is programmed and no device is contacted (units answering from one address
        all count).
    type: int
  sha256:
    description:
      - The SHA-256 the image must have (64 hexadecimal digits). With another, the task fails
        before the probe, so a copy damaged on its way is never programmed. With C(src) the
        controller's copy is checked too.
    type: str
  record:
    description:
      - A file on the managed host that the program appends its JSON Lines to as they are
        written (C(zubrel32-flash program --record)), each run's lines starting with its
        C(image) event and its time. It keeps the last 20 runs. It is the record of what was
        flashed, and survives a connection to the controller that is cut while the devices
        are being programmed.
      - One run writes it at a time. While another run is writing it, the program refuses
        before anything is sent and the task fails with C(busy=true), naming that run. Check
        mode says so too.
      - The latest run it holds is read first and returned as C(previous_record). Check mode
        reads it and leaves it as it is. Its folder is made when missing.
    type: path
  resume:
    description:
      - Program no device whose latest result in I(record) is C(succeeded) with this very
        image (its SHA-256); they are returned with C(resumed=true).
    type: bool
    default: false
  done:
    description:
      - Addresses known, from an earlier run's report, to have succeeded with this very image;
        they are not programmed and are returned with C(resumed=true).
    type: list
    elements: str
    default: []
notes:
  - Sessions run at the same time, so one task takes about as long as the slowest device.
  - Run one site per host and let Ansible's C(serial) and C(max_fail_percentage) pace a
    rollout across sites; the role C(zubrel32.fleet.site) and the playbook
    C(zubrel32.fleet.upgrade) do so.
  - No device says which firmware it holds, so a second run programs every chosen device
    again, unless I(resume) or I(done) say which have this image already.
  - The program runs in a session of its own, with its output in files, and the module waits
    for it. A connection to the controller that is cut, or a hang-up of the task's terminal,
    never stops a flash that has started.
  - A managed host that cannot be reached, before or during the work, fails the task (with
    C(site_unreachable=true) in the result) instead of dropping out of the play, so that
    C(max_fail_percentage) counts it.
seealso:
  - module: zubrel32.fleet.devices
'''

EXAMPLES = r'''
- name: Program every device of the site with the controller's image
  zubrel32.fleet.program:
    src: firmware/firmware-2.4.BIN
    all: true
    expect_devices: 4
    password: "{{ zubrel32_password }}"
    record: ~/.local/state/zubrel32/program.jsonl
  register: flashed
  ignore_errors: true

- name: Which devices did not take it
  ansible.builtin.debug:
    msg: "{{ flashed.devices | rejectattr('outcome', 'equalto', 'succeeded') | list }}"
  when: flashed is failed

- name: Program two devices, with a short silence limit
  zubrel32.fleet.program:
    image: /var/tmp/firmware-2.4.BIN
    targets:
      - 198.18.11.11
      - cabinet-3.plant.example
    timeout: 20
'''

RETURN = r'''
devices:
  description: One entry per chosen device, in the order their results came.
  returned: always
  type: list
  elements: dict
  contains:
    address:
      description: The device's address.
      type: str
      sample: 198.18.11.12
    interface:
      description: The managed host's interface the device answered through, when the program
        names it.
      type: str
      sample: eth1
    outcome:
      description:
        - C(succeeded), C(no-valid-image), C(password-setting-error), C(no-device),
          C(multiple-devices), C(connect-error), C(login-error), C(transfer-error),
          C(incorrect-rom), C(flash-failed) or C(unknown-error); C(no-result) for a target the
          program was stopped before it decided on; C(interrupted) for a device
          whose session started but whose result never came (the program died or was
          killed, and the device may be half-programmed); in check mode C(would-program) for a
          device that would be programmed; C(answered) for a device that answered a run that
          stopped before its sessions (a wrong count, for instance).
      type: str
      sample: incorrect-rom
    text:
      description: The status text, as the window shows it.
      type: str
      sample: Incorrect ROM for this product!!
    seconds:
      description: How long the device's session took.
      type: float
      sample: 1.24
    reason:
      description: C(silence) when the device stopped sending and the silence limit ended it.
      type: str
      returned: when the device fell silent
    mac:
      description: The device's link-layer address, where the managed host's neighbour table
        knows it.
      type: str
      returned: when known
      sample: 02:00:5e:10:00:01
    sha256:
      description: The SHA-256 of the image its session sent.
      type: str
      returned: when its session started
    partly_written:
      description: True for a device that accepted blocks and then did not succeed; its flash
        holds part of the image. C(accepted) and C(total) then give the bytes.
      type: bool
      returned: when true
    resumed:
      description: True for a device not programmed because an earlier run gave it this image.
      type: bool
      returned: when true
programmed:
  description: The addresses that were programmed (in check mode, that would be).
  returned: always
  type: list
  elements: str
  sample: [198.18.11.11, 198.18.11.13]
not_programmed:
  description: The addresses of chosen devices that were not programmed, targets that did not
    answer among them.
  returned: always
  type: list
  elements: str
  sample: [198.18.11.12]
sha256:
  description: The SHA-256 of the image.
  returned: always
  type: str
  sample: 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08
partly_written:
  description: The addresses of devices that accepted blocks and then did not succeed.
  returned: always
  type: list
  elements: str
skipped_done:
  description: The addresses not programmed because an earlier run gave them this image.
  returned: always
  type: list
  elements: str
busy:
  description: True when another run was writing the record; nothing was sent.
  returned: when true
  type: bool
unsent:
  description: How many bytes at the end of the image (padding) no block reaches.
  returned: when some
  type: int
rc:
  description: The exit status of zubrel32-flash (of its dry run in check mode).
  returned: always
  type: int
  sample: 1
ended_at:
  description: When the program ended (UTC).
  returned: always
  type: str
version:
  description: The version of zubrel32-flash on the managed host.
  returned: when it says
  type: str
check:
  description: True when this was a check run (a dry run of the program).
  returned: always
  type: bool
  sample: false
record:
  description: The file that holds this run's JSON Lines on the managed host.
  returned: when I(record) is set
  type: str
  sample: /home/firmware/.local/state/zubrel32/program.jsonl
previous_record:
  description: What the record left by an earlier run says, read before this run; empty when
    there was none.
  returned: when I(record) is set
  type: dict
  contains:
    time:
      description: When that run's first event was written (UTC).
      type: str
    image:
      description: The image that run sent, as the program named it.
      type: str
    sha256:
      description: That image's SHA-256.
      type: str
    devices:
      description: One entry per device, as in C(devices).
      type: list
      elements: dict
    programmed:
      description: The addresses that run programmed.
      type: list
      elements: str
    not_programmed:
      description: The addresses that run did not program, C(interrupted) ones among them.
      type: list
      elements: str
'''

import fcntl
import os
import re
import socket
import subprocess
import tempfile
import time

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.common.text.converters import to_native
from ansible_collections.zubrel32.fleet.plugins.module_utils.flash import (
    EXIT_BAD_IMAGE, EXIT_BUSY, EXIT_HUNG_UP, EXIT_INTERRUPTED, EXIT_NO_DEVICE, EXIT_OK,
    EXIT_SEVERAL, EXIT_TERMINATED, EXIT_USAGE, RECORD_RUNS, answers, devices_of, done_with,
    flash_command, parse_lines, reason, record_summary, run_json, split_runs)


def resolve(name):
    """The IPv4 address of a target as the program would resolve it; the name if it does not."""
    try:
        return socket.getaddrinfo(name, None, socket.AF_INET)[0][4][0]
    except (socket.gaierror, IndexError):
        return name


def failure_message(devices, rc, err, params):
    failed = [d for d in devices if d['outcome'] not in ('succeeded', 'would-program', 'answered')]
    if rc < 0:
        ended = 'zubrel32-flash was killed by signal %d' % -rc
    elif rc in (EXIT_INTERRUPTED, EXIT_TERMINATED, EXIT_HUNG_UP):
        ended = 'zubrel32-flash was interrupted (exit status %d)' % rc
    else:
        ended = None
    if failed:
        named = ', '.join(
            '%s (%s%s)' % (d['address'], d['text'] or d['outcome'],
                           ', partly written' if d.get('partly_written') else '')
            for d in failed)
        said = '%d of %d devices not programmed: %s' % (len(failed), len(devices), named)
        return '%s; %s' % (said, ended) if ended else said
    if ended:
        return ended
    if rc == EXIT_NO_DEVICE:
        return 'no device answered the probe' + (
            ' on interface %s' % params['interface'] if params['interface'] else '')
    said = reason(err)
    if rc == EXIT_SEVERAL and params['expect_devices'] is not None:
        return 'nothing programmed: %s' % (said or 'not %d devices' % params['expect_devices'])
    if rc in (EXIT_USAGE, EXIT_BAD_IMAGE, EXIT_SEVERAL):
        return 'nothing programmed: %s' % said
    return 'zubrel32-flash program ended with exit status %d: %s' % (rc, said)


def program_argv(flash, params, check):
    argv = [flash, 'program', params['image'], '--json']
    if check:
        argv.append('--dry-run')
    if params['all']:
        argv += ['--all', '--yes']
    for target in params['targets'] or []:
        argv += ['--target', target]
    if params['interface']:
        argv += ['--interface', params['interface']]
    if params['timeout'] is not None:
        argv += ['--timeout', '%g' % params['timeout']]
    if params['expect_devices'] is not None:
        argv += ['--expect-devices', str(params['expect_devices'])]
    return argv


def read_record(path, offset=0):
    try:
        with open(path, 'rb') as kept:
            kept.seek(offset)
            return to_native(kept.read(), errors='surrogate_or_replace')
    except IOError:
        return ''


def record_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


# Each run's lines begin with its image event, which the program writes with its name first.
RUN_START = re.compile(r'^\{\s*"event"\s*:\s*"image"')


def keep_runs(path, runs):
    """Cuts the record to its last `runs` runs, unless a program is writing it (then the next
    run does): the record's lock is the program's own."""
    try:
        lock = os.open(path + '.lock', os.O_RDWR | os.O_CREAT, 0o600)
    except OSError:
        return
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except (IOError, OSError):
        os.close(lock)
        return
    try:
        lines = read_record(path).splitlines(True)
        starts = [i for i, line in enumerate(lines) if RUN_START.match(line)]
        if len(starts) > runs:
            kept = path + '.kept'
            with open(kept, 'w') as out:
                out.write(''.join(lines[starts[-runs]:]))
            os.chmod(kept, os.stat(path).st_mode & 0o7777)
            os.rename(kept, path)
    except (IOError, OSError):
        pass
    finally:
        os.close(lock)


def run_on_its_own(argv, environment):
    """Runs argv in a session of its own, its standard output and error to files: a hang-up of
    the module's terminal or a closed connection to the controller reaches neither it nor its
    output, and it runs to its end. Returns (rc, out, err)."""
    env = dict(os.environ)
    env.update(environment)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                   env=env, start_new_session=True)
        while True:
            try:
                rc = process.wait()
                break
            except KeyboardInterrupt:
                continue
        out.seek(0)
        err.seek(0)
        return (rc, to_native(out.read(), errors='surrogate_or_replace'),
                to_native(err.read(), errors='surrogate_or_replace'))


def skip_done(module, params, flash, environment, done):
    """The targets left once the devices in `done` are taken out; with all, those that answer
    a probe now. None: nothing to take out."""
    if params['targets']:
        left = [t for t in params['targets'] if resolve(t) not in done]
        return left if len(left) < len(params['targets']) else None
    argv = [flash, 'list', '--json']
    if params['interface']:
        argv += ['--interface', params['interface']]
    rc, events, err = run_json(module, argv, environment)
    found = [a['address'] for a in answers(events)]
    if not any(a in done for a in found):
        return None
    return [a for a in found if a not in done]


def main():
    module = AnsibleModule(
        argument_spec=dict(
            src=dict(type='path'),
            image=dict(type='path'),
            targets=dict(type='list', elements='str'),
            all=dict(type='bool', default=False),
            interface=dict(type='str'),
            timeout=dict(type='float'),
            password=dict(type='str', no_log=True),
            expect_devices=dict(type='int'),
            sha256=dict(type='str'),
            binary=dict(type='str', default='zubrel32-flash'),
            record=dict(type='path'),
            resume=dict(type='bool', default=False),
            done=dict(type='list', elements='str', default=[]),
        ),
        supports_check_mode=True,
    )
    params = module.params
    if params['src'] is not None:
        module.fail_json(msg='src is read on the controller by this module\'s action; set image '
                             'to give a path on the managed host')
    if not params['image']:
        module.fail_json(msg='name the firmware image with src (on the controller) or image (on '
                             'this host)')
    if params['all'] and params['targets']:
        module.fail_json(msg='set all: true or name targets, not both')
    if not params['all'] and not params['targets']:
        module.fail_json(msg='name the devices with targets, or set all: true')
    image = params['image']
    if not os.path.isfile(image):
        module.fail_json(msg='the image %s is not a file on this host; nothing sent' % image)
    digest = module.sha256(image)
    result = dict(changed=False, devices=[], programmed=[], not_programmed=[], sha256=digest,
                  rc=0, check=module.check_mode, skipped_done=[])
    if params['sha256'] and params['sha256'].lower() != digest:
        module.fail_json(msg='the image %s has SHA-256 %s, not %s: it was damaged or replaced on '
                             'its way; nothing sent' % (image, digest, params['sha256'].lower()),
                         **result)
    record = params['record']
    runs = []
    if record:
        result['record'] = record
        result['previous_record'] = {}
        runs = split_runs(parse_lines(read_record(record)))
        if runs:
            result['previous_record'] = record_summary(runs[-1])
    flash = flash_command(module)
    environment = {}
    if params['password'] is not None:
        environment['ZUBREL32_PASSWORD'] = params['password']
    # A resumed rollout programs no device whose latest result, in this host's record or in the
    # controller's report, is a success with this very image.
    done = set(params['done'] or []) | set(done_with(runs, digest) if params['resume'] else [])
    if done:
        left = skip_done(module, params, flash, environment, done)
        if left is not None:
            skipped = [a for a in done if a not in left]
            result['skipped_done'] = sorted(skipped)
            for address in sorted(skipped):
                result['devices'].append(dict(address=address, outcome='succeeded', seconds=0.0,
                                              text='Done with this image in an earlier run',
                                              sha256=digest, resumed=True))
            if not left:
                result['programmed'] = sorted(skipped)
                result['msg'] = 'every device has this image from an earlier run'
                module.exit_json(**result)
            params = dict(params, all=False, targets=left)
    argv = program_argv(flash, params, module.check_mode)
    if record:
        folder = os.path.dirname(record)
        try:
            if folder and not os.path.isdir(folder) and not module.check_mode:
                os.makedirs(folder, 0o700)
        except OSError as error:
            module.fail_json(msg='cannot make the folder of the record %s: %s; nothing sent'
                                 % (record, to_native(error)), **result)
        # The program appends to the record itself, under its lock: a second run while this
        # one writes is refused by the program, before anything is sent.
        argv += ['--record', record]
    if module.check_mode:
        rc, out, err = module.run_command(argv, environ_update=environment)
    else:
        offset = record_size(record) if record else 0
        rc, out, err = run_on_its_own(argv, environment)
        if record:
            out = read_record(record, offset)
            if rc == EXIT_BUSY:
                out = ''
            keep_runs(record, RECORD_RUNS)
    events = parse_lines(out)
    # This run's lines begin with its image event: what another run wrote before it is not
    # this run's.
    ours = [i for i, e in enumerate(events) if e['event'] == 'image']
    if ours:
        events = events[ours[0]:]
    devices, accepted = devices_of(events)
    devices = result['devices'] + devices
    for event in events:
        if event['event'] == 'start' and event.get('sha256'):
            result['sha256'] = event['sha256']
        if event['event'] == 'image' and event.get('unsent'):
            result['unsent'] = event['unsent']
    # A target the program gave no result for (it was killed before its discovery ended) is
    # named too: every chosen device is accounted for.
    reported = set(d['address'] for d in devices)
    for target in params['targets'] or []:
        address = resolve(target)
        if address in reported or rc in (EXIT_USAGE, EXIT_BAD_IMAGE, EXIT_SEVERAL, EXIT_BUSY):
            continue
        if rc == EXIT_NO_DEVICE:
            devices.append(dict(address=address, outcome='no-device', seconds=0.0,
                                text='No device detected!!'))
        else:
            devices.append(dict(address=address, outcome='no-result', seconds=0.0,
                                text='zubrel32-flash gave no result for this target'))
        reported.add(address)
    # A run refused before its sessions still names who answered.
    if not [d for d in devices if not d.get('resumed')]:
        for found in answers(events):
            entry = dict(address=found['address'], outcome='answered', seconds=0.0,
                         text='Answered the probe; nothing was programmed')
            for key in ('interface', 'mac'):
                if found.get(key):
                    entry[key] = found[key]
            devices.append(entry)
    done_outcome = 'would-program' if module.check_mode else 'succeeded'
    result.update(
        rc=rc, devices=devices,
        programmed=[d['address'] for d in devices if d['outcome'] == done_outcome
                    or d.get('resumed')],
        not_programmed=[d['address'] for d in devices if d['outcome'] != done_outcome
                        and not d.get('resumed')],
        partly_written=[d['address'] for d in devices if d.get('partly_written')],
        # A device that took a block may have erased its flash, even when it failed later; a
        # refused login or a dry run's probe changes nothing on any device.
        changed=any(d['outcome'] == 'would-program' for d in devices) if module.check_mode
        else accepted)
    if module._diff and module.check_mode:
        result['diff'] = dict(
            before='', before_header='the devices of %s' % (params['interface'] or 'this host'),
            after=''.join('%s: program %s (SHA-256 %s)\n' % (d['address'], os.path.basename(
                image), digest) for d in devices if d['outcome'] == 'would-program'),
            after_header='with this run')
    result['ended_at'] = time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime())
    version_rc, version, _ = module.run_command([flash, '--version'])
    if version_rc == 0 and version.strip():
        result['version'] = version.split()[-1]
    if rc == EXIT_BUSY:
        result['busy'] = True
        module.fail_json(msg='busy: %s' % reason(err), stderr=err, **result)
    if rc != EXIT_OK or result['not_programmed']:
        module.fail_json(msg=failure_message(devices, rc, err, params), stderr=err, **result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()

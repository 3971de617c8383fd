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
      - A file on the managed host that receives the program's JSON Lines as they are written
        and is kept afterwards, as the record of what was flashed; it survives a connection
        to the controller that is cut while the devices are being programmed.
      - The record an earlier run left there is read first and returned as
        C(previous_record); then this run's record replaces it. Check mode reads it and
        leaves it as it is. Its folder is made when missing.
    type: path
notes:
  - Sessions run at the same time, so one task takes about as long as the slowest device.
  - Run one site per host and let Ansible's C(serial) and C(max_fail_percentage) pace a
    rollout across sites; the role C(zubrel32.fleet.site) and the playbook
    C(zubrel32.fleet.upgrade) do so.
  - No device says which firmware it holds, so a second run programs every chosen device
    again.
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
          device that would be programmed.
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
rc:
  description: The exit status of zubrel32-flash (of its dry run in check mode).
  returned: always
  type: int
  sample: 1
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

import os
import socket

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.common.text.converters import to_native
from ansible_collections.zubrel32.fleet.plugins.module_utils.flash import (
    EXIT_BAD_IMAGE, EXIT_INTERRUPTED, EXIT_NO_DEVICE, EXIT_OK, EXIT_SEVERAL, EXIT_TERMINATED,
    EXIT_USAGE, devices_of, flash_command, parse_lines, reason, record_summary)


def resolve(name):
    """The IPv4 address of a target as the program would resolve it; the name if it does not."""
    try:
        return socket.getaddrinfo(name, None, socket.AF_INET)[0][4][0]
    except (socket.gaierror, IndexError):
        return name


def failure_message(devices, rc, err, params):
    failed = [d for d in devices if d['outcome'] not in ('succeeded', 'would-program')]
    if rc < 0:
        ended = 'zubrel32-flash was killed by signal %d' % -rc
    elif rc in (EXIT_INTERRUPTED, EXIT_TERMINATED):
        ended = 'zubrel32-flash was interrupted (exit status %d)' % rc
    else:
        ended = None
    if failed:
        named = ', '.join('%s (%s)' % (d['address'], d['text'] or d['outcome']) for d in failed)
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


def read_record(path):
    try:
        with open(path, 'rb') as kept:
            return to_native(kept.read(), errors='surrogate_or_replace')
    except IOError:
        return ''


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
                  rc=0, check=module.check_mode)
    if params['sha256'] and params['sha256'].lower() != digest:
        module.fail_json(msg='the image %s has SHA-256 %s, not %s: it was damaged or replaced on '
                             'its way; nothing sent' % (image, digest, params['sha256'].lower()),
                         **result)
    record = params['record']
    if record:
        result['record'] = record
        result['previous_record'] = {}
        earlier = parse_lines(read_record(record))
        if earlier:
            result['previous_record'] = record_summary(earlier)
    flash = flash_command(module)
    environment = {}
    if params['password'] is not None:
        environment['ZUBREL32_PASSWORD'] = params['password']
    argv = program_argv(flash, params, module.check_mode)
    if record and not module.check_mode:
        folder = os.path.dirname(record)
        try:
            if folder and not os.path.isdir(folder):
                os.makedirs(folder, 0o700)
        except OSError as error:
            module.fail_json(msg='cannot make the folder of the record %s: %s; nothing sent'
                                 % (record, to_native(error)), **result)
        # The program writes its record itself, not through this module: when the connection
        # to the controller is cut, this module may go, and the program goes on to the end of
        # every session and leaves the whole record.
        argv = ['/bin/sh', '-c', 'exec "$0" "$@" > "$ZUBREL32_RECORD"'] + argv
        environment['ZUBREL32_RECORD'] = record
        rc, out, err = module.run_command(argv, environ_update=environment)
        out = read_record(record)
    else:
        rc, out, err = module.run_command(argv, environ_update=environment)
    events = parse_lines(out)
    devices, accepted = devices_of(events)
    for event in events:
        if event['event'] == 'start' and event.get('sha256'):
            result['sha256'] = event['sha256']
    # A target the program gave no result for (it was killed before its discovery ended) is
    # named too: every chosen device is accounted for.
    reported = set(d['address'] for d in devices)
    for target in params['targets'] or []:
        address = resolve(target)
        if address in reported or rc in (EXIT_USAGE, EXIT_BAD_IMAGE, EXIT_SEVERAL):
            continue
        if rc == EXIT_NO_DEVICE:
            devices.append(dict(address=address, outcome='no-device', seconds=0.0,
                                text='No device detected!!'))
        else:
            devices.append(dict(address=address, outcome='no-result', seconds=0.0,
                                text='zubrel32-flash gave no result for this target'))
        reported.add(address)
    done = 'would-program' if module.check_mode else 'succeeded'
    result.update(
        rc=rc, devices=devices,
        programmed=[d['address'] for d in devices if d['outcome'] == done],
        not_programmed=[d['address'] for d in devices if d['outcome'] != done],
        # A device that took a block may have erased its flash, even when it failed later; a
        # refused login or a dry run's probe changes nothing on any device.
        changed=any(d['outcome'] == 'would-program' for d in devices) if module.check_mode
        else accepted)
    if rc != EXIT_OK or result['not_programmed']:
        module.fail_json(msg=failure_message(devices, rc, err, params), stderr=err, **result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()

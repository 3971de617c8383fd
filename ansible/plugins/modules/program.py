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
  - In check mode only the probe is sent. The result lists the devices that would be programmed
    (outcome C(would-program)); no session is opened.
author:
  - The Zubrel32 developers
requirements:
  - The C(zubrel32-flash) package on the managed host.
extends_documentation_fragment:
  - zubrel32.fleet.flash
options:
  src:
    description:
      - The firmware image (C(.BIN)), a path on the controller (or in the role's or playbook's
        C(files) folder). It is copied to a temporary folder on the managed host, its SHA-256
        there is checked against the controller's before the probe, and the copy is removed
        afterwards, all in this one task.
      - One of O(src) and O(image) is required.
    type: path
  image:
    description:
      - The firmware image (C(.BIN)), a path on the managed host.
      - One of O(src) and O(image) is required.
    type: path
  targets:
    description:
      - Addresses or names of the devices to program. A target that did not answer the probe
        gets the outcome C(no-device) and is never contacted; one that several units answered
        from gets C(multiple-devices).
      - Mutually exclusive with O(all); one of the two is required.
    type: list
    elements: str
  all:
    description:
      - Program every device that answers the probe.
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
        before the probe, so a copy damaged on its way is never programmed. With O(src) the
        controller's copy is checked too.
    type: str
notes:
  - Sessions run at the same time, so one task takes about as long as the slowest device.
  - Run one site per host and let Ansible's C(serial) and C(max_fail_percentage) pace a
    rollout across sites.
seealso:
  - module: zubrel32.fleet.devices
  - role: zubrel32.fleet.site
'''

EXAMPLES = r'''
- name: Program every device of the site with the controller's image
  zubrel32.fleet.program:
    src: firmware/firmware-2.4.BIN
    all: true
    expect_devices: 4
    password: "{{ zubrel32_password }}"
  register: flashed

- name: Program two devices, with a short silence limit
  zubrel32.fleet.program:
    image: /var/tmp/firmware-2.4.BIN
    targets:
      - 198.18.11.11
      - cabinet-3.plant.example
    timeout: 20

- name: Which devices did not take it
  ansible.builtin.debug:
    msg: "{{ flashed.devices | rejectattr('outcome', 'equalto', 'succeeded') | list }}"
  when: flashed is failed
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
    outcome:
      description:
        - C(succeeded), C(no-valid-image), C(password-setting-error), C(no-device),
          C(multiple-devices), C(connect-error), C(login-error), C(transfer-error),
          C(incorrect-rom), C(flash-failed) or C(unknown-error); in check mode
          C(would-program) for a device that would be programmed.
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
  description: The addresses of chosen devices that were not programmed.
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
  description: The exit status of zubrel32-flash (not run in check mode, then 0).
  returned: always
  type: int
  sample: 1
'''

import os
import socket

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zubrel32.fleet.plugins.module_utils.flash import (
    EXIT_BAD_IMAGE, EXIT_NO_DEVICE, EXIT_OK, EXIT_SEVERAL, EXIT_USAGE, answers, flash_command,
    reason, run_json)


def resolve(name):
    """The IPv4 address of a target as the program would resolve it; the name if it does not."""
    try:
        return socket.getaddrinfo(name, None, socket.AF_INET)[0][4][0]
    except (socket.gaierror, IndexError):
        return name


def entry(address, outcome, text, seconds=0.0, reason=None):
    device = dict(address=address, outcome=outcome, text=text, seconds=seconds)
    if reason:
        device['reason'] = reason
    return device


def would_program(module, found):
    """Check mode: who answered, and what the program would do with each chosen device."""
    by_address = dict((d['address'], d['devices']) for d in found)
    if module.params['all']:
        chosen = [d['address'] for d in found]
    else:
        chosen = [resolve(t) for t in module.params['targets']]
    devices = []
    for address in chosen:
        units = by_address.get(address, 0)
        if units == 1:
            devices.append(entry(address, 'would-program', 'Would be programmed'))
        elif units == 0:
            devices.append(entry(address, 'no-device', 'No device detected!!'))
        else:
            devices.append(entry(address, 'multiple-devices',
                                 'Multiple devices detected, please specify target IP address!!'))
    return devices


def failure_message(devices, rc, err, params):
    failed = [d for d in devices if d['outcome'] not in ('succeeded', 'would-program')]
    if failed:
        named = ', '.join('%s (%s)' % (d['address'], d['text'] or d['outcome']) for d in failed)
        return '%d of %d devices not programmed: %s' % (len(failed), len(devices), named)
    if rc == EXIT_NO_DEVICE:
        return 'no device answered the probe' + (
            ' on interface %s' % params['interface'] if params['interface'] else '')
    said = reason(err)
    if rc == EXIT_SEVERAL and params['expect_devices'] is not None:
        return 'nothing programmed: %s' % (said or 'not %d devices' % params['expect_devices'])
    if rc in (EXIT_USAGE, EXIT_BAD_IMAGE, EXIT_SEVERAL):
        return 'nothing programmed: %s' % said
    return 'zubrel32-flash program ended with exit status %d: %s' % (rc, said)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            image=dict(type='path', required=True),
            targets=dict(type='list', elements='str'),
            all=dict(type='bool', default=False),
            interface=dict(type='str'),
            timeout=dict(type='float'),
            password=dict(type='str', no_log=True),
            expect_devices=dict(type='int'),
            sha256=dict(type='str'),
            binary=dict(type='str', default='zubrel32-flash'),
        ),
        mutually_exclusive=[('targets', 'all')],
        supports_check_mode=True,
    )
    params = module.params
    if not params['all'] and not params['targets']:
        module.fail_json(msg='name the devices with targets, or set all: true')
    image = params['image']
    if not os.path.isfile(image):
        module.fail_json(msg='the image %s is not a file on this host; nothing sent' % image)
    digest = module.sha256(image)
    if params['sha256'] and params['sha256'].lower() != digest:
        module.fail_json(msg='the image %s has SHA-256 %s, not %s: it was damaged or replaced on '
                             'its way; nothing sent' % (image, digest, params['sha256'].lower()),
                         sha256=digest)
    flash = flash_command(module)
    result = dict(changed=False, devices=[], programmed=[], not_programmed=[], sha256=digest, rc=0)

    if module.check_mode:
        argv = [flash, 'list', '--json']
        if params['interface']:
            argv += ['--interface', params['interface']]
        rc, events, err = run_json(module, argv)
        found = answers(events)
        answered = sum(d['devices'] for d in found)
        if rc not in (EXIT_OK, EXIT_NO_DEVICE):
            module.fail_json(msg='zubrel32-flash list ended with exit status %d: %s'
                                 % (rc, reason(err)), **result)
        if params['expect_devices'] is not None and answered != params['expect_devices']:
            module.fail_json(msg='nothing would be programmed: %d devices answered, not %d'
                                 % (answered, params['expect_devices']), **result)
        if not found:
            module.fail_json(msg=failure_message([], EXIT_NO_DEVICE, err, params), **result)
        devices = would_program(module, found)
        result.update(devices=devices,
                      programmed=[d['address'] for d in devices if d['outcome'] == 'would-program'],
                      not_programmed=[d['address'] for d in devices
                                      if d['outcome'] != 'would-program'])
        result['changed'] = bool(result['programmed'])
        if result['not_programmed']:
            module.fail_json(msg=failure_message(devices, rc, err, params), **result)
        module.exit_json(**result)

    argv = [flash, 'program', image, '--json']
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
    environment = {}
    if params['password'] is not None:
        environment['ZUBREL32_PASSWORD'] = params['password']
    rc, events, err = run_json(module, argv, environment)

    devices = []
    started = set()
    for event in events:
        if event['event'] == 'start':
            started.add(event.get('address'))
            result['sha256'] = event.get('sha256', digest)
        elif event['event'] == 'result':
            devices.append(entry(event.get('address'), event.get('outcome'), event.get('text', ''),
                                 event.get('seconds', 0.0), event.get('reason')))
    result.update(
        rc=rc, devices=devices,
        programmed=[d['address'] for d in devices if d['outcome'] == 'succeeded'],
        not_programmed=[d['address'] for d in devices if d['outcome'] != 'succeeded'],
        # A session that began may have erased the flash even when it failed later.
        changed=bool(started))
    if rc != EXIT_OK:
        module.fail_json(msg=failure_message(devices, rc, err, params), stderr=err, **result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()

#!/usr/bin/python
# The devices that answer the discovery probe on a site host's LAN, through zubrel32-flash list.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: devices
short_description: List the devices that answer on the managed host's LAN
version_added: 1.2.0
description:
  - Runs C(zubrel32-flash list --json) on the managed host. The discovery probe is a
    broadcast, so it finds the devices of the LANs that host sits on and no others.
  - Sends the probe and nothing else; never reports a change, in check mode too.
author:
  - Zubrel32 developers (@zubrel32)
requirements:
  - The C(zubrel32-flash) package on the managed host.
extends_documentation_fragment:
  - zubrel32.fleet.flash
options:
  interface:
    description:
      - Probe through this network interface of the managed host only.
      - By default the probe goes out through every interface that is up and can broadcast.
    type: str
notes:
  - Devices answer from UDP port 36; a firewall on the managed host that drops unsolicited
    inbound UDP hides them.
seealso:
  - module: zubrel32.fleet.program
'''

EXAMPLES = r'''
- name: Find the devices of each site
  zubrel32.fleet.devices:
  register: found

- name: Show them
  ansible.builtin.debug:
    msg: "{{ found.devices | map(attribute='address') | list }}"

- name: Probe the plant network only
  zubrel32.fleet.devices:
    interface: eth1
'''

RETURN = r'''
devices:
  description: One entry per address that answered, in the order the answers came.
  returned: always
  type: list
  elements: dict
  contains:
    address:
      description: The address the answer came from.
      type: str
      sample: 198.18.11.11
    interface:
      description: The managed host's interface the answer came in on.
      type: str
      sample: eth1
    mac:
      description: The unit's link-layer address, where the host's neighbour table knows it.
      type: str
      returned: when known
      sample: 02:00:5e:10:00:01
    devices:
      description: How many units answered from that address; more than 1 is an address clash.
      type: int
      sample: 1
count:
  description: How many units answered in all (the sum of C(devices)).
  returned: always
  type: int
  sample: 3
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zubrel32.fleet.plugins.module_utils.flash import (
    EXIT_NO_DEVICE, EXIT_OK, answers, flash_command, reason, run_json)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            interface=dict(type='str'),
            binary=dict(type='str', default='zubrel32-flash'),
        ),
        supports_check_mode=True,
    )
    argv = [flash_command(module), 'list', '--json']
    if module.params['interface']:
        argv += ['--interface', module.params['interface']]
    rc, events, err = run_json(module, argv)
    found = answers(events)
    if rc not in (EXIT_OK, EXIT_NO_DEVICE):
        module.fail_json(msg="zubrel32-flash list failed (exit status %d): %s" % (rc, reason(err)),
                         rc=rc, stderr=err, devices=found)
    module.exit_json(changed=False, devices=found, count=sum(d['devices'] for d in found))


if __name__ == '__main__':
    main()

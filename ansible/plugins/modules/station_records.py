#!/usr/bin/python
# Every station's units in one CSV, with the station's name, and a summary per station.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: station_records
short_description: Write the units of many stations into one CSV and summarize them
version_added: 1.3.0
description:
  - Takes the units each station's API gave (C(GET /api/v1/units?since=TIME), the C(units) of
    its answer), per station, and writes one CSV with a C(station) column before the columns of
    C(zubrel32-flash record --csv). A unit given twice (the same station, port, link-layer
    address and start) is written once.
  - Returns per station how many units ended, how many passed and failed, and the same per image.
  - Runs where the CSV is to be, usually the controller (C(delegate_to=localhost)). In check
    mode nothing is written.
author:
  - Zubrel32 developers (@zubrel32)
options:
  units:
    description: Per station (its name in the CSV), the list of its units.
    type: dict
    required: true
  dest:
    description: The CSV file to write; replaced whole.
    type: path
    required: true
'''

EXAMPLES = r'''
- name: Pull the shift's units
  ansible.builtin.uri:
    url: "{{ zubrel32_station_url }}/api/v1/units?since=2026-12-15T06:00Z"
  register: shift
  check_mode: false

- name: One CSV for every station
  zubrel32.fleet.station_records:
    units: "{{ dict(ansible_play_hosts | zip(ansible_play_hosts | map('extract', hostvars, ['shift', 'json', 'units']))) }}"
    dest: shift.csv
  delegate_to: localhost
  run_once: true
'''

RETURN = r'''
summary:
  description: Per station C(units), C(passed), C(failed) (any outcome but C(passed)) and
    C(by_image), a list of C(image), C(sha256), C(units) and C(passed).
  returned: always
  type: dict
  sample: {line3: {units: 41, passed: 40, failed: 1,
           by_image: [{image: line3-2.4.BIN, sha256: 9f2c..., units: 12, passed: 12}]}}
count:
  description: How many units the CSV holds.
  returned: always
  type: int
'''

import os
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zubrel32.fleet.plugins.module_utils.station import summary, units_csv


def main():
    module = AnsibleModule(
        argument_spec=dict(
            units=dict(type='dict', required=True),
            dest=dict(type='path', required=True),
        ),
        supports_check_mode=True,
    )
    units = {str(name): list(entries or []) for name, entries in module.params['units'].items()}
    text = units_csv(units)
    per_station = summary(units)
    dest = module.params['dest']
    try:
        with open(dest, encoding='utf-8', newline='') as existing:
            changed = existing.read() != text
    except OSError:
        changed = True
    if changed and not module.check_mode:
        try:
            handle, staged = tempfile.mkstemp(prefix='.zubrel32-',
                                              dir=os.path.dirname(os.path.abspath(dest)))
            with os.fdopen(handle, 'w', encoding='utf-8', newline='') as out:
                out.write(text)
        except OSError as error:
            module.fail_json(msg='cannot write %s: %s' % (dest, error))
        module.atomic_move(staged, dest)
    module.exit_json(changed=changed, dest=dest, summary=per_station,
                     count=sum(entry['units'] for entry in per_station.values()))


if __name__ == '__main__':
    main()

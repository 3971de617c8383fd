#!/usr/bin/python
# The documentation of the action zubrel32.fleet.report, which runs on the controller alone.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: report
short_description: Write a rollout's report on the controller
version_added: 1.2.0
description:
  - Writes C(content) as JSON to C(path) on the controller, replacing it whole (a reader never
    sees half a report), and with C(run) the same to C(NAME.RUN.EXT) beside it, so that every
    run's report is kept.
  - Runs on the controller itself, without a module's process; the playbook
    C(zubrel32.fleet.upgrade) writes its report with it at every batch's start and end.
author:
  - Zubrel32 developers (@zubrel32)
options:
  path:
    description: The report's path on the controller.
    type: path
    required: true
  content:
    description: What the report holds.
    type: raw
    required: true
  run:
    description: The run's name in the kept copy's file name, its start time for instance.
    type: str
attributes:
  check_mode:
    support: full
    description: It writes in check mode too (the playbook gives check runs a path of their own).
'''

EXAMPLES = r'''
- name: Write the report
  zubrel32.fleet.report:
    path: /srv/rollouts/report.json
    content: "{{ {'site1': {'failed': false}} }}"
    run: 20261215T230000Z
  delegate_to: localhost
'''

RETURN = r'''
path:
  description: The report's path.
  returned: always
  type: str
'''

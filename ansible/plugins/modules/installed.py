#!/usr/bin/python
# The documentation of the action zubrel32.fleet.installed, which sends no module.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: installed
short_description: Which version of a Debian package the managed host has
version_added: 1.2.0
description:
  - Reads the version of I(package) on the managed host with C(dpkg-query), one shell command
    and no module sent, as the inventory's user (no privilege escalation).
  - A managed host that cannot be reached fails the task (with C(site_unreachable=true)) rather
    than dropping out of the play, so that a rollout counts it as a failed site.
author:
  - Zubrel32 developers (@zubrel32)
options:
  package:
    description: The package's name.
    type: str
    default: zubrel32-flash
attributes:
  check_mode:
    support: full
    description: It changes nothing and runs in check mode too.
'''

EXAMPLES = r'''
- name: Read which zubrel32-flash the site host has
  zubrel32.fleet.installed:
  register: flash_package
'''

RETURN = r'''
installed:
  description: True when the package is installed.
  returned: success
  type: bool
version:
  description: Its version; empty when it is not installed.
  returned: success
  type: str
  sample: 1.2.0
'''

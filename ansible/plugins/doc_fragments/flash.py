# The option every module of this collection shares: which zubrel32-flash it runs.
from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    DOCUMENTATION = r'''
options:
  binary:
    description:
      - The C(zubrel32-flash) program to run, a name on the PATH or a path.
    type: str
    default: zubrel32-flash
'''

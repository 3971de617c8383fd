# zubrel32.fleet.installed: which version of a package the managed host has, read with one shell
# command (no module to send). A host that cannot be reached fails the task, marked
# site_unreachable, instead of dropping out of the play: a rollout counts it as a failed site.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import shlex

from ansible.errors import AnsibleConnectionFailure
from ansible.module_utils.common.text.converters import to_text
from ansible.plugins.action import ActionBase


class ActionModule(ActionBase):

    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(('package',))

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        package = self._task.args.get('package') or 'zubrel32-flash'
        host = (task_vars or {}).get('inventory_hostname', 'the managed host')
        try:
            done = self._low_level_execute_command(
                "dpkg-query --show --showformat='${Version}' %s" % shlex.quote(package),
                sudoable=False)
        except AnsibleConnectionFailure as error:
            return dict(failed=True, site_unreachable=True,
                        msg='%s could not be reached: %s' % (host, to_text(error)))
        rc = done.get('rc', 1)
        result.update(changed=False, failed=False, rc=rc, installed=rc == 0,
                      version=to_text(done.get('stdout', '')).strip() if rc == 0 else '')
        if rc not in (0, 1):
            result.update(failed=True, msg='dpkg-query failed on %s (exit status %d): %s'
                          % (host, rc, to_text(done.get('stderr', '')).strip()))
        return result

# The controller's side of zubrel32.fleet.program: with `src`, the image is a file on the
# controller. Its SHA-256 is read here, the file goes to the task's temporary folder on the
# managed host, the module checks the copy against that digest before the probe, and the folder
# is removed whatever the outcome: one transfer and one module run, the fewest round trips a
# site can cost.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import hashlib
import os

from ansible.errors import AnsibleConnectionFailure, AnsibleError
from ansible.module_utils.common.text.converters import to_bytes, to_text
from ansible.plugins.action import ActionBase

MODULE = 'zubrel32.fleet.program'


class ActionModule(ActionBase):

    # A temporary folder on the managed host only with src; run() sets it then.
    TRANSFERS_FILES = False

    def find_source(self, src):
        """A relative path is the operator's: from the folder ansible-playbook runs in, as a
        shell would read it; failing that, where copy looks (role files, playbook folder)."""
        path = os.path.expanduser(src)
        if os.path.isabs(path) or os.path.isfile(path):
            path = os.path.abspath(path)
        else:
            path = self._find_needle('files', src)
        if not os.path.isfile(path):
            raise AnsibleError('the image %s is not a file on the controller' % path)
        return path

    def run(self, tmp=None, task_vars=None):
        # A site host that cannot be reached, before or during the work, is a failed task here,
        # not one that Ansible drops from the play: a rollout's failure count then includes it.
        try:
            return self.program(tmp, task_vars)
        except AnsibleConnectionFailure as error:
            host = (task_vars or {}).get('inventory_hostname', 'the managed host')
            return dict(failed=True, site_unreachable=True,
                        msg='%s could not be reached: %s' % (host, to_text(error)))

    def program(self, tmp, task_vars):
        args = self._task.args.copy()
        if 'src' not in args:
            result = super(ActionModule, self).run(tmp, task_vars)
            result.update(self._execute_module(module_name=MODULE, module_args=args,
                                               task_vars=task_vars))
            return result
        src = args.pop('src')
        if not src:
            return dict(failed=True, msg='no firmware image named: set src (zubrel32_image in the '
                                         'role and the playbook) to the image file on the '
                                         'controller')
        if args.get('image'):
            return dict(failed=True, msg='set image (a path on the managed host) or src (a path '
                                         'on the controller), not both')
        try:
            source = self.find_source(src)
        except AnsibleError as error:
            return dict(failed=True, msg=to_text(error))
        digest = hashlib.sha256()
        with open(to_bytes(source, errors='surrogate_or_strict'), 'rb') as image:
            for chunk in iter(lambda: image.read(1 << 16), b''):
                digest.update(chunk)
        expected = args.get('sha256')
        if expected and expected.lower() != digest.hexdigest():
            return dict(failed=True, msg='%s has SHA-256 %s on the controller, not %s; nothing '
                                         'sent' % (source, digest.hexdigest(), expected.lower()))
        self.TRANSFERS_FILES = True
        result = super(ActionModule, self).run(tmp, task_vars)
        try:
            # Under its own name, which the record and --diff then show.
            remote = self._connection._shell.join_path(self._connection._shell.tmpdir,
                                                       os.path.basename(source))
            self._transfer_file(source, remote)
            self._fixup_perms2((self._connection._shell.tmpdir, remote))
            args.update(image=remote, sha256=digest.hexdigest())
            result.update(self._execute_module(module_name=MODULE, module_args=args,
                                               task_vars=task_vars))
        finally:
            try:
                self._remove_tmp_path(self._connection._shell.tmpdir)
            except AnsibleConnectionFailure:
                # Cut off: the folder stays on the site host; what the work did is told above.
                if 'failed' not in result and 'rc' not in result:
                    raise
        return result

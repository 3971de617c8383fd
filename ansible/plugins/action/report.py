# zubrel32.fleet.report: writes the rollout's report on the controller itself, without a module
# run (which costs a second or more per write): the latest as PATH, each run's as
# NAME.RUN.EXT beside it.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import tempfile

from ansible.module_utils.common.text.converters import to_text
from ansible.plugins.action import ActionBase


def write(path, text):
    folder = os.path.dirname(os.path.abspath(path))
    handle, scratch = tempfile.mkstemp(dir=folder, prefix='.report.')
    with os.fdopen(handle, 'w') as out:
        out.write(text)
    os.chmod(scratch, 0o644)
    os.replace(scratch, path)


class ActionModule(ActionBase):

    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(('path', 'content', 'run'))

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        path = self._task.args.get('path')
        run = self._task.args.get('run') or ''
        if not path:
            return dict(failed=True, msg='path is required')
        text = json.dumps(self._task.args.get('content'), indent=4, sort_keys=False) + '\n'
        try:
            write(path, text)
            if run:
                name, extension = os.path.splitext(path)
                write('%s.%s%s' % (name, run.replace(':', ''), extension or '.json'), text)
        except (IOError, OSError) as error:
            return dict(failed=True, msg='the report %s cannot be written: %s'
                                         % (path, to_text(error)))
        result.update(changed=False, path=path)
        return result

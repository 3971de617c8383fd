"""How the collection's program module resumes a rollout (plugins/modules/program.py): which
targets it still programs once the devices done with the image are taken out. Plain Python, no
Ansible run and no network: the targets are numeric addresses, resolved without a look-up."""

import importlib.util
import os
import sys
import types
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PLUGINS = os.path.join(SOURCE, 'ansible', 'plugins')


def load(name, path):
    located = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(located)
    sys.modules[name] = module
    located.loader.exec_module(module)
    return module


def stand_in(name, **attributes):
    module = types.ModuleType(name)
    module.__dict__.update(attributes)
    sys.modules[name] = module


# The module imports Ansible's helpers and the collection's own code by their installed names;
# the resume needs neither Ansible's, and the collection's is the real file.
stand_in('ansible')
stand_in('ansible.module_utils')
stand_in('ansible.module_utils.basic', AnsibleModule=object)
stand_in('ansible.module_utils.common')
stand_in('ansible.module_utils.common.text')
stand_in('ansible.module_utils.common.text.converters', to_native=str)
for package in ('ansible_collections', 'ansible_collections.zubrel32',
                'ansible_collections.zubrel32.fleet', 'ansible_collections.zubrel32.fleet.plugins',
                'ansible_collections.zubrel32.fleet.plugins.module_utils'):
    stand_in(package)
load('ansible_collections.zubrel32.fleet.plugins.module_utils.flash',
     os.path.join(PLUGINS, 'module_utils', 'flash.py'))
program = load('program', os.path.join(PLUGINS, 'modules', 'program.py'))


class ResumeTest(unittest.TestCase):

    def test_a_target_done_is_taken_out_however_it_was_typed(self):
        # The record names each device by the address the program resolved it to.
        cases = [
            ('typed short', ['127.1'], {'127.0.0.1'}, []),
            ('typed short beside one not done', ['127.1', '198.18.11.12'], {'127.0.0.1'},
             ['198.18.11.12']),
            ('typed as resolved', ['127.0.0.1'], {'127.0.0.1'}, []),
            ('none done', ['127.1', '198.18.11.12'], {'198.18.11.13'}, None),
        ]
        for name, targets, done, left in cases:
            with self.subTest(name):
                params = dict(targets=targets, interface=None, all=False)
                self.assertEqual(program.skip_done(None, params, 'zubrel32-flash', {}, done), left)


if __name__ == '__main__':
    unittest.main(verbosity=2)

# Runs zubrel32-flash on the managed host and reads its JSON Lines: the modules of this
# collection never speak to a device themselves.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json

# zubrel32-flash's exit statuses.
EXIT_OK = 0
EXIT_SOME_FAILED = 1
EXIT_USAGE = 2
EXIT_BAD_IMAGE = 3
EXIT_NO_DEVICE = 4
EXIT_SEVERAL = 5
EXIT_OUTPUT = 6


def flash_command(module):
    """The program's path, or a failure that says how to get it."""
    binary = module.params['binary']
    path = module.get_bin_path(binary) if '/' not in binary else binary
    if not path:
        module.fail_json(msg="%s was not found on the PATH of %s: install the zubrel32-flash "
                             "package there, or set the option binary" % (binary, 'this host'))
    return path


def run_json(module, argv, environ_update=None):
    """Runs argv; returns (rc, events, stderr) with events the parsed JSON objects in order."""
    rc, out, err = module.run_command(argv, environ_update=environ_update or {})
    events = []
    for line in out.splitlines():
        line = line.strip()
        if not line:
            continue
        try:
            event = json.loads(line)
        except ValueError:
            module.fail_json(msg="%s printed a line that is not JSON: %r" % (argv[0], line),
                             rc=rc, stderr=err)
        if isinstance(event, dict) and 'event' in event:
            events.append(event)
    return rc, events, err


def answers(events):
    """One entry per answering address: address, interface and how many units answered from it."""
    found = []
    for event in events:
        if event['event'] != 'answer':
            continue
        found.append({
            'address': event.get('address'),
            'interface': event.get('interface'),
            # Older builds print no count: one unit per address.
            'devices': int(event.get('devices', 1)),
        })
    return found


def reason(text):
    """What the program said on standard error, on one line, without its pointer to --help."""
    lines = [line.strip() for line in (text or '').splitlines()
             if line.strip() and not line.startswith('Run with --help')]
    return '; '.join(lines)[:500]

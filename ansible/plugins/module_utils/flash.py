# Runs zubrel32-flash on the managed host and reads its JSON Lines: the modules of this
# collection never speak to a device themselves.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os

# zubrel32-flash's exit statuses.
EXIT_OK = 0
EXIT_SOME_FAILED = 1
EXIT_USAGE = 2
EXIT_BAD_IMAGE = 3
EXIT_NO_DEVICE = 4
EXIT_SEVERAL = 5
EXIT_OUTPUT = 6
EXIT_BUSY = 7
EXIT_HUNG_UP = 129
EXIT_INTERRUPTED = 130
EXIT_TERMINATED = 143

INTERRUPTED_TEXT = 'The session started but no result came: the device may be half-programmed'

# How many runs a site's record keeps, the latest last.
RECORD_RUNS = 20


def flash_command(module, required=True):
    """The program's path; None or a failure that says how to get it when it is not there."""
    binary = module.params['binary']
    if '/' in binary:
        path = binary if os.access(binary, os.X_OK) else None
    else:
        path = module.get_bin_path(binary)
    if not path and required:
        module.fail_json(msg="%s was not found on this host (a name is looked up on the PATH): "
                             "install the zubrel32-flash package there, or set the option binary"
                         % binary)
    return path


def parse_lines(text):
    """The events of a JSON Lines text in order; a line cut short (a program killed while it
    wrote) or not JSON is left out, as is any object without an event name."""
    events = []
    for line in (text or '').splitlines():
        line = line.strip()
        if not line:
            continue
        try:
            event = json.loads(line)
        except ValueError:
            continue
        if isinstance(event, dict) and 'event' in event:
            events.append(event)
    return events


def run_json(module, argv, environ_update=None):
    """Runs argv; returns (rc, events, stderr) with events the parsed JSON objects in order."""
    rc, out, err = module.run_command(argv, environ_update=environ_update or {})
    return rc, parse_lines(out), err


def answers(events):
    """One entry per answering address: address, interface and how many units answered from it."""
    found = []
    for event in events:
        if event['event'] != 'answer':
            continue
        entry = {
            'address': event.get('address'),
            'interface': event.get('interface'),
            # Older builds print no count: one unit per address.
            'devices': int(event.get('devices', 1)),
        }
        if event.get('mac'):
            entry['mac'] = event['mac']
        found.append(entry)
    return found


def _unit(event):
    # Two units at one address behind different ports are two devices; builds that do not name
    # the port key by address alone.
    return (event.get('address'), event.get('interface'))


def _matches(unit, key):
    return unit[0] == key[0] and (unit[1] is None or key[1] is None or unit[1] == key[1])


def _entry(event, outcome=None, text=None):
    device = dict(address=event.get('address'),
                  outcome=outcome or event.get('outcome'),
                  text=event.get('text', '') if text is None else text,
                  seconds=event.get('seconds', 0.0))
    for key in ('interface', 'mac', 'reason'):
        if event.get(key):
            device[key] = event[key]
    return device


def devices_of(events):
    """What a run's events say of each device, in the order their results came:
    (devices, accepted) with accepted True when some device accepted at least one block.
    A session that started and has no result (the program died or was killed) is a device
    with the outcome interrupted; a dry run's devices have the outcome would-program. A device
    that took blocks and did not succeed is partly_written, with the bytes it took. Each
    device's sha256 is the image its session sent."""
    devices = []
    started = []
    results = []
    taken = {}
    sha256 = {}
    accepted = False
    for event in events:
        kind = event['event']
        if kind == 'start':
            started.append(_unit(event))
            sha256[_unit(event)] = event.get('sha256', '')
        elif kind == 'progress':
            accepted = accepted or int(event.get('accepted', 0)) > 0
            taken[_unit(event)] = (int(event.get('accepted', 0)), int(event.get('total', 0)))
        elif kind == 'result':
            results.append(_unit(event))
            devices.append(_entry(event))
            accepted = accepted or event.get('outcome') == 'succeeded'
        elif kind == 'would-program':
            devices.append(_entry(event, 'would-program', 'Would be programmed'))
    for unit in started:
        match = [key for key in results if _matches(unit, key)]
        if match:
            results.remove(match[0])
        else:
            devices.append(_entry({'address': unit[0], 'interface': unit[1]}, 'interrupted',
                                  INTERRUPTED_TEXT))
    for device in devices:
        unit = (device['address'], device.get('interface'))
        for key in sha256:
            if _matches(unit, key) and sha256[key]:
                device['sha256'] = sha256[key]
        took = [taken[key] for key in taken if _matches(unit, key)]
        if took and took[0][0] > 0 and device['outcome'] != 'succeeded':
            device['partly_written'] = True
            device['accepted'], device['total'] = took[0]
    return devices, accepted


def split_runs(events):
    """A record's runs, oldest first: each begins with the image event its program writes
    first (lines before any, of builds that wrote none, are one run)."""
    runs = []
    for event in events:
        if event['event'] == 'image' or not runs:
            runs.append([])
        runs[-1].append(event)
    return runs


def record_summary(events):
    """A kept record of an earlier run, as the report shows it: when it began and each device."""
    devices, accepted = devices_of(events)
    image = [e for e in events if e['event'] == 'image']
    return dict(time=events[0].get('time', '') if events else '', devices=devices,
                image=image[0].get('path', '') if image else '',
                sha256=image[0].get('sha256', '') if image else '',
                programmed=[d['address'] for d in devices if d['outcome'] == 'succeeded'],
                not_programmed=[d['address'] for d in devices if d['outcome'] != 'succeeded'],
                accepted=accepted)


def done_with(runs, sha256):
    """The addresses whose latest result in `runs` is succeeded with the image `sha256`."""
    latest = {}
    for run in runs:
        for device in devices_of(run)[0]:
            if device['outcome'] in ('would-program', 'no-result'):
                continue
            latest[device['address']] = (device['outcome'] == 'succeeded'
                                         and device.get('sha256') == sha256)
    return [address for address, done in latest.items() if done]


def reason(text):
    """What the program said on standard error, on one line, without its pointer to --help."""
    lines = [line.strip() for line in (text or '').splitlines()
             if line.strip() and not line.startswith('Run with --help')]
    return '; '.join(lines)[:500]

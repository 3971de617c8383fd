#!/usr/bin/python
# A running station (zubrel32-flash station) brought to a state through its API: drained,
# running, or reloaded onto an image; the waits are this module's, bounded.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: station_control
short_description: Drain, resume or reload a running zubrel32-flash station through its API
version_added: 1.3.0
description:
  - Speaks to the API of a station started with C(--listen) and C(--control-token-file)
    (C(zubrel32-flash station), by hand or as the service C(zubrel32-station@NAME)), from the
    managed host, and waits until the station reports the state asked for.
  - C(drained) pauses the station between units (C(POST /api/v1/drain)) and waits until the units
    on its fixtures have finished; C(running) takes units again (C(POST /api/v1/resume));
    C(reloaded) has the station re-read its config file (C(POST /api/v1/reload)) and waits until
    its status reports the image C(sha256); C(status) only reads the status.
  - Changes nothing where the station is in that state already. In check mode it reads the
    status and says whether it would change the station, sending nothing else.
author:
  - Zubrel32 developers (@zubrel32)
options:
  url:
    description: The station's API as the managed host reaches it.
    type: str
    required: true
  token:
    description:
      - The station's control token (the first line of its C(control-token-file)); keep it in
        Ansible Vault. Never shown in Ansible's output. Not needed for C(status).
    type: str
  state:
    description: The state to bring the station to.
    type: str
    choices: [status, drained, running, reloaded]
    default: status
  sha256:
    description:
      - With C(reloaded), the image's SHA-256 the station must report running. A station that
        runs this image already, from this very config file (C(config)), is not reloaded.
    type: str
  config:
    description:
      - With C(reloaded), the station's config file on the managed host; a station whose status
        reports another C(config_sha256) is reloaded even when it runs C(sha256) already.
    type: path
  timeout:
    description:
      - Seconds to wait for the station to reach the state; a station that does not fails the
        task, saying what it still does (the ports still flashing, the image it runs).
    type: float
    default: 120
notes:
  - The station's C(GET) requests need no token; its C(POST)s answer 401 to a wrong one and 403
    when it was started without control.
seealso:
  - module: zubrel32.fleet.station_config
  - module: zubrel32.fleet.station_records
'''

EXAMPLES = r'''
- name: Let the units on the fixtures finish, start none
  zubrel32.fleet.station_control:
    url: http://127.0.0.1:8032
    token: "{{ zubrel32_station_token }}"
    state: drained
    timeout: 300

- name: Take the new config
  zubrel32.fleet.station_control:
    url: http://127.0.0.1:8032
    token: "{{ zubrel32_station_token }}"
    state: reloaded
    sha256: "{{ image_sha256 }}"
    config: /etc/zubrel32/station/line3.conf
'''

RETURN = r'''
status:
  description: The station's status (C(GET /api/v1/status)) once it reached the state, or when
    the task failed.
  returned: always
  type: dict
state:
  description: The station's C(state) then (C(running), C(draining), C(drained), C(stopping)).
  returned: always
  type: str
  sample: drained
image:
  description: The image the station runs then (C(name), C(sha256)).
  returned: always
  type: dict
reload:
  description: The station's answer to the reload.
  returned: when the station was reloaded
  type: dict
'''

import hashlib
import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zubrel32.fleet.plugins.module_utils.station import (
    StationClient, StationError, busy_ports, needs_reload, running_sha256, wait_for)


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, 'rb') as data:
        for block in iter(lambda: data.read(1 << 16), b''):
            digest.update(block)
    return digest.hexdigest()


def main():
    module = AnsibleModule(
        argument_spec=dict(
            url=dict(type='str', required=True),
            token=dict(type='str', no_log=True),
            state=dict(type='str', default='status',
                       choices=['status', 'drained', 'running', 'reloaded']),
            sha256=dict(type='str'),
            config=dict(type='path'),
            timeout=dict(type='float', default=120),
        ),
        required_if=[('state', 'drained', ['token']), ('state', 'running', ['token']),
                     ('state', 'reloaded', ['token', 'sha256'])],
        supports_check_mode=True,
    )
    params = module.params
    client = StationClient(params['url'], params['token'])
    state = params['state']
    sha256 = (params['sha256'] or '').lower()
    result = dict(changed=False)

    def finish(status, failure=None, **more):
        result.update(more, status=status, state=status.get('state', ''),
                      image=status.get('image', {}))
        if failure:
            module.fail_json(msg=failure, **result)
        module.exit_json(**result)

    try:
        status = client.status()
        config_sha256 = ''
        if state == 'reloaded' and params['config']:
            if not os.path.isfile(params['config']):
                finish(status, 'the config file %s is not there' % params['config'])
            config_sha256 = file_sha256(params['config'])

        if state == 'status':
            finish(status)
        if state == 'drained':
            if status.get('state') == 'drained':
                finish(status)
            result['changed'] = True
            if module.check_mode:
                finish(status)
            if status.get('state') != 'draining':
                client.drain()
            status, drained = wait_for(client.status, lambda s: s.get('state') == 'drained',
                                       params['timeout'])
            if not drained:
                finish(status, 'the station did not drain within %g s: %s still flashing'
                       % (params['timeout'], ', '.join(busy_ports(status)) or 'a unit'))
            finish(status)
        if state == 'running':
            if status.get('state') == 'running':
                finish(status)
            result['changed'] = True
            if module.check_mode:
                finish(status)
            client.resume()
            status, running = wait_for(client.status, lambda s: s.get('state') == 'running',
                                       params['timeout'])
            if not running:
                finish(status, 'the station did not resume within %g s: its state is %s'
                       % (params['timeout'], status.get('state')))
            finish(status)
        # reloaded
        if not needs_reload(status, sha256, config_sha256):
            finish(status)
        result['changed'] = True
        if module.check_mode:
            finish(status)
        answer = client.reload()
        status, switched = wait_for(client.status,
                                    lambda s: not needs_reload(s, sha256, config_sha256),
                                    params['timeout'])
        if not switched:
            finish(status, 'the station reloaded but does not report the image %s within %g s: '
                   'it runs %s' % (sha256, params['timeout'], running_sha256(status) or 'none'),
                   reload=answer)
        finish(status, reload=answer)
    except StationError as error:
        module.fail_json(msg=str(error), **result)


if __name__ == '__main__':
    main()

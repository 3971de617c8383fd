#!/usr/bin/python
# The image a station's config file names, and the SHA-256 the line is pinned to, set in place;
# every other line of the file is kept as it was.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: station_config
short_description: Set the image of a zubrel32-flash station's config file
version_added: 1.3.0
description:
  - Sets C(image) and C(image-sha256) in the config file of a station (C(zubrel32-flash station
    --config PATH); INI or TOML, names without dashes), rewriting the lines that name them and
    keeping every other line, comment and setting. The file is replaced whole (written beside
    it, then renamed), keeping its owner and mode, so a station that reads it meanwhile reads
    the old or the new file, never a mix.
  - The running station does not see the change until it reloads
    (M(zubrel32.fleet.station_control) with C(state=reloaded)) or restarts.
  - Supports check mode and C(--diff).
author:
  - Zubrel32 developers (@zubrel32)
options:
  path:
    description: The station's config file on the managed host.
    type: path
    required: true
  image:
    description: The image file the station flashes, a path on the managed host.
    type: path
    required: true
  image_sha256:
    description:
      - The SHA-256 the line is pinned to (C(image-sha256)); the station refuses an image with
        another. Empty removes the pin.
    type: str
    required: true
'''

EXAMPLES = r'''
- name: Point line 3 at the new image
  zubrel32.fleet.station_config:
    path: /etc/zubrel32/station/line3.conf
    image: /srv/firmware/line3-2.5.BIN
    image_sha256: "{{ image_sha256 }}"
  register: config
'''

RETURN = r'''
previous:
  description: The file's C(image) and C(image_sha256) before the change (empty when unset);
    writing them back puts the station's old image back.
  returned: always
  type: dict
  sample: {image: /srv/firmware/line3-2.4.BIN, image_sha256: 9f2c...}
'''

import os
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zubrel32.fleet.plugins.module_utils.station import (
    config_values, with_settings)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            path=dict(type='path', required=True),
            image=dict(type='path', required=True),
            image_sha256=dict(type='str', required=True),
        ),
        supports_check_mode=True,
    )
    path = module.params['path']
    try:
        with open(path, encoding='utf-8') as config:
            before = config.read()
    except (OSError, UnicodeDecodeError) as error:
        module.fail_json(msg='cannot read the station config %s: %s' % (path, error))
    values = config_values(before)
    previous = dict(image=values.get('image', ''), image_sha256=values.get('image-sha256', ''))
    pin = module.params['image_sha256'].strip().lower()
    after = with_settings(before, {'image': module.params['image'],
                                   'image-sha256': pin or None})
    changed = after != before
    result = dict(changed=changed, previous=previous, path=path)
    if module._diff:
        result['diff'] = dict(before=before, after=after, before_header=path, after_header=path)
    if changed and not module.check_mode:
        folder = os.path.dirname(os.path.abspath(path))
        try:
            handle, staged = tempfile.mkstemp(prefix='.zubrel32-', dir=folder)
            with os.fdopen(handle, 'w', encoding='utf-8') as out:
                out.write(after)
        except OSError as error:
            module.fail_json(msg='cannot write beside %s: %s' % (path, error), **result)
        module.atomic_move(staged, path)
    module.exit_json(**result)


if __name__ == '__main__':
    main()

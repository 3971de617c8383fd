# The controller's look at a firmware image before the first site is touched: what
# zubrel32-flash inspect would say of it, without the program.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import hashlib

from ansible.errors import AnsibleFilterError

SIGNATURE = b'MURDAX'
# The buffer of 131,072 bytes and the 16 bytes the last block reaches past it.
MOST_BYTES_SENT = 131072 + 16


def image_facts(path):
    """sha256, bytes, unsent (padding at the end no block reaches) and problem: empty when
    zubrel32-flash would program the image, else why it would refuse it."""
    digest = hashlib.sha256()
    size = 0
    start = b''
    padding = None
    padded = True
    try:
        with open(path, 'rb') as image:
            for chunk in iter(lambda: image.read(1 << 16), b''):
                digest.update(chunk)
                if len(start) < len(SIGNATURE):
                    start += chunk[:len(SIGNATURE)]
                past = chunk[max(0, MOST_BYTES_SENT - size):]
                if past and padded:
                    if padding is None:
                        padding = past[:1]
                    padded = padding in (b'\x00', b'\xff') and past == padding * len(past)
                size += len(chunk)
    except (IOError, OSError) as error:
        raise AnsibleFilterError('the image %s cannot be read: %s' % (path, error))
    unsent = max(0, size - MOST_BYTES_SENT)
    problem = ''
    if not start.startswith(SIGNATURE):
        problem = '%s does not start with the signature MURDAX' % path
    elif size <= 16:
        problem = '%s has no firmware after its 16-byte header' % path
    elif not padded:
        problem = ('%s has %d bytes and a device takes at most %d of them; the last %d are not '
                   'padding (one byte, 0x00 or 0xFF, to the end)'
                   % (path, size, MOST_BYTES_SENT, unsent))
    return dict(sha256=digest.hexdigest(), bytes=size, unsent=unsent, problem=problem)


class FilterModule(object):

    def filters(self):
        return {'image_facts': image_facts}

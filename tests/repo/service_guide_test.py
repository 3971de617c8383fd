"""The service guide's drop-in for the control token replaces the unit's ExecStart= line: it must
give every argument of the unit's own line (--wait-for-ports among them), in its order, and add
the token's option, so that following the guide changes nothing else of how the station runs."""

import os
import re
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
UNIT = os.path.join(SOURCE, 'packaging', 'systemd', 'zubrel32-station@.service')
GUIDE = os.path.join(SOURCE, 'docs', 'station-service.md')


def exec_starts(text):
    """The arguments of each ExecStart= line that is not empty, in the text's order."""
    return [line.split('=', 1)[1].split()
            for line in (raw.strip() for raw in text.splitlines())
            if re.match(r'ExecStart=\S', line)]


def missing_from(replacement, original):
    """The arguments of `original` that `replacement` drops or moves, in order."""
    rest = iter(replacement)
    return [word for word in original if word not in rest]


class ServiceGuideTest(unittest.TestCase):
    def test_the_token_drop_in_keeps_the_units_own_line(self):
        with open(UNIT, encoding='utf-8') as unit, open(GUIDE, encoding='utf-8') as guide:
            [own] = exec_starts(unit.read())
            drop_ins = exec_starts(guide.read())
        self.assertIn('--wait-for-ports', own)
        self.assertTrue(drop_ins, 'the guide shows no ExecStart= line')
        for line in drop_ins:
            self.assertEqual(missing_from(line, own), [], ' '.join(line))
            self.assertIn('--control-token-file', line)

    def test_a_line_that_drops_an_argument_is_found(self):
        own = ['zubrel32-flash', 'station', '--config', 'c', '--wait-for-ports']
        self.assertEqual(missing_from(own[:4] + ['--control-token-file', 't'], own),
                         ['--wait-for-ports'])
        self.assertEqual(missing_from(own + ['--control-token-file', 't'], own), [])


if __name__ == '__main__':
    unittest.main()

"""How the collection reads zubrel32-flash's JSON Lines (plugins/module_utils/flash.py): which
devices a run named, which session started and never ended, and whether any device took a block.
Plain Python, no Ansible run: the cases the sites test cannot stage cheaply."""

import importlib.util
import json
import os
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SPEC = importlib.util.spec_from_file_location(
    'flash', os.path.join(SOURCE, 'ansible', 'plugins', 'module_utils', 'flash.py'))
flash = importlib.util.module_from_spec(SPEC)
SPEC.loader.exec_module(flash)

A, B = '198.18.11.11', '198.18.11.12'


def line(event, **fields):
    return json.dumps(dict(event=event, time='2026-12-15T18:00:00.000Z', **fields))


def start(address, **fields):
    return line('start', address=address, sha256='ab' * 32, **fields)


def result(address, outcome, **fields):
    return line('result', address=address, outcome=outcome, text='', seconds=0.5, **fields)


def progress(address, accepted):
    return line('progress', address=address, accepted=accepted, total=6144)


class RecordParsingTest(unittest.TestCase):

    def test_each_run_names_every_device_and_whether_a_block_was_taken(self):
        cases = [
            ('a device that succeeded',
             [start(A), progress(A, 256), result(A, 'succeeded')],
             [(A, 'succeeded')], True),
            ('a refused login takes no block',
             [start(A), result(A, 'login-error')],
             [(A, 'login-error')], False),
            ('a block taken before a refusal',
             [start(A), progress(A, 256), result(A, 'incorrect-rom')],
             [(A, 'incorrect-rom')], True),
            ('a session whose result never came',
             [start(A), start(B), progress(B, 512), result(A, 'succeeded')],
             [(A, 'succeeded'), (B, 'interrupted')], True),
            ('a target that did not answer',
             [result(B, 'no-device')],
             [(B, 'no-device')], False),
            ('two units at one address behind two ports, the first cut off',
             [start(A, interface='eth1'), start(A, interface='eth2'),
              result(A, 'succeeded', interface='eth2', mac='02:00:00:00:00:02')],
             [(A, 'succeeded', 'eth2'), (A, 'interrupted', 'eth1')], True),
            ('a dry run',
             [line('answer', address=A, devices=1),
              line('would-program', address=A, interface='eth1'),
              result(B, 'multiple-devices')],
             [(A, 'would-program'), (B, 'multiple-devices')], False),
        ]
        for name, lines, expected, accepted in cases:
            with self.subTest(name):
                devices, took = flash.devices_of(flash.parse_lines('\n'.join(lines) + '\n'))
                named = [(d['address'], d['outcome'], d.get('interface')) for d in devices]
                self.assertEqual([n[:len(e)] for n, e in zip(named, expected)], expected)
                self.assertEqual(len(named), len(expected))
                self.assertEqual(took, accepted)

    def test_the_port_and_unit_are_kept_and_unknown_keys_ignored(self):
        devices, _ = flash.devices_of(flash.parse_lines(
            result(A, 'succeeded', interface='eth1', mac='02:00:00:00:00:01', later='x') + '\n'))
        self.assertEqual(devices[0]['interface'], 'eth1')
        self.assertEqual(devices[0]['mac'], '02:00:00:00:00:01')
        self.assertNotIn('later', devices[0])

    def test_a_record_cut_in_the_middle_of_a_line_reads_up_to_it(self):
        # The program was killed while it wrote its last line.
        text = start(A) + '\n' + progress(A, 256) + '\n' + result(A, 'succeeded')[:25]
        summary = flash.record_summary(flash.parse_lines(text))
        self.assertEqual(summary['not_programmed'], [A])
        self.assertEqual(summary['devices'][0]['outcome'], 'interrupted')
        self.assertTrue(summary['accepted'])
        self.assertEqual(summary['time'], '2026-12-15T18:00:00.000Z')

    def test_devices_done_with_an_image_are_those_whose_latest_result_succeeded_with_it(self):
        # Runs one after the other in a record: image event first, then the sessions.
        other = 'cd' * 32

        def run(sha, *outcomes):
            lines = [line('image', path='x.BIN', sha256=sha)]
            for address, outcome in outcomes:
                lines += [line('start', address=address, sha256=sha), result(address, outcome)]
            return lines

        cases = [
            ('succeeded with this image', [run('ab' * 32, (A, 'succeeded'))], [A]),
            ('succeeded with another image', [run(other, (A, 'succeeded'))], []),
            ('succeeded, then failed with this image',
             [run('ab' * 32, (A, 'succeeded')), run('ab' * 32, (A, 'flash-failed'))], []),
            ('failed, then succeeded', [run('ab' * 32, (A, 'flash-failed'), (B, 'succeeded')),
                                        run('ab' * 32, (A, 'succeeded'))], [A, B]),
            ('a later run with another image', [run('ab' * 32, (A, 'succeeded')),
                                                run(other, (A, 'succeeded'))], []),
        ]
        for name, runs, done in cases:
            with self.subTest(name):
                text = '\n'.join(sum(runs, [])) + '\n'
                found = flash.split_runs(flash.parse_lines(text))
                self.assertEqual(len(found), len(runs))
                self.assertEqual(sorted(flash.done_with(found, 'ab' * 32)), done)

    def test_a_device_that_took_blocks_and_failed_is_partly_written(self):
        devices, _ = flash.devices_of(flash.parse_lines('\n'.join(
            [start(A), progress(A, 768), result(A, 'incorrect-rom'),
             start(B), progress(B, 6144), result(B, 'succeeded'),
             start(C := '198.18.11.13'), result(C, 'login-error')]) + '\n'))
        partly = dict((d['address'], (d.get('partly_written'), d.get('accepted')))
                      for d in devices)
        self.assertEqual(partly, {A: (True, 768), B: (None, None), C: (None, None)})


if __name__ == '__main__':
    unittest.main(verbosity=2)

"""The three changelogs in step: CHANGELOG.md's versions, the Debian packages' changelog
(packaging/changelog) and the Ansible collection's (ansible/changelogs/changelog.yaml) name the
same versions on the same dates, newest first, and the newest is the version the build and the
collection carry (project() in CMakeLists.txt, galaxy.yml). Only an Unreleased section, first,
has no entry in the others."""

import datetime
import os
import re
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def read(*path):
    with open(os.path.join(SOURCE, *path), encoding='utf-8') as file:
        return file.read()


def markdown_versions(text):
    """(version, date) of each '## VERSION (DATE)' heading; 'Unreleased' only as the first."""
    headings = re.findall(r'^## (.+)$', text, re.MULTILINE)
    if headings and headings[0] == 'Unreleased':
        headings = headings[1:]
    versions = []
    for heading in headings:
        found = re.fullmatch(r'(\d+\.\d+\.\d+) \((\d{4}-\d{2}-\d{2})\)', heading)
        if not found:
            raise AssertionError('CHANGELOG.md: a heading that is not "VERSION (YYYY-MM-DD)" '
                                 'or a first "Unreleased": ' + heading)
        versions.append((found.group(1), found.group(2)))
    return versions


def debian_versions(text):
    """(version, date) of each entry: its first line's version, its trailer line's date."""
    versions = re.findall(r'^zubrel32 \(([^)]+)\) ', text, re.MULTILINE)
    dates = [datetime.datetime.strptime(date, '%a, %d %b %Y %H:%M:%S %z').date().isoformat()
             for date in re.findall(r'^ -- .*?>  (.+)$', text, re.MULTILINE)]
    return list(zip(versions, dates)) if len(versions) == len(dates) else versions


def collection_versions(text):
    """(version, release_date) of each release, in the file's order, newest first."""
    releases = re.findall(r"^  (\d+\.\d+\.\d+):\n(?:    .*\n|\n)*?    release_date: '([^']+)'",
                          text, re.MULTILINE)
    return sorted(releases, key=lambda release: [int(part) for part in
                                                 release[0].split('.')], reverse=True)


class ChangelogsTest(unittest.TestCase):
    def test_the_three_changelogs_name_the_same_versions_on_the_same_dates(self):
        ours = markdown_versions(read('CHANGELOG.md'))
        self.assertTrue(ours, 'CHANGELOG.md names no version')
        self.assertEqual(debian_versions(read('packaging', 'changelog')), ours)
        self.assertEqual(collection_versions(read('ansible', 'changelogs', 'changelog.yaml')),
                         ours)

    def test_the_newest_version_is_the_one_the_build_and_the_collection_carry(self):
        newest = markdown_versions(read('CHANGELOG.md'))[0][0]
        project = re.search(r'^project\(Zubrel32 VERSION (\S+)', read('CMakeLists.txt'),
                            re.MULTILINE)
        self.assertEqual(project.group(1), newest)
        galaxy = re.search(r'^version: (\S+)$', read('ansible', 'galaxy.yml'), re.MULTILINE)
        self.assertEqual(galaxy.group(1), newest)


if __name__ == '__main__':
    unittest.main(verbosity=2)

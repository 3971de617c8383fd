"""The Markdown documents as GitHub shows them: every relative link and image points at a file
that is there, every anchor (#...) at a heading of its file, by GitHub's rule for heading ids,
and every table renders as one table: no row set apart from its table by other text, and every
row with its header's cells (an unescaped | inside a cell splits it)."""

import os
import re
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SKIPPED_FOLDERS = {'.git', 'dist', 'node_modules'}

LINK = re.compile(r'!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+"[^"]*")?\s*\)')
CODE_SPAN = re.compile(r'(`+)(.+?)\1')
DELIMITER_ROW = re.compile(r'^\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$')


def markdown_files():
    for folder, folders, files in os.walk(SOURCE):
        folders[:] = [f for f in folders
                      if f not in SKIPPED_FOLDERS and not f.startswith('build')]
        for name in files:
            if name.endswith('.md'):
                yield os.path.join(folder, name)


def prose_lines(text):
    """(line number, line) of what is not code: fenced blocks and indented blocks left out."""
    fence = None
    previous_blank = True
    in_indented = False
    for number, line in enumerate(text.splitlines(), 1):
        stripped = line.strip()
        if fence:
            if stripped.startswith(fence):
                fence = None
            continue
        if stripped.startswith('```') or stripped.startswith('~~~'):
            fence = stripped[:3]
            continue
        indented = line.startswith('    ') or line.startswith('\t')
        if indented and (previous_blank or in_indented):
            in_indented = True
            previous_blank = False
            continue
        in_indented = in_indented and (stripped == '' or indented)
        if in_indented:
            continue
        previous_blank = stripped == ''
        yield number, line


def slug(heading):
    """GitHub's id for a heading: markup dropped, lower case, punctuation removed but - and _,
    spaces to hyphens."""
    text = re.sub(r'!?\[([^\]]*)\]\([^)]*\)', r'\1', heading)
    text = CODE_SPAN.sub(lambda m: m.group(2), text)
    text = re.sub(r'<[^>]+>', '', text)
    text = text.replace('*', '').strip().lower()
    text = re.sub(r'[^\w\- ]', '', text, flags=re.UNICODE)
    return text.replace(' ', '-')


def anchors(path):
    found = set()
    counts = {}
    with open(path, encoding='utf-8') as document:
        for _, line in prose_lines(document.read()):
            heading = re.match(r'^(#{1,6})\s+(.*?)\s*#*\s*$', line)
            if not heading:
                continue
            base = slug(heading.group(2))
            n = counts.get(base, 0)
            counts[base] = n + 1
            found.add(base if n == 0 else '%s-%d' % (base, n))
    return found


def cells(row):
    # GitHub splits a row at every | not escaped as \|, inside a code span too.
    row = row.strip().replace('\\|', 'x')
    if row.startswith('|'):
        row = row[1:]
    if row.endswith('|'):
        row = row[:-1]
    return len(row.split('|'))


def link_problems(path):
    problems = []
    with open(path, encoding='utf-8') as document:
        lines = list(prose_lines(document.read()))
    for number, line in lines:
        for match in LINK.finditer(without_code_spans_keep_links(line)):
            target = match.group(1)
            if not target or re.match(r'^[a-z][a-z0-9+.-]*:', target):
                continue  # a web address or mailto: is not checked offline
            file_part, _, anchor = target.partition('#')
            linked = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) \
                if file_part else path
            where = '%s:%d: %s' % (os.path.relpath(path, SOURCE), number, target)
            if not os.path.exists(linked):
                problems.append(where + ': no such file')
                continue
            if anchor:
                if not linked.endswith('.md'):
                    problems.append(where + ': an anchor into a file that is not Markdown')
                elif anchor not in anchors(linked):
                    problems.append(where + ': no heading with this anchor')
    return problems


def without_code_spans_keep_links(line):
    # A link inside a code span is text, not a link.
    return CODE_SPAN.sub(lambda m: ' ' * len(m.group(0)), line)


def table_problems(path):
    problems = []
    with open(path, encoding='utf-8') as document:
        lines = list(prose_lines(document.read()))
    state, columns, previous = None, 0, None
    for i, (number, line) in enumerate(lines):
        stripped = line.strip()
        contiguous = previous == number - 1
        previous = number
        if not stripped.startswith('|'):
            state = None
            continue
        where = '%s:%d' % (os.path.relpath(path, SOURCE), number)
        if state == 'header' and contiguous:
            state = 'body'  # its delimiter row
            continue
        if state == 'body' and contiguous:
            if cells(stripped) != columns:
                problems.append('%s: %d cells in a table of %d columns (an unescaped |?)'
                                % (where, cells(stripped), columns))
            continue
        following = lines[i + 1] if i + 1 < len(lines) else (0, '')
        if (following[0] == number + 1 and DELIMITER_ROW.match(following[1].strip())
                and cells(following[1]) == cells(stripped)):
            state, columns = 'header', cells(stripped)
            continue
        problems.append(where + ': a table row outside a table (text between it and its '
                        'table, or no header): ' + stripped[:60])
        state = None
    return problems


class DocumentsTest(unittest.TestCase):
    def test_the_documents_are_found(self):
        found = {os.path.relpath(p, SOURCE) for p in markdown_files()}
        self.assertIn('README.md', found)

    def test_every_relative_link_and_anchor_resolves(self):
        problems = []
        for path in sorted(markdown_files()):
            problems += link_problems(path)
        self.assertEqual(problems, [])

    def test_every_table_renders_as_a_table(self):
        problems = []
        for path in sorted(markdown_files()):
            problems += table_problems(path)
        self.assertEqual(problems, [])


class RulesTest(unittest.TestCase):
    """The checker's own rules, on small documents."""

    def write(self, name, text):
        import tempfile
        folder = tempfile.mkdtemp()
        self.addCleanup(lambda: __import__('shutil').rmtree(folder))
        path = os.path.join(folder, name)
        with open(path, 'w', encoding='utf-8') as document:
            document.write(text)
        return path

    def test_github_heading_ids(self):
        for heading, expected in [
                ('Trying it without a device', 'trying-it-without-a-device'),
                ('The `zubrel32-flash` command line', 'the-zubrel32-flash-command-line'),
                ('`No device detected!!`', 'no-device-detected'),
                ('Many sites (Ansible)', 'many-sites-ansible'),
                ('Login error!! / Password setting error!!', 'login-error--password-setting-error'),
                ('Running the station as a service', 'running-the-station-as-a-service')]:
            self.assertEqual(slug(heading), expected)

    def test_a_row_set_apart_from_its_table_is_found(self):
        path = self.write('t.md', '| a | b |\n|---|---|\n| 1 | 2 |\n\nText.\n| 3 | 4 |\n')
        self.assertEqual(len(table_problems(path)), 1)

    def test_a_pipe_inside_a_cell_is_found_and_an_escaped_one_is_not(self):
        path = self.write('t.md', '| a | b |\n|---|---|\n| `x|y` | 2 |\n| `x\\|y` | 2 |\n')
        self.assertEqual(len(table_problems(path)), 1)

    def test_tables_in_code_blocks_and_good_tables_pass(self):
        path = self.write('t.md', '| a |\n|---|\n| 1 |\n\n    | not | a table |\n\n'
                                  '```\n| nor | this |\n```\n')
        self.assertEqual(table_problems(path), [])

    def test_missing_files_and_anchors_are_found(self):
        path = self.write('t.md', '# Top\n[ok](#top) [bad](#nowhere) [gone](missing.md) '
                                  '`[code](missing.md)` [web](https://example.org/x)\n')
        problems = link_problems(path)
        self.assertEqual(len(problems), 2, problems)


if __name__ == '__main__':
    unittest.main()

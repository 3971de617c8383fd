#!/usr/bin/env bash
# Checks the Ansible collection zubrel32.fleet as its tarball ships it, offline, with Debian's
# packages alone:
#   - ansible-test sanity, every test that runs without a virtual environment of its own;
#   - the tests that ansible-test would run in such an environment (it downloads pip and pinned
#     requirements into it, which cannot be done offline), run with Debian's packages through
#     ansible-test's own scripts and settings: validate-modules (python3-voluptuous), pep8
#     (pycodestyle), yamllint (yamllint), each honouring tests/sanity/ignore-<version>.txt;
#   - ansible-lint (Debian's package), which must pass clean.
# Left out, for want of the network: import (it isolates each plugin in a virtual environment
# with pinned requirements), pylint (pinned to a release and plugins of ansible-test's own),
# runtime-metadata and changelog (antsibull-changelog is not packaged); ansible-doc is run on
# the installed collection by scripts/check-package.sh.
#   scripts/check-collection.sh dist/zubrel32-fleet-VERSION.tar.gz
set -euo pipefail
tarball=$(realpath "$1")
python=/usr/bin/python3  # Debian's, which has the packages below
sanity=$("$python" -c 'import ansible_test, os; print(os.path.dirname(ansible_test.__file__))')/_util/controller/sanity
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ANSIBLE_HOME="$work/home" ANSIBLE_LOCAL_TEMP="$work/home/tmp" HOME="$work/home"
export ANSIBLE_COLLECTIONS_PATH="$work/collections"
ansible-galaxy collection install "$tarball" -p "$work/collections" >/dev/null
collection="$work/collections/ansible_collections/zubrel32/fleet"
cd "$collection"
version=$("$python" -c 'import ansible; print(".".join(ansible.__version__.split(".")[:2]))')
ignore="tests/sanity/ignore-$version.txt"
[ -f "$ignore" ] || { echo "$ignore is missing" >&2; exit 1; }

echo "-- ansible-test sanity (ansible-core $version), the tests that need no virtual environment"
venv_tests=(ansible-doc changelog import pep8 pylint runtime-metadata validate-modules yamllint)
skips=()
for test in "${venv_tests[@]}"; do skips+=(--skip-test "$test"); done
status=0
ansible-test sanity --python "$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')" \
    --color no "${skips[@]}" >"$work/sanity" 2>&1 || status=$?
grep -v '^WARNING: Using locale\|^WARNING: Reviewing previous\|^Installing requirements' "$work/sanity" || true
[ "$status" -eq 0 ] || { echo "ansible-test sanity failed ($status)" >&2; exit 1; }

# Findings as "path:line:column: code message", less those the ignore file names for the test.
unignored() {
    local test=$1 findings=$2
    "$python" - "$test" "$ignore" "$findings" <<'PY'
import re, sys
test, ignore, findings = sys.argv[1], sys.argv[2], sys.argv[3]
allowed = set()
for line in open(ignore):
    line = line.split('#')[0].strip()
    if line:
        path, code = line.split()
        name, _, code = code.partition(':')
        if name == test:
            allowed.add((path, code))
left = []
for line in open(findings):
    match = re.match(r'^([^:]+):\d+:\d+: E?(\S+) ', line)
    if match and (match.group(1), match.group(2)) in allowed:
        continue
    if line.strip():
        left.append(line.rstrip())
if left:
    print('\n'.join(left))
sys.exit(1 if left else 0)
PY
}

echo "-- validate-modules (ansible-test's script, Debian's python3-voluptuous)"
PYTHONPATH="$work/collections" "$python" "$sanity/validate-modules/validate.py" --format plain \
    --arg-spec --collection ansible_collections/zubrel32/fleet \
    --collection-version "$("$python" -c 'import json; print(json.load(open("MANIFEST.json"))["collection_info"]["version"])')" \
    plugins/modules/*.py >"$work/validate-modules" 2>&1 || true  # 3: findings, read below
unignored validate-modules "$work/validate-modules"
echo "validate-modules: clean"

echo "-- pep8 (ansible-test's settings, Debian's pycodestyle)"
"$python" -m pycodestyle --max-line-length 160 --config /dev/null \
    --ignore "$(paste -sd, "$sanity/pep8/current-ignore.txt")" $(find plugins -name '*.py') \
    >"$work/pep8" 2>&1 || true  # 1: findings, read below
unignored pep8 "$work/pep8"
echo "pep8: clean"

echo "-- yamllint (ansible-test's linter and settings, Debian's yamllint)"
find . -name '*.yml' -o -name '*.yaml' -o -path './plugins/*.py' | sed 's|^\./||' |
    (cd "$collection" && "$python" "$sanity/yamllint/yamllinter.py") >"$work/yamllint.json"
"$python" - "$work/yamllint.json" <<'PY'
import json, sys
messages = json.load(open(sys.argv[1]))['messages']
for m in messages:
    print('%s:%s:%s: %s %s' % (m['path'], m['line'], m['column'], m['code'], m['message']))
sys.exit(1 if messages else 0)
PY
echo "yamllint: clean"

echo "-- ansible-lint"
ansible-lint --offline --nocolor

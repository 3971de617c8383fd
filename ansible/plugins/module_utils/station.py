# A running station (zubrel32-flash station) through its API, its config file, and its units:
# what the station modules share. Plain Python, no Ansible, so that the rules are tested alone.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import csv
import io
import json
import re
import time

try:
    from urllib.error import HTTPError, URLError
    from urllib.request import Request, build_opener, ProxyHandler
except ImportError:  # pragma: no cover - Python 2 is not a controller or host of this collection
    raise

# The record's columns (zubrel32-flash record --csv), behind the station's own.
UNIT_COLUMNS = ['interface', 'mac', 'address', 'image', 'sha256', 'started', 'ended', 'outcome',
                'text', 'blocks', 'bytes']
CSV_COLUMNS = ['station'] + UNIT_COLUMNS
PASSED = 'succeeded'
FORMULA_STARTS = ('=', '+', '-', '@', '\t', '\r')


class StationError(Exception):
    """A request the station refused or did not answer; the text says which and why."""


class StationClient:
    """The station's API at `url` (http://HOST:PORT). `token` is needed for the POSTs alone.
    The station is on the host's own network: no proxy of the environment is asked."""

    def __init__(self, url, token=None, timeout=10, opener=None):
        self.url = url.rstrip('/')
        self.token = token
        self.timeout = timeout
        self.opener = opener or build_opener(ProxyHandler({}))

    def _request(self, method, path, accept='application/json'):
        headers = {'Accept': accept}
        if method == 'POST':
            if not self.token:
                raise StationError('%s %s needs the control token' % (method, path))
            headers['Authorization'] = 'Bearer ' + self.token
        request = Request(self.url + path, data=b'' if method == 'POST' else None,
                          headers=headers, method=method)
        try:
            with self.opener.open(request, timeout=self.timeout) as answer:
                return answer.status, answer.read()
        except HTTPError as refused:
            return refused.code, refused.read()
        except (URLError, OSError) as failed:
            reason = getattr(failed, 'reason', failed)
            raise StationError('the station at %s did not answer %s %s: %s'
                               % (self.url, method, path, reason))

    def _json(self, method, path):
        code, body = self._request(method, path)
        try:
            document = json.loads(body.decode('utf-8')) if body else {}
        except ValueError:
            document = {}
        if not isinstance(document, dict):
            document = {}
        if code == 401:
            raise StationError('the station at %s refused the control token (401)' % self.url)
        if code == 403:
            raise StationError('the station at %s has control off: it was started without '
                               'control-token-file (403)' % self.url)
        if code == 404:
            raise StationError('the station at %s has no %s: its zubrel32-flash is older than '
                               'this collection needs' % (self.url, path))
        return code, document

    def status(self):
        code, document = self._json('GET', '/api/v1/status')
        if code != 200:
            raise StationError('GET /api/v1/status answered %d' % code)
        return document

    def drain(self):
        return self._post_pause('/api/v1/drain')

    def resume(self):
        return self._post_pause('/api/v1/resume')

    def _post_pause(self, path):
        code, document = self._json('POST', path)
        if code != 202:
            raise StationError('POST %s answered %d%s' % (path, code, problem_of(document)))
        return document

    def reload(self):
        """The answer of POST /api/v1/reload; a config or image the station refused raises, with
        the station's own words (its running settings stay)."""
        code, document = self._json('POST', '/api/v1/reload')
        if code == 200 and document.get('reloaded'):
            return document
        raise StationError('the station refused the new config (%d)%s: it runs its old settings'
                           % (code, problem_of(document)))

    def units(self, since):
        code, document = self._json('GET', '/api/v1/units?since=' + since)
        if code != 200:
            raise StationError('GET /api/v1/units?since=%s answered %d%s'
                               % (since, code, problem_of(document)))
        return document.get('units', [])


def problem_of(document):
    problem = document.get('problem') or document.get('error')
    return ': %s' % problem if problem else ''


def running_sha256(status):
    return (status.get('image') or {}).get('sha256', '')


def needs_reload(status, sha256, config_sha256=''):
    """Whether a station must reload to run `sha256` from the config file whose SHA-256 is
    `config_sha256` (empty: any); a station whose status does not report its config's is judged
    by its image alone."""
    if sha256 and running_sha256(status) != sha256:
        return True
    return bool(config_sha256) and status.get('config_sha256', config_sha256) != config_sha256


def wait_for(read, done, timeout, interval=0.2, clock=time.monotonic, sleep=time.sleep):
    """Reads `read()` until `done(value)` holds; returns (value, True), or the last value and
    False once `timeout` seconds have passed."""
    deadline = clock() + timeout
    while True:
        value = read()
        if done(value):
            return value, True
        if clock() >= deadline:
            return value, False
        sleep(max(0.0, min(interval, deadline - clock())))


def busy_ports(status):
    """The ports whose unit is still in its session or its after-unit step."""
    return [port.get('interface', '?') for port in status.get('ports', [])
            if port.get('phase') in ('flashing', 'checking')]


# The config file ------------------------------------------------------------------------------
# Names without dashes, `name = value`, INI or TOML, `#` a comment (docs/station-service.md).
_SETTING = re.compile(r'^\s*([A-Za-z0-9_-]+)\s*=\s*(.*?)\s*$')


def _unquoted(value):
    value = value.strip()
    if len(value) >= 2 and value[0] == value[-1] and value[0] in '"\'':
        inner = value[1:-1]
        return inner.replace('\\"', '"').replace('\\\\', '\\') if value[0] == '"' else inner
    return value.split('#', 1)[0].strip()


def config_values(text):
    """The settings of a config file's text, as strings (lists left as written)."""
    values = {}
    for line in text.splitlines():
        if line.lstrip().startswith(('#', ';', '[')):
            continue
        match = _SETTING.match(line)
        if match:
            values[match.group(1)] = _unquoted(match.group(2))
    return values


def _quoted(value):
    return '"%s"' % value.replace('\\', '\\\\').replace('"', '\\"')


def with_settings(text, settings):
    """The config's text with each of `settings` (name: value) set: the line that names it
    rewritten in place, else added at the end; every other line kept as it was. A value of None
    removes the setting."""
    lines = text.splitlines()
    done = set()
    kept = []
    for line in lines:
        match = None if line.lstrip().startswith(('#', ';')) else _SETTING.match(line)
        name = match.group(1) if match else None
        if name in settings:
            if name in done or settings[name] is None:
                continue
            kept.append('%s = %s' % (name, _quoted(settings[name])))
            done.add(name)
        else:
            kept.append(line)
    for name, value in settings.items():
        if name not in done and value is not None:
            kept.append('%s = %s' % (name, _quoted(value)))
    return '\n'.join(kept) + '\n'


# The units gathered ---------------------------------------------------------------------------
def _field(value):
    if value is None:
        return ''
    return value if isinstance(value, str) else json.dumps(value)


def units_csv(units_by_station):
    """One CSV of every station's units, the station's name first; each unit once (a unit is its
    station, port, link-layer address and start), in the order of the stations and their record.
    Fields a spreadsheet would run as a formula are written with a leading quote, as the
    station's own CSV does."""
    out = io.StringIO()
    writer = csv.writer(out, lineterminator='\r\n')
    writer.writerow(CSV_COLUMNS)
    for station, units in units_by_station.items():
        for unit in unique_units(units):
            row = [station] + [_field(unit.get(column)) for column in UNIT_COLUMNS]
            writer.writerow([("'" + cell) if cell[:1] in FORMULA_STARTS else cell for cell in row])
    return out.getvalue()


def unique_units(units):
    seen = set()
    for unit in units:
        key = (unit.get('interface'), unit.get('mac'), unit.get('started'))
        if key in seen:
            continue
        seen.add(key)
        yield unit


def summary(units_by_station):
    """Per station: how many units, passed (the record's outcome `succeeded`), failed (any other
    outcome: the device's refusals, interrupted), and per image (name and SHA-256) how many units
    took it and how many of those passed."""
    result = {}
    for station, units in units_by_station.items():
        entry = {'units': 0, 'passed': 0, 'failed': 0, 'by_image': []}
        images = {}
        for unit in unique_units(units):
            entry['units'] += 1
            passed = unit.get('outcome') == PASSED
            entry['passed' if passed else 'failed'] += 1
            key = (unit.get('image') or '', unit.get('sha256') or '')
            image = images.get(key)
            if image is None:
                image = images[key] = {'image': key[0], 'sha256': key[1], 'units': 0, 'passed': 0}
                entry['by_image'].append(image)
            image['units'] += 1
            image['passed'] += 1 if passed else 0
        result[station] = entry
    return result

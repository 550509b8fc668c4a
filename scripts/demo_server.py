#!/usr/bin/python3
"""The server's road for make demo: a sample server folder (two domains,
three accounts, one server rule, the test antispam rules, clamscan on the
EICAR test signatures), seven messages dropped into the incoming queue, one
run of queuehost, and a report of where each message went. Any outcome
other than the expected one ends it with exit code 1.

usage: demo_server.py BUILD_DIR WORK_DIR"""
import os, subprocess, sys

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SRC, 'tests', 'support'))
import queue_envelope  # noqa: E402

EICAR = b'X5O!P%@AP[4\\PZX54(P^)7CC)7}$' + b'EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
GTUBE = 'XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X'


def write(path, data, mode='w'):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode, **({} if 'b' in mode else {'newline': ''})) as f:
        f.write(data)


def users_cfg(path, aliases, *extra):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    records = '{"records": [%s]}' % ', '.join(['{"Aliases": "%s"}' % a for a in aliases] + list(extra))
    subprocess.run([sys.executable, os.path.join(SRC, 'tests/support/server_records.py'), SRC, path, records],
                   check=True)


def lay_out(server):
    for sub in ('config', 'mail', 'temp', 'logs', 'program', 'antispam/rules', 'queue/outgoing', 'queue/retry',
                'queue/incoming'):
        os.makedirs(os.path.join(server, sub), exist_ok=True)
    users_cfg(os.path.join(server, 'config/example.com/users.cfg'), ['alice', 'bob'],
              '{"AccountType": 1, "Aliases": "team", "List.Owner": "alice@example.com", '
              '"List.MembersFile": "example.com/team.txt"}')
    # The list of five members: three local accounts, two remote addresses.
    write(os.path.join(server, 'config/example.com/team.txt'),
          'alice@example.com\r\nBob <bob@example.com>\r\ncarol@example.org\r\nfriend@remote.example\r\n'
          'dan@remote.example\r\n')
    users_cfg(os.path.join(server, 'config/example.org/users.cfg'), ['carol'])
    for d in ('example.com', 'example.org'):
        os.makedirs(os.path.join(server, 'mail', d), exist_ok=True)
    # One server rule: a message whose subject holds "forbidden" is refused.
    write(os.path.join(server, 'config/filter.dat'), '0:H~Subject: forbidden\r\n')
    # The test antispam rules.
    write(os.path.join(server, 'antispam/rules/local.cf'),
          'required_hits 5\nbody GTUBE /%s/\nscore GTUBE 1000\n' % GTUBE.replace('*', '\\*').replace('.', '\\.'))
    # clamscan's own signature of the EICAR test file, nothing downloaded.
    db = os.path.join(server, 'program/avdb')
    os.makedirs(db, exist_ok=True)
    write(os.path.join(db, 'test.ndb'), 'Eicar-Test-Body:0:*:' + EICAR.hex() + '\n')
    write(os.path.join(server, 'queuehost.ini'),
          'Domains=example.com;example.org\nMaxQueueThreads=1\nEnableGlobalRules=1\nAntispamEnabled=1\n'
          'AntivirusEnabled=1\nQuarantineEnabled=0\nUnknownUsersForwardTo=alice@example.com\nHostName=mx.example.com\n'
          'Scanner=clamscan|--no-summary -d %s %%s|1;error=2\n' % db)


MESSAGES = [
    # name, recipients, subject, body, expected places
    ('plain', '<alice@example.com>;<carol@example.org>', 'lunch', 'See you at noon.',
     ['mailbox example.com/alice', 'mailbox example.org/carol']),
    ('list', '<team@example.com>', 'team news', 'To everyone on the list.',
     ['list copy example.com/alice', 'list copy example.com/bob', 'list copy example.org/carol',
      'list copy outgoing']),
    ('gtube', '<bob@example.com>', 'offer', GTUBE, ['refused as spam']),
    ('eicar', '<bob@example.com>', 'file', EICAR.decode(), ['bounce']),
    ('rule', '<alice@example.com>', 'forbidden words', 'The rule refuses this one.', ['bounce']),
    # Unknown users of the domains go to the server's catch-all address.
    ('unknown', '<nobody@example.com>', 'hello', 'Nobody reads this.', ['mailbox example.com/alice']),
    ('remote', '<friend@remote.example>', 'outward', 'This one leaves the server.', ['outgoing']),
]


def drop(queue):
    for i, (name, rcpts, subject, body, _) in enumerate(MESSAGES):
        text = ('From: sender@remote.example\r\nTo: %s\r\nSubject: %s\r\nMessage-Id: <%s@demo>\r\n'
                'MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n%s\r\n'
                % (rcpts.replace(';', ', ').replace('<', '').replace('>', ''), subject, name, body))
        n = len(rcpts.split(';'))
        fields = ['MailFrom=' + b'<sender@remote.example>'.hex(), 'Size=%d' % len(text), 'RecipientCount=%d' % n,
                  'SessionID=' + ('DEMO%d' % i).encode().hex(), 'IP=127.0.0.1', 'Recipients=' + rcpts]
        base = os.path.join(queue, 'demo%02d' % i)
        write(base + '.dat', queue_envelope.write(-1, fields))
        write(base + '.tmp', text)


def where(server):
    """message name => list of places"""
    places = {}

    def add(name, place):
        places.setdefault(name, []).append(place)

    for folder, _, files in os.walk(os.path.join(server, 'mail')):
        for f in files:
            data = open(os.path.join(folder, f), 'rb').read()
            if b'Message-Id: <' not in data:
                continue
            rel = os.path.relpath(folder, os.path.join(server, 'mail'))
            for name, *_ in MESSAGES:
                if b'Message-Id: <%s@demo>' % name.encode() in data:
                    if b'multipart/report' in data[:4000]:
                        add(name, 'bounce')  # the returned copy inside a bounce
                    elif name == 'list':
                        add(name, 'list copy ' + rel)
                    else:
                        add(name, 'mailbox ' + rel)
    for top in ('queue/outgoing', 'queue/retry'):
        for folder, _, files in os.walk(os.path.join(server, top)):
            for f in files:
                data = open(os.path.join(folder, f), 'rb').read()
                for name, *_ in MESSAGES:
                    if b'Message-Id: <%s@demo>' % name.encode() in data:
                        add(name, 'bounce' if b'multipart/report' in data else
                            'list copy outgoing' if name == 'list' else 'outgoing')
    for folder in ('queue/incoming', 'queue/incoming/hold', 'queue/incoming/bad'):
        d = os.path.join(server, folder)
        if os.path.isdir(d):
            for f in os.listdir(d):
                if os.path.isfile(os.path.join(d, f)) and not f.endswith('.dat'):
                    add(f, 'left in ' + folder)
    # A refused spam message is deleted; the server log names the verdict.
    logs = os.path.join(server, 'logs')
    text = ''.join(open(os.path.join(logs, f), errors='replace').read() for f in os.listdir(logs)
                   if f.endswith('.log'))
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if 'Message deleted by AntiSpam' in line:
            for later in lines[i + 1:i + 4]:
                for name, *_ in MESSAGES:
                    sid = 'DEMO%d' % [m[0] for m in MESSAGES].index(name)
                    if later.endswith(' ' + sid):
                        add(name, 'refused as spam')
    return places


def main():
    build, work = sys.argv[1], sys.argv[2]
    server = os.path.join(work, 'Server')
    lay_out(server)
    drop(os.path.join(server, 'queue/incoming'))
    env = dict(os.environ, QZ_ROOT=work)
    run = subprocess.run([os.path.join(build, 'testsupport/queuehost'), work], env=env, capture_output=True,
                         text=True)
    if run.returncode != 0:
        print('queuehost failed:', run.stdout, run.stderr)
        return 1
    places = where(server)
    surprises = 0
    for name, rcpts, subject, _, expected in MESSAGES:
        got = sorted(set(places.get(name, [])))
        ok = got == sorted(expected)
        surprises += not ok
        print('  %-8s to %-45s -> %s%s' % (name, rcpts, ', '.join(got) or 'nowhere',
                                            '' if ok else '   (expected: %s)' % ', '.join(expected)))
    for name, got in places.items():
        if name not in [m[0] for m in MESSAGES]:
            surprises += 1
            print('  unexpected:', name, got)
    print('  (a list copy is one file per local mailbox; the remote members share outgoing queue files)')
    print('  queuehost counters: ' + ', '.join(run.stdout.split('\n')).strip(', '))
    return 1 if surprises else 0


if __name__ == '__main__':
    sys.exit(main())

#!/usr/bin/python3
"""Drops messages into an incoming queue folder as the server's receiving
side leaves them: "<name>.dat" (the envelope, queue_envelope.py) first, then
"<name>.tmp"; and scans a server folder for the copies of each message.

usage: queue_drop.py drop QUEUE_DIR PREFIX COUNT SENDER RCPT[;RCPT...] [REST]
         COUNT messages with Message-Id <PREFIX-i@test>, each to the list;
         with REST (a file) the message's further header lines, the empty
         line and the body are that file's bytes
       queue_drop.py scan SERVER_DIR
         one line "MESSAGE-ID WHERE COUNT" per message and place: WHERE is
         a mailbox folder below mail/, "outgoing", "queued", "bad" or
         "hold"; and a line
         "temporary N" counting files that look unfinished"""
import os, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import queue_envelope  # noqa: E402


def drop(queue, prefix, count, sender, rcpts, rest=None):
    os.makedirs(queue, exist_ok=True)
    n = len([r for r in rcpts.split(';') if r])
    if rest is not None:
        with open(rest, newline='') as f:
            rest = f.read()
    for i in range(int(count)):
        mid = '%s-%d@test' % (prefix, i)
        body = ('From: %s\r\nTo: %s\r\nMessage-Id: <%s>\r\nSubject: message %d\r\n' %
                (sender.strip('<>'), rcpts.replace(';', ', '), mid, i))
        body += rest if rest is not None else '\r\ntext of %s\r\n' % mid
        fields = ['MailFrom=' + sender.encode().hex(), 'Size=%d' % len(body),
                  'RecipientCount=%d' % n, 'SessionID=' + ('S%s%d' % (prefix, i))[:31].encode().hex(),
                  'IP=127.0.0.1', 'Recipients=' + rcpts]
        name = os.path.join(queue, '%s%06d' % (prefix, i))
        with open(name + '.dat', 'w', newline='') as f:
            f.write(queue_envelope.write(-1, fields))
        with open(name + '.part', 'w', newline='') as f:
            f.write(body)
        os.rename(name + '.part', name + '.tmp')


def message_id(path):
    try:
        with open(path, 'rb') as f:
            head = f.read(65536)
    except OSError:
        return None
    at = head.find(b'Message-Id: <')
    if at < 0:
        return None
    return head[at + 13:head.find(b'>', at)].decode()


def scan(server):
    counts, temporary = {}, 0
    for top, where in (('mail', None), ('queue/outgoing', 'outgoing'), ('queue/retry', 'outgoing'),
                       ('queue/incoming', 'queued')):
        base = os.path.join(server, top)
        for folder, dirs, files in os.walk(base):
            where_here = where
            if top == 'queue/incoming' and folder != base:
                where_here = os.path.relpath(folder, base)  # bad, hold
            for name in files:
                path = os.path.join(folder, name)
                if name.endswith(('.part', '.in', '.jnl', '.org', '.tm$', '.cln')) or '.work' in name:
                    temporary += 1
                    print('unfinished', os.path.relpath(path, server), file=sys.stderr)
                    continue
                if top == 'queue/incoming' and not name.endswith('.tmp'):
                    continue
                mid = message_id(path)
                if mid is None:
                    continue
                place = where_here or os.path.relpath(folder, base)
                counts[(mid, place)] = counts.get((mid, place), 0) + 1
    for (mid, place), n in sorted(counts.items()):
        print(mid, place, n)
    print('temporary', temporary)


if __name__ == '__main__':
    if sys.argv[1] == 'drop':
        drop(*sys.argv[2:8])
    else:
        scan(sys.argv[2])

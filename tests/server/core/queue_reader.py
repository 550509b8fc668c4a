#!/usr/bin/python3
"""Reads outgoing queue folders as the sending service does, written from the
queue file's layout alone: only "*.tmp" files are taken; each starts with
control lines ended by CR LF, in this order, then the message's bytes:

  ListFile: (line <= 137)  EnvID: (<= 134)  Ret: (<= 36)  MsgID: (<= 38)
  OrigMsgID: (<= 42)  Host:  Flags: (decimal)  From:  To: (one or more)

usage: queue_reader.py FOLDER...
For every taken file, folder by folder, by name: one line
  <folder index> TAB <name> TAB <Key=value>|<Key=value>... TAB <message as hex>
A file out of order, over a cap, without From or To, or a line without its
CR LF makes the reader fail (exit 1, the reason on stderr)."""
import os, sys

ORDER = ['ListFile', 'EnvID', 'Ret', 'MsgID', 'OrigMsgID', 'Host', 'Flags', 'From', 'To']
CAPS = {'ListFile': 137, 'EnvID': 134, 'Ret': 36, 'MsgID': 38, 'OrigMsgID': 42}


def fail(name, why):
    sys.stderr.write('%s: %s\n' % (name, why))
    sys.exit(1)


def read(path, name):
    data = open(path, 'rb').read()
    pos, last, fields = 0, -1, []
    while True:
        end = data.find(b'\r\n', pos)
        line = data[pos:end] if end >= 0 else data[pos:]
        key = line.split(b': ', 1)[0].decode('latin-1')
        if fields and fields[-1][0] == 'To' and key != 'To':
            break                                   # the message starts here
        if end < 0:
            fail(name, 'control line without CR LF')
        if key not in ORDER or b': ' not in line:
            fail(name, 'not a control line: %r' % line)
        index = ORDER.index(key)
        if index < last or (index == last and key != 'To'):
            fail(name, '%s out of order' % key)
        if key in CAPS and len(line) > CAPS[key]:
            fail(name, '%s line of %d characters' % (key, len(line)))
        if key == 'Flags' and not line[7:].isdigit():
            fail(name, 'Flags not decimal')
        last = index
        fields.append((key, line.split(b': ', 1)[1].decode('latin-1')))
        pos = end + 2
    if 'From' not in [k for k, _ in fields]:
        fail(name, 'no From line')
    return fields, data[pos:]


for i, folder in enumerate(sys.argv[1:]):
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if not name.endswith('.tmp') or not os.path.isfile(path):
            continue
        fields, message = read(path, name)
        print('%d\t%s\t%s\t%s' % (i, name, '|'.join('%s=%s' % f for f in fields), message.hex()))

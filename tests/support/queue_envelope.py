#!/usr/bin/python3
"""Writes and reads the envelope file of a queued message, independently of
the code under test: line 1 the record image (smtp_image.py's offset table)
as a zlib stream in Base64, line 2 the peer address, line 3 the recipients,
line 4 "notify,folder,action;" items with notify and folder percent-encoded,
and after it optional lines, each only when it has something to say:
"DeliveryPath=" with the ";"-list of accounts the message passed through,
percent-encoded, "OutgoingArchived=1" for a message whose outgoing archive
copy its origin made, "AntivirusCopy=1" for an antivirus copy, then the
lines of a waiting message: "DeliveryRetry=1" (recipients whose copies
waited, tried again without the pipeline) with "RecipientState=" and one
"flags,header edits,spam bits;" item per recipient (the edits
percent-encoded), "Deferrals=N", "NextAttempt=N" and "FirstQueued=N" (Unix
seconds) and "Counted=1".

usage: queue_envelope.py write LEVEL < NAME=VALUE lines   prints the envelope
       queue_envelope.py read        < envelope           prints NAME=VALUE lines

write takes the image fields of smtp_image.py (strings as hex) and IP=,
Recipients=, Attr=notify|folder|action (text, repeated), DeliveryPath=
(text), OutgoingArchived=1, AntivirusCopy=1, DeliveryRetry=1,
RecipientState=flags|edits|spambits (edits as text, repeated), Deferrals=,
NextAttempt=, FirstQueued=, Counted=1; LEVEL is the zlib level (-1 the
default). read prints the image fields, ZlibHeader (hex of the first two
inflated-stream bytes), ImageLength, IP, Recipients, one
Attr=notify|folder|action per item (notify and folder as hex), DeliveryPath
(text), OutgoingArchived=1 and AntivirusCopy=1 when the envelope has them,
and the lines of a waiting message as write takes them (edits as hex)."""
import base64, os, sys, urllib.parse, zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import smtp_image  # noqa: E402


def quote(text):
    return urllib.parse.quote(text, safe='-./_')


WAIT_NUMBERS = ('Deferrals', 'NextAttempt', 'FirstQueued')


def write(level, lines):
    image_lines, ip, recipients, attrs, path, archived, avcopy = [], '', '', [], '', False, False
    retry, states, numbers, counted = False, [], {}, False
    for line in lines:
        if not line.strip():
            continue
        name, value = line.split('=', 1)
        if name == 'IP':
            ip = value
        elif name == 'Recipients':
            recipients = value
        elif name == 'Attr':
            attrs.append(value.split('|'))
        elif name == 'DeliveryPath':
            path = value
        elif name == 'OutgoingArchived':
            archived = value == '1'
        elif name == 'AntivirusCopy':
            avcopy = value == '1'
        elif name == 'DeliveryRetry':
            retry = value == '1'
        elif name == 'RecipientState':
            states.append(value.split('|'))
        elif name in WAIT_NUMBERS:
            numbers[name] = value
        elif name == 'Counted':
            counted = value == '1'
        else:
            image_lines.append(line)
    image = bytes.fromhex(smtp_image.write(image_lines).strip())
    blob = base64.b64encode(zlib.compress(image, level)).decode()
    line4 = ''.join('%s,%s,%s;' % (quote(n), quote(f), a) for n, f, a in attrs)
    lines = [blob, ip, recipients, line4] + (['DeliveryPath=' + quote(path)] if path else [])
    lines += ['OutgoingArchived=1'] if archived else []
    lines += ['AntivirusCopy=1'] if avcopy else []
    if retry:
        lines.append('DeliveryRetry=1')
        if states:
            lines.append('RecipientState=' + ''.join('%s,%s,%s;' % (f, quote(e), b) for f, e, b in states))
    lines += ['%s=%s' % (n, numbers[n]) for n in WAIT_NUMBERS if n in numbers]
    lines += ['Counted=1'] if counted else []
    return '\r\n'.join(lines) + '\r\n'


def read(text):
    lines = [l.strip() for l in text.split('\n')] + ['', '', '', '', '']
    raw = base64.b64decode(lines[0])
    image = zlib.decompress(raw)
    out = ['ZlibHeader=%s' % raw[:2].hex(), 'ImageLength=%d' % len(image)]
    out.append(smtp_image.read(image).rstrip('\n'))
    out.append('IP=%s' % lines[1])
    out.append('Recipients=%s' % lines[2])
    for item in lines[3].split(';'):
        if not item:
            continue
        n, f, a = item.split(',')
        out.append('Attr=%s|%s|%s' % (urllib.parse.unquote_to_bytes(n).hex(),
                                      urllib.parse.unquote_to_bytes(f).hex(), a))
    for line in lines[4:]:
        if line.startswith('DeliveryPath='):
            out.append('DeliveryPath=%s' % urllib.parse.unquote(line[len('DeliveryPath='):]))
        elif line in ('OutgoingArchived=1', 'AntivirusCopy=1', 'DeliveryRetry=1', 'Counted=1'):
            out.append(line)
        elif line.startswith('RecipientState='):
            for item in line[len('RecipientState='):].split(';'):
                if item:
                    f, e, b = item.split(',')
                    out.append('RecipientState=%s|%s|%s' % (f, urllib.parse.unquote_to_bytes(e).hex(), b))
        elif line.split('=', 1)[0] in WAIT_NUMBERS:
            out.append(line)
    return '\n'.join(out) + '\n'


if __name__ == '__main__':
    if sys.argv[1] == 'write':
        sys.stdout.write(write(int(sys.argv[2]), sys.stdin.read().split('\n')))
    else:
        sys.stdout.write(read(sys.stdin.read()))

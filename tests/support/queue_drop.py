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
         a mailbox folder below mail/, "archive/" and a folder below
         archive/ (an archive copy), "outgoing", "queued", "bad" or
         "hold"; a line "mismatch PATH" for each copy of a dropped message
         whose bytes are not the ones dropped (see same_message);
         "waiting" is a message of the incoming queue that waits to be
         tried again ("<name>.wai", a store failed); a line
         "unfinished PATH" (on stderr) for each file that looks unfinished,
         and every file in temp/ (but the name share file) and in the work
         folder of an incoming queue is one: the server keeps nothing there
         between runs; and a line "temporary N" counting them

With QZ_DROP_NOTIFY set, each recipient's envelope attributes carry it as
the DSN NOTIFY value (e.g. SUCCESS).

The drop keeps each message's bytes in queue_drop.sent beside the queue
folder, one line "MESSAGE-ID HEX" per message, for the scan."""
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
        notify = os.environ.get('QZ_DROP_NOTIFY')
        if notify:
            fields += ['Attr=%s||0' % notify] * n
        name = os.path.join(queue, '%s%06d' % (prefix, i))
        with open(name + '.dat', 'w', newline='') as f:
            f.write(queue_envelope.write(-1, fields))
        with open(name + '.part', 'w', newline='') as f:
            f.write(body)
        with open(name + '.part', 'rb') as f:
            sent = f.read()
        os.rename(name + '.part', name + '.tmp')
        with open(sent_file(queue), 'a') as f:
            f.write('%s %s\n' % (mid, sent.hex()))


def sent_file(queue):
    return os.path.join(os.path.dirname(os.path.normpath(queue)), 'queue_drop.sent')


def read_sent(server):
    sent = {}
    try:
        with open(sent_file(os.path.join(server, 'queue', 'incoming'))) as f:
            for line in f:
                mid, data = line.split()
                sent.setdefault(mid, []).append(bytes.fromhex(data))
    except FileNotFoundError:
        pass
    return sent


OUTGOING_LINES = (b'ListFile: ', b'EnvID: ', b'Ret: ', b'MsgID: ', b'OrigMsgID: ', b'Host: ', b'Flags: ')


def outgoing_message(data):
    """The message of an outgoing queue file: what follows its leading
    lines (those named in OUTGOING_LINES, then one "From: " line and the
    "To: " lines of its recipients); None when the file has no such lines."""
    def next_line(at):
        end = data.find(b'\r\n', at)
        return len(data) if end < 0 else end + 2
    at = 0
    while data.startswith(OUTGOING_LINES, at):
        at = next_line(at)
    if not data.startswith(b'From: ', at):
        return None
    at = next_line(at)
    if not data.startswith(b'To: ', at):
        return None
    while data.startswith(b'To: ', at):
        at = next_line(at)
    return data[at:]


def header_fields(head):
    """The header's fields, continuation lines joined to theirs."""
    fields = []
    for line in head.split(b'\r\n'):
        if line[:1] in (b' ', b'\t') and fields:
            fields[-1] += b'\r\n' + line
        else:
            fields.append(line)
    return fields


def same_message(copy, queued):
    """Whether a delivered copy holds the queued message: the same bytes,
    or (a list's personal copy names its member in To: and Cc:, and a
    delivery may add header fields of its own) the same body after the
    empty line and every queued header field but To: and Cc: in its order."""
    if copy == queued:
        return True
    copy_head, sep, copy_body = copy.partition(b'\r\n\r\n')
    queued_head, queued_sep, queued_body = queued.partition(b'\r\n\r\n')
    if not sep or not queued_sep or copy_body != queued_body:
        return False
    fields = iter(header_fields(copy_head))
    for field in header_fields(queued_head):
        if field.lower().startswith((b'to:', b'cc:')):
            continue
        if not any(f == field for f in fields):
            return False
    return True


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


UNFINISHED_ENDINGS = ('.part', '.in', '.jnl', '.org', '.tm$', '.cln')
# The processes of a server folder take their shares of the name counter
# from this file in temp/, which stays there.
NAME_SHARE_FILE = 'names.seq'


def message_files(server, unfinished, with_temp=False, bad_and_hold_only=False):
    """Each file of a server folder that may hold a message, as (path,
    place, outgoing): place is a mailbox folder below mail/, "archive/" and
    a folder below archive/ (the archive root queuehost's tests use),
    "outgoing", "queued", "waiting", or a folder below the incoming queue (with
    bad_and_hold_only only "bad" and "hold" are looked in); outgoing tells
    an outgoing queue file. A file that looks unfinished (with with_temp
    also every file in temp/ but the name share file, and in the work
    folder of each incoming queue) is named on stderr and counted in
    unfinished[0] instead."""
    tops = [('mail', None), ('queue/outgoing', 'outgoing'), ('queue/retry', 'outgoing'),
            ('queue/incoming', 'queued'), ('archive', None)]
    # The temporary folder and each incoming queue's work folder hold
    # nothing between runs but the name share file.
    temporary = []
    queues = os.path.join(server, 'queue')
    if with_temp:
        temporary.append('temp')
    if with_temp and os.path.isdir(queues):
        temporary += [os.path.join('queue', q, 'work') for q in sorted(os.listdir(queues))
                      if os.path.isdir(os.path.join(queues, q, 'work'))]
    for top, where in tops + [(t, None) for t in temporary]:
        base = os.path.join(server, top)
        for folder, dirs, files in os.walk(base):
            if top == 'queue/incoming' and 'work' in dirs:
                dirs.remove('work')  # scanned as a temporary folder
            where_here = where
            if top == 'queue/incoming' and folder != base:
                where_here = os.path.relpath(folder, base)  # bad, hold
                if bad_and_hold_only and where_here not in ('bad', 'hold'):
                    continue
            for name in sorted(files):
                path = os.path.join(folder, name)
                if top == 'temp' and folder == base and name == NAME_SHARE_FILE:
                    continue
                if top in temporary or name.endswith(UNFINISHED_ENDINGS) or '.work' in name:
                    unfinished[0] += 1
                    print('unfinished', os.path.relpath(path, server), file=sys.stderr)
                    continue
                if top == 'queue/incoming' and not name.endswith(('.tmp', '.wai')):
                    continue
                place = where_here or os.path.relpath(folder, base)
                if top == 'queue/incoming' and folder == base and name.endswith('.wai'):
                    place = 'waiting'
                if top == 'archive':
                    place = os.path.normpath(os.path.join(top, place))
                yield path, place, where == 'outgoing'


def scan(server):
    counts, temporary, mismatched = {}, [0], []
    sent = read_sent(server)
    for path, place, outgoing in message_files(server, temporary, with_temp=True):
        mid = message_id(path)
        if mid is None:
            continue
        counts[(mid, place)] = counts.get((mid, place), 0) + 1
        if mid in sent:
            with open(path, 'rb') as f:
                data = f.read()
            if outgoing:
                data = outgoing_message(data)
            if data is None or not any(same_message(data, queued) for queued in sent[mid]):
                mismatched.append(os.path.relpath(path, server))
    for (mid, place), n in sorted(counts.items()):
        print(mid, place, n)
    for path in mismatched:
        print('mismatch', path)
    print('temporary', temporary[0])


def own_header(data, queue_file):
    """The message's own header block, up to the empty line, and the
    envelope recipients: an outgoing queue file's message follows its
    control lines (up to the last "To: " line)."""
    pos, recipients = 0, []
    if queue_file:
        seen_to = False
        while True:
            end = data.find(b'\r\n', pos)
            if end < 0:
                break
            line = data[pos:end]
            if line.startswith(b'To: '):
                seen_to = True
                recipients.append(line[4:].decode('latin-1').strip())
            elif seen_to:
                break
            pos = end + 2
    end = data.find(b'\r\n\r\n', pos)
    return data[pos:len(data) if end < 0 else end + 2], recipients


def header_value(header, name):
    for line in header.split(b'\r\n'):
        if line.lower().startswith(name.lower() + b':'):
            return line[len(name) + 1:].decode('latin-1').strip()
    return None


def places(server):
    """queue_drop.py places SERVER_DIR: one line "KEY WHERE COUNT" per
    message and place, for every message the server holds, its own among
    them: KEY is the Message-Id of the message's own header when it ends in
    "@test" (dropped, or given by a test's rule), else "made:" and the
    message's Subject (a notice, a bounce, a reply the server made); WHERE
    is a mailbox folder below mail/, "archive/" and a folder below the
    archive, "outgoing:" and the envelope recipients of an outgoing queue
    file, "queued", "waiting", "bad" or "hold"; blanks become "_".
    Then a line "unfinished N" counting files that look unfinished, every
    file in temp/ among them, as scan counts them."""
    counts, unfinished = {}, [0]
    for path, place, outgoing in message_files(server, unfinished, with_temp=True, bad_and_hold_only=True):
        try:
            with open(path, 'rb') as f:
                data = f.read(1 << 20)
        except OSError:
            continue
        header, recipients = own_header(data, outgoing)
        mid = header_value(header, b'Message-Id') or ''
        subject = header_value(header, b'Subject')
        if mid.startswith('<') and mid.endswith('@test>'):
            key = mid[1:-1]
        elif subject is not None or mid:
            key = 'made:' + (subject or '')
        else:
            continue  # not a message (size.dat, a rule file)
        if outgoing:
            place += ':' + ';'.join(sorted(r.lower() for r in recipients))
        key, place = '_'.join(key.split()) or '_', '_'.join(place.split())
        counts[(key, place)] = counts.get((key, place), 0) + 1
    for (key, place), n in sorted(counts.items()):
        print(key, place, n)
    print('unfinished', unfinished[0])


if __name__ == '__main__':
    if sys.argv[1] == 'drop':
        drop(*sys.argv[2:8])
    elif sys.argv[1] == 'places':
        places(sys.argv[2])
    else:
        scan(sys.argv[2])

# Writes a test message made with Python's email package to the path given
# as the second argument and prints, for every attachment it holds, a line
# "name<TAB>sha256 of its bytes" (text attachments with CRLF line ends, as a
# mail decoder gives them back). The first argument names the message.
import hashlib
import random
import subprocess
import sys
from email.header import Header
from email.mime.application import MIMEApplication
from email.mime.base import MIMEBase
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email import encoders

manifest = []


def data(n, seed):
    r = random.Random(seed)
    return bytes(r.getrandbits(8) for _ in range(n))


def attach(container, name, payload, cte='base64', raw_name=None):
    part = MIMEBase('application', 'octet-stream')
    part.set_payload(payload)
    if cte == 'base64':
        encoders.encode_base64(part)
    elif cte == 'quoted-printable':
        encoders.encode_quopri(part)
    value = raw_name if raw_name is not None else name
    part['Content-Disposition'] = 'attachment; filename="%s"' % value
    container.attach(part)
    manifest.append((name, payload))
    return part


def top(subtype='mixed'):
    m = MIMEMultipart(subtype)
    m['From'] = 'Ann <ann@example.org>'
    m['To'] = 'bob@example.com'
    m['Subject'] = 'attachments'
    m.preamble = 'This is a multi-part message in MIME format.'
    return m


def uuencode(name, payload):
    out = subprocess.run(['uuencode', name], input=payload, stdout=subprocess.PIPE, check=True).stdout
    manifest.append((name, payload))
    return out.decode('ascii')


def case_base64():
    m = top()
    m.attach(MIMEText('see the files\n'))
    attach(m, 'report.pdf', data(5000, 1))
    attach(m, 'tiny.bin', data(1, 2))
    attach(m, 'empty.dat', b'')
    return m


def case_qp():
    m = top()
    m.attach(MIMEText('text\n'))
    attach(m, 'notes.txt', b'caf\xe9 = cr\xe8me\r\nline two with a long tail ' + b'x' * 120 + b'\r\nend', 'quoted-printable')
    return m


def case_nested():
    m = top()
    alt = MIMEMultipart('alternative')
    alt.attach(MIMEText('plain body\n'))
    inner = MIMEMultipart('mixed')
    inner.attach(MIMEText('<p>html body</p>\n', 'html'))
    attach(inner, 'deep.bin', data(3000, 3))
    alt.attach(inner)
    m.attach(alt)
    attach(m, 'outer.zip', data(700, 4))
    return m


def case_rfc822():
    inner = top()
    inner.attach(MIMEText('forwarded\n'))
    attach(inner, 'inner.doc', data(2048, 5))
    m = top()
    m.attach(MIMEText('see the forwarded message\n'))
    m.attach(MIMEMessage(inner))
    attach(m, 'outer.bin', data(99, 6))
    return m


def case_rfc2047():
    m = top()
    for i, name in enumerate(['Übersicht März.pdf', 'отчёт.xls']):
        attach(m, name, data(400 + i, 7 + i), raw_name=Header(name, 'utf-8').encode())
    return m


def case_same_names():
    m = top()
    attach(m, 'same.bin', data(300, 9))
    attach(m, 'same.bin', data(301, 10))
    return m


def case_uuencode_in_part():
    m = top()
    m.attach(MIMEText('before\n' + uuencode('tool.exe', data(1000, 11)) + 'after\n'))
    attach(m, 'side.bin', data(10, 12))
    return m


def case_no_mime():
    text = ('From: ann@example.org\nTo: bob@example.com\nSubject: plain\n\nhello\n' +
            uuencode('old.com', data(500, 13)) + '\nbye\n' + uuencode('second.bin', data(64, 14)))
    return text.encode('ascii')


def case_unnamed():
    m = top()
    m.attach(MIMEText('unnamed text\n'))
    m.attach(MIMEApplication(data(50, 15)))
    attach(m, 'named.bin', data(60, 16))
    return m


def case_clean():
    m = top()
    m.attach(MIMEText('see the files\n'))
    attach(m, 'virus.exe', data(900, 20))
    m.attach(MIMEText('before the block\n' + uuencode('old.com', data(200, 21)) + '\nafter the block\n'))
    inner = MIMEMultipart('alternative')
    inner.attach(MIMEText('plain\n'))
    attach(inner, 'keep.pdf', data(1500, 22))
    m.attach(inner)
    attach(m, 'last.bin', data(70, 23))
    return m


def case_many():
    m = top()
    for i in range(int(sys.argv[3])):
        attach(m, 'a%03d.bin' % i, data(16, 100 + i))
    return m




msg = globals()['case_' + sys.argv[1]]()
raw = msg if isinstance(msg, bytes) else msg.as_bytes()
with open(sys.argv[2], 'wb') as f:
    f.write(raw)
for name, payload in manifest:
    print(name + '\t' + hashlib.sha256(payload).hexdigest())

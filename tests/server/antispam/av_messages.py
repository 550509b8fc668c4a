#!/usr/bin/python3
"""Writes the antivirus end-to-end inputs into DIR: eicar.com, a signature
database db/ (test.hdb from sigtool --md5 of eicar.com, test.ndb a body
signature of the EICAR string) and messages that carry EICAR in different
ways: nested.eml (an attachment two multiparts deep), rfc822.eml (inside an
attached message), zip.eml (inside a zip attachment), uu.eml (a uuencoded
block in the text), whole.eml (the string in the body text, no MIME) and
clean.eml.

usage: av_messages.py DIR"""
import io, os, subprocess, sys, zipfile
from email.message import EmailMessage
from email.mime.application import MIMEApplication
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
import binascii

EICAR = (b'X5O!P%@AP[4\\PZX54(P^)7CC)7}$' + b'EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*')

out = sys.argv[1]
os.makedirs(os.path.join(out, 'db'), exist_ok=True)
with open(os.path.join(out, 'eicar.com'), 'wb') as f:
    f.write(EICAR)
hdb = subprocess.run(['sigtool', '--md5', 'eicar.com'], cwd=out, check=True, capture_output=True).stdout
with open(os.path.join(out, 'db', 'test.hdb'), 'wb') as f:
    f.write(hdb)
with open(os.path.join(out, 'db', 'test.ndb'), 'w') as f:
    f.write('Eicar-Test-Body:0:*:' + EICAR.hex() + '\n')


def head(m, subject):
    m['From'] = 'Sender <sender@remote.org>'
    m['To'] = 'Alice <alice@d1.com>'
    m['Subject'] = subject
    return m


def attachment(data, name):
    a = MIMEApplication(data, 'octet-stream')
    a.add_header('Content-Disposition', 'attachment', filename=name)
    return a


def save(name, m):
    with open(os.path.join(out, name), 'wb') as f:
        f.write(m.as_bytes().replace(b'\r\n', b'\n').replace(b'\n', b'\r\n'))


inner = MIMEMultipart('mixed')
inner.attach(MIMEText('inner text'))
inner.attach(attachment(EICAR, 'eicar.com'))
outer = head(MIMEMultipart('mixed'), 'nested')
alt = MIMEMultipart('alternative')
alt.attach(MIMEText('plain'))
alt.attach(MIMEText('<p>html</p>', 'html'))
outer.attach(alt)
outer.attach(inner)
outer.attach(attachment(b'harmless data', 'notes.bin'))
save('nested.eml', outer)

attached = head(MIMEMultipart('mixed'), 'inner message')
attached.attach(MIMEText('see attachment'))
attached.attach(attachment(EICAR, 'eicar.com'))
m = head(MIMEMultipart('mixed'), 'forwarded')
m.attach(MIMEText('forwarding'))
m.attach(MIMEMessage(attached))
save('rfc822.eml', m)

buf = io.BytesIO()
with zipfile.ZipFile(buf, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('eicar.com', EICAR)
m = head(MIMEMultipart('mixed'), 'zip')
m.attach(MIMEText('a zip'))
m.attach(attachment(buf.getvalue(), 'files.zip'))
save('zip.eml', m)

uu = b'begin 644 eicar.com\n' + binascii.b2a_uu(EICAR[:45]) + binascii.b2a_uu(EICAR[45:]) + b'`\nend\n'
m = head(EmailMessage(), 'uu')
m.set_content('text before\n' + uu.decode() + 'text after\n')
save('uu.eml', m)

with open(os.path.join(out, 'whole.eml'), 'wb') as f:
    f.write(b'From: sender@remote.org\r\nTo: alice@d1.com\r\nSubject: plain\r\n\r\nbody ' + EICAR + b'\r\n')

m = head(MIMEMultipart('mixed'), 'clean')
m.attach(MIMEText('nothing'))
m.attach(attachment(b'harmless data', 'notes.bin'))
save('clean.eml', m)

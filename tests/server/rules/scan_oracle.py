# Messages built with Python's email package and what a scan of each must
# find: the attachment names of walk()/get_filename() (RFC 2231 and 2047
# decoded, uuencoded blocks inside text parts counted as attachments), the
# text/html and text/plain part counts, and for every key the result over
# the decoded body lines or the names.
#
# Output lines, tab-separated:
#   M <message hex>
#   N <hex of the lower-cased names, each followed by CR LF>
#   C <html parts> <text parts>
#   K <kind> <comparison> <case flags> <value hex> <0|1>
import base64
import re
import subprocess
import sys
from email import policy
from email.charset import Charset, QP
from email.header import decode_header, make_header
from email.mime.application import MIMEApplication
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.parser import BytesParser

UU = subprocess.run(['uuencode', 'payload.bin'], input=b'\x00\x01binary payload with cash inside\xff' * 3,
                    capture_output=True, check=True).stdout.decode()


def qp_text(text, subtype='plain'):
    cs = Charset('utf-8')
    cs.body_encoding = QP
    return MIMEText(text, subtype, cs)


def named(part, disposition):
    part['Content-Disposition'] = disposition
    return part


def messages():
    # 1: nested alternative, QP text, base64 HTML, RFC 2231 and 2047 names.
    m = MIMEMultipart('mixed')
    m['Subject'] = 'one'
    alt = MIMEMultipart('alternative')
    alt.attach(qp_text('Dear friend,\nWin FREE money now!\nCaf\u00e9 cr\u00e8me = tasty\n' + 'long line ' * 20 + '\n'))
    alt.attach(MIMEText('<html><body><p>Click <b>here</b> for cash</p>\n<p>unsubscribe</p></body></html>\n',
                        'html', 'utf-8'))
    m.attach(alt)
    pdf = MIMEApplication(b'%PDF-1.4 fake', 'pdf')
    pdf.add_header('Content-Disposition', 'attachment', filename=('utf-8', '', 'R\u00e9sum\u00e9 Final.PDF'))
    m.attach(pdf)
    exe = MIMEApplication(b'MZ fake', 'octet-stream')
    exe.add_header('Content-Disposition', 'attachment', filename='=?utf-8?b?' +
                   base64.b64encode('Invoice \u20ac.EXE'.encode()).decode() + '?=')
    m.attach(exe)
    cont = MIMEApplication(b'zip', 'zip')
    cont['Content-Disposition'] = ("attachment; filename*0*=utf-8''Caf%C3%A9_; filename*1=\"long name\"; "
                                   "filename*2=\".zip\"")
    m.attach(cont)
    yield m
    # 2: an attached message with its own attachment, a uuencoded block.
    inner = MIMEMultipart('mixed')
    inner['Subject'] = 'inner'
    inner.attach(MIMEText('inner body mentions viagra\n', 'plain', 'us-ascii'))
    doc = MIMEApplication(b'doc', 'msword')
    doc.add_header('Content-Disposition', 'attachment', filename='Report.DOC')
    inner.attach(doc)
    outer = MIMEMultipart('mixed')
    outer['Subject'] = 'two'
    outer.attach(MIMEText('See attached.\nThe file follows:\n' + UU + 'after the block\n', 'plain', 'us-ascii'))
    fwd = MIMEMessage(inner)
    fwd.add_header('Content-Disposition', 'attachment', filename='fwd.eml')
    outer.attach(fwd)
    yield outer
    # 3: one plain part, no MIME at all.
    plain = BytesParser(policy=policy.compat32).parsebytes(
        b'Subject: three\r\nFrom: a@example.com\r\n\r\nJust text\r\nwith FREE words\r\n')
    yield plain
    # 4: deep nesting with the text at the bottom.
    part = MIMEText('deep down FREE\n', 'plain', 'us-ascii')
    for _ in range(5):
        wrap = MIMEMultipart('mixed')
        wrap.attach(part)
        part = wrap
    part['Subject'] = 'four'
    yield part


def name_of(part):
    name = part.get_filename()
    if name is None:
        return None
    if '=?' in name:
        name = str(make_header(decode_header(name)))
    return name


BEGIN = re.compile(rb'^begin [0-7]{3} (\S+)')


def scan(msg):
    names, body, html_parts, text_parts = [], [], 0, 0
    for part in msg.walk():
        name = name_of(part)
        if name is not None:
            names.append(name.encode())
        if part.is_multipart() or part.get_content_type() == 'message/rfc822':
            continue
        ctype = part.get_content_type()
        html_parts += ctype == 'text/html'
        text_parts += ctype == 'text/plain'
        if name is not None or part.get_content_maintype() != 'text':
            continue
        lines = part.get_payload(decode=True).split(b'\n')
        if lines and lines[-1] in (b'', b'\r'):
            lines.pop()
        in_uu = False
        for line in lines:
            line = line[:-1] if line.endswith(b'\r') else line
            if in_uu:
                in_uu = not (line == b'end' or line.startswith(b'end '))
                continue
            m = BEGIN.match(line)
            if m and len(line) > 10:
                in_uu = True
                names.append(m.group(1))
                continue
            body.append((line, ctype == 'text/html'))
    return names, body, html_parts, text_parts


def strip_tags(text):
    return re.sub(rb'<[^>]*>', b'', text)


def test(field, pattern, cmp, case, html=False):
    if case & 2 and html and b'<' in field:
        field = strip_tags(field)
    if not case & 1:
        field, pattern = field.lower(), pattern.lower()
    if cmp in (8, 9):
        items = [i.strip() for i in pattern.split(b';') if i.strip()] if b';' in pattern else [pattern]
        hit = any(i in field for i in items)
        return hit if cmp == 8 else not hit
    return {0: field == pattern, 1: field != pattern, 2: field.startswith(pattern),
            6: not field.startswith(pattern), 3: field.endswith(pattern), 7: not field.endswith(pattern),
            4: pattern in field, 5: pattern not in field}[cmp]


BODY_KEYS = [(4, b'free'), (4, b'FREE'), (5, b'free'), (5, b'zebra'), (0, b'just text'), (2, b'win '),
             (3, b'tasty'), (8, b'zebra;cash'), (9, b'viagra;zebra'), (6, b'the'), (7, b'x'),
             (4, 'cr\u00e8me'.encode()), (4, 'CR\u00c8ME'.encode()), (4, b'here for'), (4, b'follows:'),
             (4, b'binary payload'), (4, b'after the block')]
NAME_KEYS = [(0, b'report.doc'), (3, b'.exe'), (4, 'r\u00e9sum\u00e9'.encode()), (4, 'R\u00c9SUM\u00c9'.encode()),
             (0, b'payload.bin'), (2, 'caf\u00e9_long'.encode()), (5, b'.zip'), (7, b'.pdf'), (4, b'fwd.eml'),
             (4, b'missing')]

for msg in messages():
    raw = msg.as_bytes(policy=policy.compat32.clone(linesep='\r\n'))
    msg = BytesParser(policy=policy.compat32).parsebytes(raw)
    names, body, html_parts, text_parts = scan(msg)
    print('M', raw.hex(), sep='\t')
    print('N', b''.join(n.lower() + b'\r\n' for n in names).hex(), sep='\t')
    print('C', html_parts, text_parts, sep='\t')
    for case in (0, 1, 2):
        for cmp, value in BODY_KEYS:
            results = [test(line, value, cmp, case, html) for line, html in body]
            negative = cmp in (1, 5, 6, 7, 9, 11, 13)
            hit = all(results) if negative else any(results)
            print('K', 6, cmp, case, value.hex(), int(hit), sep='\t')
    for case in (0, 1):
        for cmp, value in NAME_KEYS:
            results = [test(n, value, cmp, case) for n in names]
            negative = cmp in (1, 5, 6, 7, 9, 11, 13)
            hit = all(results) if negative else any(results)
            print('K', 8, cmp, case, value.hex(), int(hit), sep='\t')
    print('K', 14, 8, 0, '', int(bool(names)), sep='\t')
    print('K', 14, 9, 0, '', int(not names), sep='\t')
sys.stdout.flush()

# Modified UTF-7 written from RFC 3501, section 5.1.3: printable ASCII but
# "&" stands for itself, "&" is "&-", anything else is "&" + the Base64
# (with "," for "/", no padding) of its UTF-16BE bytes + "-". Each input line
# is "e <hex of UTF-16BE>" or "d <hex of the coded text>"; each output line
# is the coded text, or the hex of the decoded UTF-16BE.
import base64, re, sys

def encode(s):
    out, run = [], []
    def flush():
        if run:
            b = ''.join(run).encode('utf-16-be', 'surrogatepass')
            out.append('&' + base64.b64encode(b).decode().rstrip('=').replace('/', ',') + '-')
            run.clear()
    for ch in s:
        if 0x20 <= ord(ch) <= 0x7e:
            flush()
            out.append('&-' if ch == '&' else ch)
        else:
            run.append(ch)
    flush()
    return ''.join(out)

def decode(t):
    def run(m):
        p = m.group(1)
        if p == '':
            return '&'
        p = p.replace(',', '/')
        b = base64.b64decode(p + '=' * (-len(p) % 4))
        return b.decode('utf-16-be', 'surrogatepass')
    return re.sub(r'&([^-]*)-', run, t)

for line in sys.stdin.read().splitlines():
    kind, _, arg = line.partition(' ')
    if kind == 'e':
        s = bytes.fromhex(arg).decode('utf-16-be', 'surrogatepass')
        print(encode(s))
    else:
        print(decode(bytes.fromhex(arg).decode('ascii')).encode('utf-16-be', 'surrogatepass').hex())

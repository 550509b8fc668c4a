#!/usr/bin/python3
"""Independent model of the Bayesian filter's tokeniser, message walk and
formulas, used by BayesianTest/MathTest as an oracle.

Commands (one per line on stdin, answers one per line on stdout):
  math FN A X          FN in lngamma, igam, igamc, chisq; answer float.hex
  lgamma X             math.lgamma(X) as float.hex
  mp FN A X            mpmath value (igam, igamc, chisq) as float.hex
  text URLONLY HEX     tokens of the text: hex tokens separated by blanks
  message PATH         tokens of the message file, hex tokens separated by blanks
  prob FOLD PATH       probability of a case file (see read_case); FOLD 1 uses
                       the running products with underflow folding
"""
import binascii
import html
from email.header import decode_header
import re
import math
import sys

# ---- special functions, line by line -----------------------------------------
SMALL_POS = [-0.00119394505138151, 0.0072205994780369098, -0.0096220233604062712,
             -0.042197733607059154, 0.16653861137208051, -0.042002635034033439,
             -0.65587807152025401, 0.57721566490153287, 1.0]
SMALL_NEG = [0.0011333741672438944, 0.0072208372618931703, 0.0096219111550359775,
             -0.042197733437311917, -0.16653861139444134, -0.04200263503402113,
             0.65587807152025368, 0.57721566490153287, -1.0]
STIRLING = [0.0048850261424322706, -0.001880801938119377, 0.00084127232973224976,
            -0.00059523458517656881, 0.00079365077958550706, -0.0027777777777503497,
            0.083333333333333315]
B = [-2163.690827643813, -87238.715228435118, -1104326.8146914642, -6111225.0120052146,
     -16255680.625437006, -20039374.181038152, -8875666.7836507037]
C = [-513.94814844353698, -34035.708405343044, -622744.11640662199, -4814940.3794118818,
     -17854332.87045078, -31386464.076561827, -20993367.17757896]
EPS = 1.192093e-7


def polevl(x, coef, n):
    r = coef[0]
    for i in range(1, n + 1):
        r = r * x + coef[i]
    return r


def p1evl(x, coef, n):
    r = x + coef[0]
    for i in range(1, n):
        r = r * x + coef[i]
    return r


def stirling(x):
    q = (x - 0.5) * math.log(x) - x + 0.91893853320467274
    if x > 1e10:
        return q
    return q + polevl(1.0 / (x * x), STIRLING, 6) / x


def gamma_small(z, u):
    if u == 0:
        return 0.0
    if u >= 0:
        return z / (u * polevl(u, SMALL_POS, 8))
    v = -u
    return z / (v * polevl(v, SMALL_NEG, 8))


def lngamma(x):
    if x == 0 or (x < 0 and x == math.floor(x)) or x > 1.0383e36:
        return 0.0
    if abs(x) > 34:
        if x >= 0:
            return stirling(x)
        q = abs(x)
        p = math.floor(q)
        z = q - p
        if z > 0.5:
            p = p + 1
            z = p - q
        z = q * math.sin(math.pi * z)
        if z == 0:
            return 0.0
        return 1.1447298858494002 - math.log(z) - stirling(q)
    if x >= 13:
        return stirling(x)
    z = 1.0
    u = x
    while u >= 3:
        u = u - 1
        z = z * u
    while u < 2:
        if abs(u) <= 0.03125:
            return math.log(abs(gamma_small(z, u)))
        z = z / u
        u = u + 1
    z = abs(z)
    if u == 2:
        return math.log(z)
    u = u - 2
    return math.log(z) + u * polevl(u, B, 6) / p1evl(u, C, 7)


def igam(a, x):
    if x <= 0 or a <= 0:
        return 0.0
    if x > 1 and x > a:
        return 1 - igamc(a, x)
    e = a * math.log(x) - x - lngamma(a)
    if e < -87.33655:
        return 0.0
    e = math.exp(e)
    r, c, s = a, 1.0, 1.0
    while True:
        r = r + 1
        c = c * x / r
        s = s + c
        if c / s <= EPS:
            break
    return s * e / a


def igamc(a, x):
    if x <= 0 or a <= 0:
        return 1.0
    if x < 1 or x < a:
        return 1 - igam(a, x)
    e = a * math.log(x) - x - lngamma(a)
    if e < -87.33655:
        return 0.0
    e = math.exp(e)
    y = 1 - a
    z = x + y + 1
    c = 0.0
    pkm2, qkm2, pkm1, qkm1 = 1.0, x, x + 1, z * x
    ans = pkm1 / qkm1
    while True:
        c = c + 1
        y = y + 1
        z = z + 2
        yc = y * c
        pk = pkm1 * z - pkm2 * yc
        qk = qkm1 * z - qkm2 * yc
        if qk != 0:
            r = pk / qk
            t = abs((ans - r) / r)
            ans = r
        else:
            t = 1.0
        pkm2, pkm1, qkm2, qkm1 = pkm1, pk, qkm1, qk
        if abs(pk) > 9.223372036854775808e18:
            pkm2 /= 9.223372036854775808e18
            pkm1 /= 9.223372036854775808e18
            qkm2 /= 9.223372036854775808e18
            qkm1 /= 9.223372036854775808e18
        if t <= EPS:
            break
    return ans * e


def chisq(x, dof):
    return igam(dof / 2, x / 2)


# ---- tokeniser ------------------------------------------------------------------
KEPT = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789\\-$.@")


def is_delim(b):
    return b < 0x80 and b not in KEPT


def lower(bs):
    return bytes(b + 32 if 65 <= b <= 90 else b for b in bs)


def host_link(text):
    """Scheme and host of the first http:// link (up to a blank, '"' or "/"),
    trimmed and URL-decoded ("+" is a blank); b"" when nothing follows."""
    i = lower(text).find(b"http://")
    if i + 7 >= len(text):
        return b""
    end = len(text)
    for stop in (b" ", b'"', b"/"):
        j = text.find(stop, i + 7)
        if j != -1 and j < end:
            end = j
    link = text[i:end].rstrip(bytes(range(33)))
    return re.sub(rb"%([0-9A-Fa-f]{2})", lambda m: bytes([int(m.group(1), 16)]),
                  link.replace(b"+", b" "))


def tokens_of(text, url_only=False):
    """(tokens, has8bit) of one text."""
    if url_only:
        if b"http://" not in lower(text):
            return [], False
        text = host_link(text)
    has8 = any(b >= 0x80 for b in text)
    out = []
    cands = []
    cur = bytearray()
    for b in text:
        if is_delim(b):
            cands.append(bytes(cur))
            cur = bytearray()
        else:
            cur.append(b)
    cands.append(bytes(cur))
    for t in cands:
        if len(t) < 3:
            continue
        t = t[:32]
        if all(c in b"0123456789.," for c in t):
            continue
        t = t.rstrip(b",-./").lstrip(b",-./")
        if len(t) < 3:
            continue
        if b";" + lower(t) + b";" in b";fw;re;":
            continue
        out.append(t)
    return out, has8


# ---- message walk ---------------------------------------------------------------
def read_lines(path):
    data = open(path, "rb").read()
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return [l[:-1] if l.endswith(b"\r") else l for l in lines]


class Lines:
    def __init__(self, lines):
        self.lines = lines
        self.pos = 0

    def eof(self):
        return self.pos >= len(self.lines)

    def next(self):
        if self.eof():
            return b""
        self.pos += 1
        return self.lines[self.pos - 1]


def param(value, name):
    low = lower(value)
    i = 0
    while True:
        i = low.find(name + b"=", i)
        if i == -1:
            return b""
        if i == 0 or low[i - 1:i] in (b";", b" ", b"\t"):
            break
        i += 1
    v = value[i + len(name) + 1:]
    if v.startswith(b'"'):
        return v[1:].split(b'"')[0]
    return v.split(b";")[0].strip()


def read_header(src):
    """content type, charset, boundary, name, encoding of one header block."""
    fields = []
    while not src.eof():
        line = src.next()
        if line == b"":
            break
        if line[:1] in (b" ", b"\t") and fields:
            fields[-1] += b" " + line.strip()
        else:
            fields.append(line)
    ctype = charset = boundary = name = enc = b""
    for f in fields:
        k, _, v = f.partition(b":")
        k = lower(k.strip())
        v = v.strip()
        if k == b"content-type":
            ctype = lower(v.split(b";")[0].strip())
            charset = param(v, b"charset")
            boundary = param(v, b"boundary")
            name = param(v, b"name") or name
        elif k == b"content-transfer-encoding":
            enc = lower(v)
        elif k == b"content-disposition":
            if not name:
                name = param(v, b"filename")
    return ctype, charset, boundary, name, enc


def decode(code, line):
    if code == 0:
        s = bytes(c for c in line if c not in b" \t")
        try:
            return binascii.a2b_base64(s + b"=" * (-len(s) % 4))
        except binascii.Error:
            return b""
    if code == 3:
        soft = line.rstrip(b" \t").endswith(b"=")
        body = line.rstrip(b" \t")[:-1] if soft else line
        out = binascii.a2b_qp(body)
        return out if soft else out + b"\r\n"
    return line + b"\r\n"


def cut_trailing(line):
    if not line or is_delim(line[-1]):
        return line, b""
    for i in range(len(line) - 1, -1, -1):
        if is_delim(line[i]):
            return line[:i], line[i + 1:]
    return line, b""


def header_value(lines, name):
    for i, l in enumerate(lines):
        if l == b"":
            break
        if lower(l).startswith(lower(name)):
            v = l[len(name):].strip()
            j = i + 1
            while j < len(lines) and lines[j][:1] in (b" ", b"\t"):
                v += b" " + lines[j][1:].strip()
                j += 1
            return v.strip()
    return b""


class Walk:
    def __init__(self, path):
        self.src = Lines(read_lines(path))
        self.tokens = []
        self.url_only = False
        self.total = 0
        self.lines = 0
        self.line = b""
        self.first = True
        self.header_seen = False
        self.in_body = False
        self.enc = 2
        self.charset = b""
        self.carry = b""
        self.stopped = False

    def urlonly_charset(self, cs):
        if cs and b";" + lower(cs) + b";" in b";gb2312;big5;":
            self.url_only = True

    def add_text(self, text):
        toks, has8 = tokens_of(text, self.url_only)
        self.tokens += toks
        return len(toks), has8

    def body_line(self, text, html):
        if not text:
            return False
        if html and b"<" in text:
            text = strip_html(text)
        if self.charset and any(b >= 0x80 for b in text):
            try:
                text = text.decode(self.charset.decode("latin-1")).encode("utf-8")
            except (LookupError, UnicodeDecodeError):
                pass
        n, _ = self.add_text(text)
        self.total += n
        self.lines += 1
        return self.lines >= 1000 or self.total >= 1024

    def part(self, boundary, depth):
        bnd = b"--" + boundary if boundary else b""
        skip = False
        html = False
        while self.first or not self.src.eof():
            if self.first:
                self.first = False
            else:
                self.line = self.src.next()
            if (bnd and self.line.startswith(bnd)) or not self.header_seen:
                self.carry = b""
                skip = False
                self.header_seen = True
                self.in_body = False
                if self.line == bnd + b"--":
                    return True
                ctype, cs, nb, name, enc = read_header(self.src)
                self.urlonly_charset(cs)
                if ctype == b"message/rfc822":
                    ctype, cs, nb, name, enc = read_header(self.src)
                    self.urlonly_charset(cs)
                self.charset = cs
                html = ctype == b"text/html"
                is_text = ctype == b"" or ctype.split(b"/")[0] == b"text"
                if nb:
                    if depth < 64:
                        if not self.part(nb, depth + 1):
                            return False
                        continue
                    skip = True
                    self.in_body = True
                    continue
                self.enc = {b"base64": 0, b"x-uuencode": 1, b"uuencode": 1,
                            b"quoted-printable": 3}.get(enc, 2)
                skip = bool(name) or not is_text
                self.in_body = True
                continue
            if not self.in_body or skip:
                continue
            if self.enc == 2:
                body = self.line
            else:
                body, self.carry = cut_trailing(self.carry + decode(self.enc, self.line[:255]))
                self.carry = self.carry[:255]
            if self.body_line(body, html):
                return False
        return True


def strip_html(text):
    """Tags removed, <br> as a blank, entities decoded, the first http link's
    scheme and host appended."""
    link = host_link(text) if b"http://" in lower(text) else b""
    out = re.sub(rb"(?i)<br\s*/?>", b" ", text)
    out = re.sub(rb"<[^>]*>", b"", out)
    out = html.unescape(out.decode("latin-1")).encode("utf-8")
    return out + (b" " + link if link else b"")


def decode_words(value):
    out = b""
    for text, cs in decode_header(value.decode("latin-1")):
        if isinstance(text, str):
            out += text.encode("latin-1")
        elif cs:
            out += text.decode(cs, "replace").encode("utf-8")
        else:
            out += text
    return out


def message_tokens(path):
    lines = read_lines(path)
    w = Walk(path)
    ctype_line = header_value(lines, b"Content-Type:")
    w.urlonly_charset(param(ctype_line, b"charset"))
    for name in (b"Subject:", b"From:"):
        n, _ = w.add_text(decode_words(header_value(lines, name)))
        w.total += n
    sys.setrecursionlimit(10000)
    w.part(b"", 1)
    return w.tokens


# ---- probability ----------------------------------------------------------------
def read_case(path):
    """Line 1: spamN hamN; then 'token spam ham' (hex token) for the store;
    a line '-' ; then the message's hex tokens, one per line."""
    lines = open(path).read().split("\n")
    spam_n, ham_n = (int(v) for v in lines[0].split())
    store = {}
    i = 1
    while lines[i] != "-":
        t, s, h = lines[i].split()
        store[lower(bytes.fromhex(t))] = (int(s), int(h))
        i += 1
    words = [bytes.fromhex(l) for l in lines[i + 1:] if l]
    return spam_n, ham_n, store, words


def probability(spam_n, ham_n, store, words, fold):
    spam_n = spam_n or 1
    ham_n = ham_n or 1
    vals = []
    for w in words:
        rec = store.get(lower(w))
        if rec is None:
            continue
        spam, ham = rec
        s = spam / spam_n
        h = ham / ham_n
        p = 0.5 if s + h == 0 else s / (s + h)
        n = spam + ham
        vals.append((n * p + 0.225) / (n + 0.45))
    vals.sort(key=lambda f: -abs(f - 0.5))
    n = min(len(vals), 150)
    if n == 0:
        return 0.5
    if fold:
        H = S = 1.0
        lnh = lns = 0.0
        for f in vals[:n]:
            H *= f
            S *= 1 - f
            if H <= 4.9406564584124654e-324:
                if H != 0:
                    lnh += math.log(H)
                H = 1.0
            if S <= 4.9406564584124654e-324:
                if S != 0:
                    lns += math.log(S)
                S = 1.0
        lnh += math.log(H)
        lns += math.log(S)
    else:
        lnh = sum(math.log(f) for f in vals[:n])
        lns = sum(math.log1p(-f) for f in vals[:n])
    return (chisq(-2 * lns, 2 * n) - chisq(-2 * lnh, 2 * n) + 1) / 2


def main():
    fns = {"lngamma": lambda a, x: lngamma(x), "igam": igam, "igamc": igamc, "chisq": chisq}
    for raw in sys.stdin:
        parts = raw.split()
        if not parts:
            continue
        cmd = parts[0]
        if cmd == "math":
            print(fns[parts[1]](float.fromhex(parts[2]), float.fromhex(parts[3])).hex())
        elif cmd == "lgamma":
            print(math.lgamma(float.fromhex(parts[1])).hex())
        elif cmd == "mp":
            import mpmath
            mpmath.mp.dps = 30
            a, x = float.fromhex(parts[2]), float.fromhex(parts[3])
            if parts[1] == "chisq":
                a, x = a / 2, x / 2
            v = mpmath.gammainc(a, 0, x, regularized=True) if parts[1] != "igamc" \
                else mpmath.gammainc(a, x, mpmath.inf, regularized=True)
            print(float(v).hex())
        elif cmd == "text":
            text = bytes.fromhex(parts[2]) if len(parts) > 2 else b""
            print(" ".join(t.hex() for t in tokens_of(text, parts[1] == "1")[0]))
        elif cmd == "message":
            print(" ".join(t.hex() for t in message_tokens(parts[1])))
        elif cmd == "prob":
            print(probability(*read_case(parts[2]), fold=parts[1] == "1").hex())
        sys.stdout.flush()


if __name__ == "__main__":
    main()

# A model of the engine-4 (ephemeral) signature in two variants, read from
# stdin as "SEED SEPARATOR HEXTEXT" lines; prints "OURS REFERENCE" per line.
#
# OURS: lines split at the separator taken literally, empty lines at the end
# dropped, lines "0" counted as 0 and passed over when a section is picked;
# a section's scan ends once the end offset inside a line is above 0.
# REFERENCE: as OURS, but seed 0 is taken as 42, empty lines are passed over
# like lines "0", and the scan ends once that offset is not 0 (also below 0).
import hashlib
import sys

MASK = (1 << 48) - 1


class Rand48:
    def __init__(self, seed):
        self.x = ((seed & 0xFFFFFFFF) << 16 | 0x330E) & MASK

    def __call__(self, scale):
        self.x = (self.x * 0x5DEECE66D + 11) & MASK
        return self.x / float(1 << 48) * scale


def razor_base64(hexdigits):
    alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/'
    out = []
    for pos in range(0, len(hexdigits), 3):
        g = (hexdigits[pos:pos + 3] + '000')[:4]
        v = int(g[1] + g[0], 16) + 256 * int(g[3] + g[2], 16)
        for start in (0, 6):
            six = 0
            for bit in range(6):
                six = six << 1 | (v >> (start + bit)) & 1
            out.append(alphabet[six])
    return ''.join(out).replace('/', '_').replace('+', '-')


def signature(seed, sep, text, reference):
    if reference and seed == 0:
        seed = 42
    lines = text.split(bytes([sep]))
    while lines and lines[-1] == b'':
        lines.pop()
    n = len(lines)
    rand = Rand48(seed)
    lineno = [int(n * (rand(100 / 6) + 100 / 6 * i) / 100) for i in range(6)]
    off1 = [rand(50) + 50 * j for j in range(2)]
    off2 = [rand(50) + 50 * j for j in range(2)]

    def passed_over(i):
        return i < 0 or i >= n or lines[i] == b'0' or (reference and lines[i] == b'')

    def size(a, b):
        return sum(0 if passed_over(i) else len(lines[i]) for i in range(a, b + 1))

    def section(l1, l2, a, b):
        first = first_off = last = last_off = 0
        if l2 >= l1:
            total = 0
            i = l1
            while i <= l2 and i < n:
                if not passed_over(i):
                    length = len(lines[i])
                    total += length
                    if a < total and first_off == 0:
                        first, first_off = i, length + a - total
                    if b < total:
                        last, last_off = i, length + b - total
                    if (last_off != 0) if reference else (last_off > 0):
                        break
                i += 1
        first_off = max(first_off, 0)
        last_off = max(last_off, 0)
        line = lambda i: lines[i] if 0 <= i < n else b''
        if last != first:
            return line(first)[first_off:] + b''.join(line(i) for i in range(first + 1, last)) + line(last)[:last_off]
        return line(first)[first_off:first_off + max(last_off - first_off + 1, 0)]

    s1 = size(lineno[1], lineno[2])
    s2 = size(lineno[3], lineno[4])
    x = section(lineno[1], lineno[2], int(s1 * off1[0] / 100), int(s1 * off1[1] / 100))
    y = section(lineno[3], lineno[4], int(s2 * off2[0] / 100), int(s2 * off2[1] / 100))
    signed = x + y if len(x) + len(y) >= 129 else text
    return razor_base64(hashlib.sha1(signed).hexdigest())


for row in sys.stdin:
    seed, sep, hextext = (row.split() + [''])[:3]
    text = bytes.fromhex(hextext)
    print(signature(int(seed), int(sep), text, False), signature(int(seed), int(sep), text, True))

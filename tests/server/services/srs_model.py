#!/usr/bin/python3
"""Reference model of sender rewriting for the SRS tests.

Reads lines on stdin, tab-separated:
  secret, unix UTC seconds of the clock, zone bias in minutes (UTC = local +
  bias), address, then the server's answers: forward through fwd1.test,
  forward of that through fwd2.test, forward of that through fwd3.test,
  reverse of the first, reverse of the second, recursive reverse of the second.
Builds each answer from the published scheme (SRS0=HHH=TT=domain=local@fwd,
SRS1=HHH=first=<sep>HHH=TT=domain=local@fwd2) with the hash as hashlib.sha1
hex of secret + TT + domain + local@forwarder + secret and TT the local day
modulo 1024, and prints one line per field that differs ("OK" when none).
"""
import hashlib
import sys


def sha(secret, tt, domain, local_at):
    return hashlib.sha1((secret + str(tt) + domain + local_at + secret).encode("latin-1")).hexdigest()


def parse(addr):
    """(kind, fields) of a bare address: kind 'plain', 'srs0' or 'srs1'."""
    if len(addr) > 4 and addr[:4] in ("SRS0", "SRS1") and addr[4] in "=+-":
        if addr[3] == "0":
            h, tt, dom, rest = addr[5:].split("=", 3)
            local, fwd = rest.split("@", 1)
            return "srs0", dict(sep=addr[4], hash=h, tt=tt, dom=dom, local=local, fwd=fwd)
        fh, first, rest = addr[5:].split("=", 2)
        sep = rest[0]
        kind, f = parse("SRS0" + rest)
        f.update(firsthash=fh, first=first, sep=sep)
        return "srs1", f
    local, dom = addr.split("@", 1)
    return "plain", dict(local=local, dom=dom)


def forward(secret, day, addr, ours):
    kind, f = parse(addr)
    if kind == "plain":
        h = sha(secret, day, f["dom"], f["local"] + "@" + ours)
        return "SRS0=%s=%d=%s=%s@%s" % (h, day, f["dom"], f["local"], ours)
    tail = "%s%s=%s=%s=%s@%s" % (f["sep"], f["hash"], f["tt"], f["dom"], f["local"], ours)
    if kind == "srs0":
        h = sha(secret, int(f["tt"]), f["fwd"], f["local"] + "@" + ours)
        return "SRS1=%s=%s=%s" % (h, f["fwd"], tail)
    return "SRS1=%s=%s=%s" % (f["firsthash"], f["first"], tail)


def reverse(addr, recursive):
    kind, f = parse(addr)
    if kind == "plain":
        return addr
    if kind == "srs0":
        out = f["local"] + "@" + f["dom"]
    else:
        out = "SRS0%s%s=%s=%s=%s@%s" % (f["sep"], f["hash"], f["tt"], f["dom"], f["local"], f["first"])
    if recursive:
        return reverse(out, False)
    return out


def main():
    bad = 0
    for n, line in enumerate(sys.stdin.read().split("\n")):
        if not line:
            continue
        secret, unix, bias, addr, f1, f2, f3, r1, r2, r2r = line.split("\t")
        day = ((int(unix) - int(bias) * 60) // 86400) % 1024
        e1 = forward(secret, day, addr, "fwd1.test")
        e2 = forward(secret, day, e1, "fwd2.test")
        e3 = forward(secret, day, e2, "fwd3.test")
        want = [("forward", "<%s>" % e1, f1), ("forward twice", "<%s>" % e2, f2),
                ("forward thrice", "<%s>" % e3, f3), ("reverse", "<%s>" % reverse(e1, False), r1),
                ("reverse SRS1", "<%s>" % reverse(e2, False), r2),
                ("reverse SRS1 recursively", "<%s>" % reverse(e2, True), r2r)]
        if reverse(e2, True) != addr:
            print("line %d: the model's own round trip fails for %s" % (n, addr))
            bad += 1
        for what, expected, got in want:
            if expected != got:
                print("line %d (%s): %s: expected %s, got %s" % (n, addr, what, expected, got))
                bad += 1
    if not bad:
        print("OK")


main()

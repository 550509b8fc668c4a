#!/usr/bin/python3
# python3-spf's check2 on (IP, sender, HELO) rows, its DNS lookups sent to one
# server on a loopback port through dnspython. Argument: the port. Input: one
# row a line, fields separated by tabs. Output: one result code a line
# (pass 4, fail 3, softfail 6, neutral 5, none 1, temperror 2, permerror 0).
import sys

import dns.exception
import dns.resolver
import spf

PORT = int(sys.argv[1])
RESOLVER = dns.resolver.Resolver(configure=False)
RESOLVER.nameservers = ['127.0.0.1']
RESOLVER.port = PORT
RESOLVER.lifetime = 5
RESOLVER.cache = None


def lookup(name, qtype, strict=True, timeout=20):
    found = []
    try:
        for rdata in RESOLVER.resolve(name, qtype, tcp=False, search=False, raise_on_no_answer=True):
            if qtype in ('A', 'AAAA'):
                found.append(((name, qtype), rdata.address))
            elif qtype == 'MX':
                found.append(((name, qtype), (rdata.preference, rdata.exchange)))
            elif qtype == 'PTR':
                found.append(((name, qtype), rdata.target.to_text(True)))
            elif qtype in ('TXT', 'SPF'):
                found.append(((name, qtype), list(rdata.strings)))
    except (dns.resolver.NoAnswer, dns.resolver.NXDOMAIN):
        pass
    except (dns.exception.Timeout, dns.resolver.NoNameservers) as x:
        raise spf.TempError('DNS ' + str(x))
    return found


spf.DNSLookup = lookup
CODES = {'pass': 4, 'fail': 3, 'softfail': 6, 'neutral': 5, 'none': 1, 'temperror': 2, 'permerror': 0}
for line in sys.stdin:
    line = line.rstrip('\n')
    if not line:
        continue
    ip, sender, helo = (line.split('\t') + ['', '', ''])[:3]
    result, _ = spf.check2(i=ip, s=sender, h=helo)
    print(CODES[result])

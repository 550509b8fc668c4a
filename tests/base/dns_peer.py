# A hostile DNS server for the DNS client tests: one UDP socket on 127.0.0.1
# with an ephemeral port, printed first. The first label of the question
# that is not a number picks the answer (so "2.0.0.127.servfail.peer" is
# answered as "servfail"):
#   many      60 A records 10.0.0.1 .. 10.0.0.60
#   txt       a TXT record of the strings "abc" and "def", then an A, an MX
#             and a CNAME record
#   servfail  result code 2; refused: result code 5
#   nodata    result code 0 without records
#   wrongid   three replies: another ID (A 9.9.9.9), another question name
#             (A 8.8.8.8), then the right one (A 1.2.3.4)
#   junk      a datagram that is no reply at all, then the right one (A 1.2.3.4)
#   loop      an answer whose name is a pointer to itself
#   loop2     an answer whose name is a label and a pointer forward to a
#             pointer back at that label
#   pastend   a good A record, then one whose data length runs past the end
#   labelend  an answer whose name's label runs past the end
#   badlen    an A record with 5 data bytes, an AAAA record with 4, then a good A
#   silent    no answer
#   count     a TXT record with the number of questions seen (count excluded)
#   crlftxt   TXT questions: a TXT record "listed\r\nX-Injected: yes"; others A 127.0.0.2
#   txtfail   TXT questions: result code 2; others A 127.0.0.2
# A reverse name (ending in in-addr.arpa) is picked by the address's last octet:
#   1  PTR records "mail.peer.example" and "evil\r\nX-Injected: yes.example"
#   2  result code 2;  3  result code 3
#   4  a PTR record "bad\r\nname.example" only
# Every other name gets A 127.0.0.2.
import socket, struct, sys

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('127.0.0.1', 0))
print(s.getsockname()[1], flush=True)
seen = 0


def rr(name, rtype, data, ttl=60):
    return name + struct.pack('>HHIH', rtype, 1, ttl, len(data)) + data


def name(*labels):
    return b''.join(bytes([len(l)]) + l for l in labels) + b'\x00'


def a(ip):
    return socket.inet_aton(ip)


PTR = b'\xc0\x0c'  # the question name
while True:
    query, peer = s.recvfrom(4096)
    qid, = struct.unpack('>H', query[:2])
    pos, labels = 12, []
    while query[pos]:
        labels.append(query[pos + 1:pos + 1 + query[pos]].decode())
        pos += 1 + query[pos]
    question = query[12:pos + 5]
    qtype, = struct.unpack('>H', question[-4:-2])
    lower = [l.lower() for l in labels]
    reverse = lower[-2:] == ['in-addr', 'arpa']
    first = next((l for l in lower if not l.isdigit()), '')
    if first != 'count':
        seen += 1

    def reply(answers, rcode=0, ident=qid, q=question, count=None):
        n = len(answers) if count is None else count
        head = struct.pack('>HHHHHH', ident, 0x8180 | rcode, 1, n, 0, 0)
        s.sendto(head + q + b''.join(answers), peer)

    if reverse:
        octet = lower[0] if lower else ''
        good, evil = name(b'mail', b'peer', b'example'), name(b'evil\r\nX-Injected: yes', b'example')
        if octet == '1':
            reply([rr(PTR, 12, good), rr(PTR, 12, evil)])
        elif octet == '2':
            reply([], 2)
        elif octet == '3':
            reply([], 3)
        else:
            reply([rr(PTR, 12, name(b'bad\r\nname', b'example'))])
    elif first == 'crlftxt' and qtype == 16:
        text = b'listed\r\nX-Injected: yes'
        reply([rr(PTR, 16, bytes([len(text)]) + text)])
    elif first == 'txtfail' and qtype == 16:
        reply([], 2)
    elif first == 'many':
        reply([rr(PTR, 1, a('10.0.0.%d' % i)) for i in range(1, 61)])
    elif first == 'txt':
        reply([rr(PTR, 16, b'\x03abc\x03def'), rr(PTR, 1, a('5.6.7.8')),
               rr(PTR, 15, b'\x00\x0a\x04mail' + PTR), rr(PTR, 5, b'\x05other' + PTR)])
    elif first == 'servfail':
        reply([], 2)
    elif first == 'refused':
        reply([], 5)
    elif first == 'nodata':
        reply([])
    elif first == 'wrongid':
        reply([rr(PTR, 1, a('9.9.9.9'))], ident=(qid + 1) & 0xFFFF)
        other = b'\x05other\x04peer\x00' + question[-4:]
        reply([rr(PTR, 1, a('8.8.8.8'))], q=other)
        reply([rr(PTR, 1, a('1.2.3.4'))])
    elif first == 'junk':
        s.sendto(b'\x00', peer)
        reply([rr(PTR, 1, a('1.2.3.4'))])
    elif first == 'loop':
        at = 12 + len(question)
        reply([rr(struct.pack('>H', 0xC000 | at), 1, a('1.1.1.1'))])
    elif first == 'loop2':
        at = 12 + len(question)
        # at: label "x", then a pointer to at+4; at+4: a pointer back to at.
        name = b'\x01x' + struct.pack('>H', 0xC000 | (at + 4)) + struct.pack('>H', 0xC000 | at)
        reply([name + struct.pack('>HHIH', 1, 1, 60, 4) + a('1.1.1.1')])
    elif first == 'pastend':
        bad = PTR + struct.pack('>HHIH', 1, 1, 60, 200) + a('2.2.2.2')
        reply([rr(PTR, 1, a('1.2.3.4')), bad])
    elif first == 'labelend':
        reply([b'\x3fabc'], count=1)
    elif first == 'badlen':
        reply([rr(PTR, 1, a('3.3.3.3') + b'\x00'), rr(PTR, 28, b'\x00' * 4), rr(PTR, 1, a('1.2.3.4'))])
    elif first == 'silent':
        pass
    elif first == 'count':
        text = str(seen).encode()
        reply([rr(PTR, 16, bytes([len(text)]) + text)])
    else:
        reply([rr(PTR, 1, a('127.0.0.2'))])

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
#   tc...     (names starting with "tc") UDP: TC set with A 9.9.9.9; over TCP
#             (a listener on the same port) by name:
#               tcwhole  A 1.2.3.4 and 1.2.3.5;  tcbytes  the same a byte a write
#               tchalf   the length and half the reply, then closed
#               tcshort  one byte of the length, then closed
#               tcnone   closed without a reply
#               tcwrongid  the reply with another ID
#               tctc     the reply with TC set again
# A reverse name (ending in in-addr.arpa) is picked by the address's last octet:
#   1  PTR records "mail.peer.example" and "evil\r\nX-Injected: yes.example"
#   2  result code 2;  3  result code 3
#   4  a PTR record "bad\r\nname.example" only
# Every other name gets A 127.0.0.2.
import socket, struct, sys, threading

# A TCP listener and the UDP socket on one port.
while True:
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    t.bind(('127.0.0.1', 0))
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind(('127.0.0.1', t.getsockname()[1]))
        break
    except OSError:
        t.close()
        s.close()
t.listen(8)
print(s.getsockname()[1], flush=True)
seen = 0


def question_of(query):
    pos, labels = 12, []
    while query[pos]:
        labels.append(query[pos + 1:pos + 1 + query[pos]].decode())
        pos += 1 + query[pos]
    return query[12:pos + 5], [l.lower() for l in labels]


def recv_exactly(conn, n):
    data = b''
    while len(data) < n:
        more = conn.recv(n - len(data))
        if not more:
            return None
        data += more
    return data


def serve_tcp(conn):
    try:
        head = recv_exactly(conn, 2)
        query = head and recv_exactly(conn, struct.unpack('>H', head)[0])
        if not query:
            return
        qid, = struct.unpack('>H', query[:2])
        question, lower = question_of(query)
        first = next((l for l in lower if not l.isdigit()), '')
        flags = 0x8180 | (0x0200 if first == 'tctc' else 0)
        ident = (qid + 1) & 0xFFFF if first == 'tcwrongid' else qid
        answers = [rr(PTR, 1, a('1.2.3.4')), rr(PTR, 1, a('1.2.3.5'))]
        msg = struct.pack('>HHHHHH', ident, flags, 1, len(answers), 0, 0) + question + b''.join(answers)
        framed = struct.pack('>H', len(msg)) + msg
        if first == 'tchalf':
            conn.sendall(framed[:2 + len(msg) // 2])
        elif first == 'tcshort':
            conn.sendall(framed[:1])
        elif first == 'tcbytes':
            for i in range(len(framed)):
                conn.sendall(framed[i:i + 1])
        elif first != 'tcnone':
            conn.sendall(framed)
    except OSError:
        pass
    finally:
        conn.close()


def tcp_loop():
    while True:
        conn, _ = t.accept()
        threading.Thread(target=serve_tcp, args=(conn,), daemon=True).start()



def rr(name, rtype, data, ttl=60):
    return name + struct.pack('>HHIH', rtype, 1, ttl, len(data)) + data


def name(*labels):
    return b''.join(bytes([len(l)]) + l for l in labels) + b'\x00'


def a(ip):
    return socket.inet_aton(ip)


PTR = b'\xc0\x0c'  # the question name
threading.Thread(target=tcp_loop, daemon=True).start()
while True:
    query, peer = s.recvfrom(4096)
    qid, = struct.unpack('>H', query[:2])
    question, lower = question_of(query)
    qtype, = struct.unpack('>H', question[-4:-2])
    reverse = lower[-2:] == ['in-addr', 'arpa']
    first = next((l for l in lower if not l.isdigit()), '')
    if first != 'count':
        seen += 1

    def reply(answers, rcode=0, ident=qid, q=question, count=None, flags=0x8180):
        n = len(answers) if count is None else count
        head = struct.pack('>HHHHHH', ident, flags | rcode, 1, n, 0, 0)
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
    elif first.startswith('tc'):
        reply([rr(PTR, 1, a('9.9.9.9'))], flags=0x8380)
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

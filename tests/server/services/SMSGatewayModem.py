# A GSM modem on a pseudo-terminal for the SMS gateway tests.
#
#   SMSGatewayModem.py
#
# Prints the terminal's path first. Then it answers the AT commands written
# to it in PDU mode and prints "cmd <command>" for each (a PDU sent after
# the prompt as "pdu <hex>"). Its message store is filled from stdin:
#   store <index> <pdu>   prints "stored <index>"
#   silent on|off         stop or resume answering "AT+CMGL" (prints "silent <state>")
#   pin on|off            "AT+CPIN?" answers "SIM PIN" or "READY" (prints "pin <state>")
# AT+CMGL=4 lists the stored messages by index, each as a "+CMGL:" line and
# its PDU line; AT+CMGD=<n> deletes one; AT+CMGS answers "> " and takes the
# PDU up to Ctrl-Z.
import os, pty, select, sys, termios, tty

master, slave = pty.openpty()
tty.setraw(slave)
attrs = termios.tcgetattr(slave)
attrs[3] &= ~termios.ECHO
termios.tcsetattr(slave, termios.TCSANOW, attrs)
print(os.ttyname(slave), flush=True)

store = {}
silent = False
pin = False
buf = b''
pdu_mode = False


def out(text):
    os.write(master, text.encode('latin-1'))


def command(line):
    global pdu_mode
    print('cmd ' + line, flush=True)
    if line.startswith('AT+CMGL'):
        if silent:
            return
        text = ''
        for i in sorted(store):
            text += '\r\n+CMGL: %d,1,,%d\r\n%s' % (i, len(store[i]) // 2 - 1, store[i])
        out(text + '\r\n\r\nOK\r\n')
    elif line.startswith('AT+CMGD='):
        store.pop(int(line[8:]), None)
        out('\r\nOK\r\n')
    elif line.startswith('AT+CMGS='):
        pdu_mode = True
        out('\r\n> ')
    elif line.startswith('AT+CPIN?'):
        out('\r\n+CPIN: %s\r\n\r\nOK\r\n' % ('SIM PIN' if pin else 'READY'))
    else:
        out('\r\nOK\r\n')


while True:
    ready, _, _ = select.select([master, sys.stdin], [], [])
    if sys.stdin in ready:
        line = sys.stdin.readline()
        if not line:
            break
        words = line.split()
        if words[0] == 'store':
            store[int(words[1])] = words[2] if len(words) > 2 else ''
            print('stored ' + words[1], flush=True)
        elif words[0] == 'pin':
            pin = words[1] == 'on'
            print('pin ' + words[1], flush=True)
        elif words[0] == 'silent':
            silent = words[1] == 'on'
            print('silent ' + words[1], flush=True)
    if master in ready:
        try:
            data = os.read(master, 4096)
        except OSError:
            data = b''
        if not data:
            continue
        buf += data
        while True:
            if pdu_mode:
                end = buf.find(b'\x1a')
                if end < 0:
                    break
                print('pdu ' + buf[:end].decode('latin-1').strip(), flush=True)
                buf = buf[end + 1:]
                pdu_mode = False
                out('\r\n+CMGS: 1\r\n\r\nOK\r\n')
                continue
            cut = min([p for p in (buf.find(b'\r'), buf.find(b'\n'), buf.find(b'\x1a')) if p >= 0], default=-1)
            if cut < 0:
                break
            line = buf[:cut].decode('latin-1').strip()
            buf = buf[cut + 1:]
            if line:
                command(line)

#!/usr/bin/python3
"""A GSM modem on a pseudo-terminal, answering AT commands by script.

Usage: fake_modem.py LINK SCRIPT RECORD

LINK becomes a symbolic link to the terminal's slave side; the modem prints
"ready" on stdout once it listens. SCRIPT is a JSON object:

  {"rules": [{"command": "AT+CPIN?", "replies": ["\\r\\n+CPIN: SIM PIN\\r\\n\\r\\nOK\\r\\n"]}, ...],
   "default": "\\r\\nOK\\r\\n", "echo": false, "bytewise": false, "store": null, "silent_from": null}

A command line (ended by CR, the LF after it ignored) is answered by the
first rule whose "command" it starts with; its replies are given in turn and
the last one repeats. A reply of null is silence. "AT+CMGS=" is answered
with the prompt "\r\n> " unless a rule says otherwise; the PDU that follows, up to Ctrl-Z (or ESC, which cancels),
is matched as "PDU:<hex>". A lone Ctrl-Z is recorded as "^Z" and not
answered. Without a rule the default reply is given (null: silence).
"echo" sends each command back until "ATE0"; "bytewise" writes every reply
one byte at a time. "silent_from" (a command prefix) makes the modem go
silent for good at the first command line starting with it: that line and
every one after it (PDUs too) are recorded and never answered. RECORD gets
each command line as it came, one a line.

"store" names the modem's message store, a text file of "<index> <pdu>"
lines (a later line for an index replaces an earlier one), which the test
may add to between commands. Unless a rule takes them, "AT+CMGL" lists the
stored messages by index as "+CMGL:" lines each followed by its PDU, and
"AT+CMGD=<n>" deletes message n from the file before answering OK.
"""
import json
import os
import pty
import sys
import termios
import tty


def main():
    link, script_path, record_path = sys.argv[1:4]
    with open(script_path) as f:
        script = json.load(f)
    rules = script.get("rules", [])
    default = script.get("default", "\r\nOK\r\n")
    echo = script.get("echo", False)
    bytewise = script.get("bytewise", False)
    store_path = script.get("store")
    silent_from = script.get("silent_from")
    silent = False
    used = [0] * len(rules)

    master, slave = pty.openpty()
    tty.setraw(master)
    tty.setraw(slave)
    attrs = termios.tcgetattr(slave)
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(os.ttyname(slave), link)
    record = open(record_path, "a", buffering=1, encoding="latin-1", newline="\n")
    sys.stdout.write("ready\n")
    sys.stdout.flush()

    def send(text):
        data = text.encode("latin-1")
        if bytewise:
            for i in range(len(data)):
                os.write(master, data[i:i + 1])
        else:
            os.write(master, data)

    def read_store():
        messages = {}
        if os.path.exists(store_path):
            with open(store_path, encoding="latin-1") as f:
                for entry in f:
                    words = entry.split()
                    if words:
                        messages[int(words[0])] = words[1] if len(words) > 1 else ""
        return messages

    def write_store(messages):
        with open(store_path + ".new", "w", encoding="latin-1", newline="\n") as f:
            for index in sorted(messages):
                f.write("%d %s\n" % (index, messages[index]))
        os.replace(store_path + ".new", store_path)

    def answer(line):
        nonlocal silent
        if silent_from is not None and line.startswith(silent_from):
            silent = True
        if silent:
            return None
        for i, rule in enumerate(rules):
            if line.startswith(rule["command"]):
                replies = rule["replies"]
                reply = replies[min(used[i], len(replies) - 1)]
                used[i] += 1
                return reply
        if store_path and line.startswith("AT+CMGL"):
            messages = read_store()
            text = ""
            for index in sorted(messages):
                pdu = messages[index]
                text += "\r\n+CMGL: %d,1,,%d\r\n%s" % (index, len(pdu) // 2 - 1, pdu)
            return text + "\r\n\r\nOK\r\n"
        if store_path and line.startswith("AT+CMGD="):
            messages = read_store()
            try:
                messages.pop(int(line[8:]), None)
            except ValueError:
                return "\r\nERROR\r\n"
            write_store(messages)
            return "\r\nOK\r\n"
        return "\r\n> " if line.startswith("AT+CMGS=") and default is not None else default

    buffer = b""
    in_pdu = False
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            return
        if not chunk:
            return
        buffer += chunk
        while True:
            if in_pdu:
                ends = [i for i in (buffer.find(b"\x1a"), buffer.find(b"\x1b")) if i >= 0]
                if not ends:
                    break
                end = min(ends)
                pdu, cancelled = buffer[:end].lstrip(b"\n").decode("latin-1"), buffer[end] == 0x1b
                buffer = buffer[end + 1:]
                in_pdu = False
                line = ("PDU-CANCELLED:" if cancelled else "PDU:") + pdu
                record.write(line + "\n")
                reply = None if cancelled else answer(line)
                if reply is not None:
                    send(reply)
                continue
            buffer = buffer.lstrip(b"\n")
            if buffer.startswith(b"\x1a"):
                record.write("^Z\n")
                buffer = buffer[1:]
                continue
            end = buffer.find(b"\r")
            if end < 0:
                break
            line = buffer[:end].decode("latin-1")
            buffer = buffer[end + 1:]
            if not line:
                continue
            record.write(line + "\n")
            if echo:
                send(line + "\r")
                if line.upper().startswith("ATE0"):
                    echo = False
            reply = answer(line)
            if line.startswith("AT+CMGS="):
                in_pdu = True
            if reply is not None:
                send(reply)


if __name__ == "__main__":
    main()

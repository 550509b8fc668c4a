#!/usr/bin/python3
"""The confirmation page of the challenge-response, as the tests drive it.

usage:
  challenge_page.py confirm DB HELD_FOLDER CODE RELEASE_FOLDER
      reads HELD_FOLDER/challenge.dat (sender, recipient, code, client IP as
      four 256-byte short strings), compares CODE with the stored code
      (blanks and letter case do not count), sets the status of the pair's
      rows in the challenge store DB to "1", moves every held message (a
      NAME.tmp with its NAME.dat) to RELEASE_FOLDER and removes the held
      folder. Exit 0 when confirmed, 2 for a wrong code, 1 for anything else.
  challenge_page.py --expire DAYS DB ROOT...
      removes every held folder below the ROOTs (a folder holding
      challenge.dat) whose files are all older than DAYS days, with the
      pending rows of its folder name; prints each removed folder.
The store is table challenges(sender, recipient, status, folder, ...) of the
SQLite file DB; it is written with a busy timeout, as the server writes it
at the same time.
"""
import os
import shutil
import sqlite3
import struct
import sys
import time


def read_challenge(folder):
    with open(os.path.join(folder, 'challenge.dat'), 'rb') as f:
        data = f.read()
    if len(data) != 1024:
        raise ValueError('challenge.dat is %d bytes' % len(data))
    return [v.decode('latin-1') for v in struct.unpack('256p256p256p256p', data)]


def normal_code(code):
    return ''.join(code.split()).upper()


def connect(db):
    return sqlite3.connect(db, timeout=30)


def confirm(db, held, code, release):
    sender, recipient, stored_code, _ip = read_challenge(held)
    if normal_code(code) != normal_code(stored_code):
        return 2
    con = connect(db)
    with con:
        con.execute("UPDATE challenges SET status = '1' WHERE lower(sender) = lower(?) AND lower(recipient) = lower(?)",
                    (sender, recipient))
    con.close()
    os.makedirs(release, exist_ok=True)
    for name in sorted(os.listdir(held)):
        if not name.endswith('.tmp'):
            continue
        base = name[:-4]
        if not os.path.exists(os.path.join(held, base + '.dat')):
            continue
        shutil.move(os.path.join(held, name), os.path.join(release, name))
        shutil.move(os.path.join(held, base + '.dat'), os.path.join(release, base + '.dat'))
    shutil.rmtree(held)
    return 0


def expire(days, db, roots):
    limit = time.time() - days * 86400
    old = []
    for root in roots:
        for folder, _dirs, files in os.walk(root):
            if 'challenge.dat' not in files:
                continue
            times = [os.path.getmtime(os.path.join(folder, f)) for f in files]
            if max(times) < limit:
                old.append(folder)
    con = connect(db)
    for folder in old:
        shutil.rmtree(folder)
        with con:
            con.execute("DELETE FROM challenges WHERE folder = ? AND status = '2'", (os.path.basename(folder),))
        print(folder)
    con.close()
    return 0


def main(argv):
    try:
        if len(argv) == 5 and argv[0] == 'confirm':
            return confirm(argv[1], argv[2], argv[3], argv[4])
        if len(argv) >= 4 and argv[0] == '--expire':
            return expire(float(argv[1]), argv[2], argv[3:])
    except (OSError, ValueError, sqlite3.Error, struct.error) as e:
        print(e, file=sys.stderr)
        return 1
    print(__doc__, file=sys.stderr)
    return 1


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/python3
"""Reads and writes the envelope image of a message in delivery (record
bytes 835 to 4565, 3731 bytes) with the struct module, from the offset table
below, written independently of the code under test.

usage: smtp_image.py read   < HEX         prints NAME=VALUE lines
       smtp_image.py write  < NAME=VALUE  prints HEX

Values: integers in decimal, Booleans as the stored byte, strings and the
sender's account record as hex of their bytes. read also prints
SenderAccount.AccountType, SenderAccount.Password (hex of the 128 bytes at
record offset 772 of the account) and ReservedNonZero (how many bytes outside
every field are not zero). Fields write doesn't get stay zero."""
import struct, sys

START, END = 835, 4566          # first byte, one past the last
SIZE = END - START
ACCOUNT_SIZE = 2848
FIELDS = [
    ('HeloName', 836, 's63'),
    ('MailFrom', 900, 's255'),
    ('Authenticated', 1156, 'B'),
    ('Secure', 1157, 'B'),
    ('HasSenderAccount', 1158, 'B'),
    ('SenderDomainLocal', 1159, 'B'),
    ('Trusted', 1160, 'B'),
    ('SenderAccount', 1162, 'raw'),
    ('Size', 4010, '<i'),
    ('ESMTP', 4018, 'B'),
    ('Deleted', 4019, 'B'),
    ('UseHost', 4020, 'B'),
    ('QueueFlags', 4021, '<i'),
    ('SessionID', 4089, 's31'),
    ('SpamBypassed', 4121, 'B'),
    ('IsSpam', 4122, 'B'),
    ('BayesProbability', 4123, '<I'),
    ('SpamScore', 4127, '<i'),
    ('SpamDetails', 4131, '<I'),
    ('SpamReasons', 4135, '<H'),
    ('SpamBypass', 4137, '<H'),
    ('SpamAction', 4139, '<H'),
    ('TrackDeadAddresses', 4141, 'B'),
    ('DeadAddressFile', 4142, 's127'),
    ('RecipientCount', 4270, '<H'),
    ('Depth', 4272, '<H'),
    ('SourceSessionID', 4274, 's31'),
    ('SenderAccountAddress', 4306, 's255'),
    ('SpamAssassinScore', 4562, '<i'),
]


def width(kind):
    if kind == 'raw':
        return ACCOUNT_SIZE
    if kind.startswith('s'):
        return 1 + int(kind[1:])
    return struct.calcsize(kind)


def covered():
    used = set()
    for name, offset, kind in FIELDS:
        span = range(offset - START, offset - START + width(kind))
        assert not used.intersection(span), name
        used.update(span)
    assert max(used) == SIZE - 1
    return used


def read(image):
    assert len(image) == SIZE, len(image)
    out = []
    for name, offset, kind in FIELDS:
        at = offset - START
        if kind == 'raw':
            account = image[at:at + ACCOUNT_SIZE]
            out.append('%s=%s' % (name, account.hex()))
            out.append('SenderAccount.AccountType=%d' % account[0])
            out.append('SenderAccount.Password=%s' % account[772:772 + 128].hex())
        elif kind.startswith('s'):
            n = image[at]
            out.append('%s=%s' % (name, image[at + 1:at + 1 + n].hex()))
        else:
            out.append('%s=%d' % (name, struct.unpack_from(kind, image, at)[0]))
    used = covered()
    out.append('ReservedNonZero=%d' % sum(1 for i in range(SIZE) if i not in used and image[i]))
    return '\n'.join(out) + '\n'


def write(lines):
    image = bytearray(SIZE)
    kinds = {name: (offset, kind) for name, offset, kind in FIELDS}
    for line in lines:
        if not line.strip():
            continue
        name, value = line.rstrip('\n').split('=', 1)
        offset, kind = kinds[name]
        at = offset - START
        if kind == 'raw':
            data = bytes.fromhex(value)
            assert len(data) == ACCOUNT_SIZE
            image[at:at + ACCOUNT_SIZE] = data
        elif kind.startswith('s'):
            data = bytes.fromhex(value)
            assert len(data) <= int(kind[1:])
            image[at] = len(data)
            image[at + 1:at + 1 + len(data)] = data
        else:
            struct.pack_into(kind, image, at, int(value))
    return image.hex() + '\n'


if __name__ == '__main__':
    if sys.argv[1] == 'read':
        sys.stdout.write(read(bytes.fromhex(sys.stdin.read().strip())))
    else:
        sys.stdout.write(write(sys.stdin.read().split('\n')))

#!/usr/bin/env python3
"""A model of the text cipher TCipher_Blowfish, written independently of it.

Only the block function comes from python3-cryptography: Blowfish in ECB,
keyed with the SHA-1 digest of the key text. The feedback modes are redone
here. Every text starts from the vector Enc(eight 0xFF bytes):

  mode 0  each full block: y = Enc(x ^ F), then F = y ^ F
  mode 1  CBC: y = Enc(x ^ F), then F = y
  a short last piece (modes 0, 1) is XORed with Enc(F)
  mode 2  8-bit CFB: y = x ^ Enc(F)[0], y shifted into F
  mode 3  8-bit OFB: y = x ^ Enc(F)[0], Enc(F)[0] shifted into F

As a module: encode(mode, key, plain) -> bytes. As a program: each stdin
line "MODE KEY PLAIN" (key and plain in hex, "-" for empty) gives one line
with the encoded bytes in hex ("-" for none).
"""
import hashlib
import sys
import warnings

warnings.simplefilter('ignore')
try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import Blowfish
except ImportError:
    from cryptography.hazmat.primitives.ciphers.algorithms import Blowfish
from cryptography.hazmat.primitives.ciphers import Cipher, modes


def block_function(key):
    """Enc of one 8-byte block under the SHA-1 digest of the key text."""
    enc = Cipher(Blowfish(hashlib.sha1(key).digest()), modes.ECB()).encryptor()
    return lambda block: enc.update(bytes(block))


def encode(mode, key, plain):
    E = block_function(key)
    F = bytearray(E(b'\xff' * 8))
    out = bytearray()
    if mode in (0, 1):
        full = len(plain) // 8 * 8
        for i in range(0, full, 8):
            y = E(bytes(a ^ b for a, b in zip(plain[i:i + 8], F)))
            out += y
            F = bytearray(a ^ b for a, b in zip(y, F)) if mode == 0 else bytearray(y)
        if len(plain) > full:
            t = E(F)
            out += bytes(a ^ b for a, b in zip(plain[full:], t))
    else:
        for x in plain:
            t = E(F)
            y = x ^ t[0]
            F = F[1:] + bytes([y if mode == 2 else t[0]])
            out.append(y)
    return bytes(out)


def _unhex(s):
    return b'' if s == '-' else bytes.fromhex(s)


def main():
    for line in sys.stdin.read().split('\n'):
        if not line:
            continue
        mode, key, plain = line.split(' ')
        out = encode(int(mode), _unhex(key), _unhex(plain))
        print(out.hex() if out else '-')


if __name__ == '__main__':
    main()

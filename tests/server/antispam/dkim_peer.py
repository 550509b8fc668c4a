#!/usr/bin/python3
"""Reference side of the DKIM tests.

Reads one JSON request on stdin and prints one JSON answer:
  keys      make the test keys (opendkim-genkey, openssl genrsa) in a folder,
            each converted to PKCS #1 with `openssl rsa -traditional`
  info      their fields as `openssl rsa -text` prints them, public keys and
            opendkim-genkey's record strings
  canon     dkimpy's header and body canonicalisation of given pairs
  sign      sign message files in the early signed-text form (headers, empty
            line, body, signature header with an empty b=; no v=, no bh=) with
            dkimpy's canonicalisation and RSASSA-PKCS1-v1_5
  verify    verify such signatures in message files
  rawsign   raw RSA on a PKCS #1 block built here (forged blocks)
  dkimpy    dkim.sign / dkim.verify of RFC 6376 with a fixed key lookup
"""
import base64
import hashlib
import json
import re
import subprocess
import sys

import dkim
from dkim import canonicalization as canon
from dkim import crypto


def run(*args, data=None):
    return subprocess.run(args, input=data, check=True, capture_output=True).stdout


def key_fields(pem_path):
    text = run("openssl", "rsa", "-in", pem_path, "-text", "-noout").decode()
    fields = {}
    cur = None
    names = {"modulus": "N", "privateExponent": "D", "prime1": "P", "prime2": "Q",
             "exponent1": "DP", "exponent2": "DQ", "coefficient": "QInv"}
    for line in text.splitlines():
        m = re.match(r"publicExponent: (\d+)", line)
        if m:
            fields["E"] = "%x" % int(m.group(1))
            cur = None
            continue
        m = re.match(r"(\w+):\s*$", line)
        if m and m.group(1) in names:
            cur = names[m.group(1)]
            fields[cur] = ""
            continue
        if cur and line.startswith(" "):
            fields[cur] += line.strip().replace(":", "")
    for k in list(fields):
        v = fields[k].lstrip("0")
        fields[k] = v if v else "0"
    return fields


def txt_strings(path):
    return re.findall(r'"([^"]*)"', open(path).read())


def make_keys(req):
    """Makes the key files of the tests in req["dir"] (run once by make_dkim_keys.sh)."""
    folder = req["dir"]
    for name, bits, extra in [("k1024", "1024", ["-t"]), ("k2048", "2048", []), ("k4096", "4096", [])]:
        subprocess.run(["opendkim-genkey", "-b", bits, *extra, "-s", name, "-d", "example.test"],
                       cwd=folder, check=True, capture_output=True)
        run("openssl", "rsa", "-traditional", "-in", "%s/%s.private" % (folder, name), "-out",
            "%s/%s.pem" % (folder, name))
    for name, bits, extra in [("e3", "1024", ["-3"]), ("k1000", "1000", []), ("k1032", "1032", []),
                              ("k512", "512", [])]:
        raw = run("openssl", "genrsa", *extra, bits)
        run("openssl", "rsa", "-traditional", "-out", "%s/%s.pem" % (folder, name), data=raw)
    open("%s/zero.txt" % folder, "w").write(zero_text("%s/k1024.pem" % folder))
    return {}


def key_info(req):
    """Fields, public key and published record strings of the key files."""
    folder = req["dir"]
    out = {}
    for name in ["k1024", "k2048", "k4096", "e3", "k1000", "k1032", "k512"]:
        pem = "%s/%s.pem" % (folder, name)
        info = {"pem": pem}
        pub = run("openssl", "rsa", "-in", pem, "-pubout").decode()
        info["p"] = "".join(l for l in pub.splitlines() if not l.startswith("-----"))
        info["fields"] = key_fields(pem)
        if name in ("k1024", "k2048", "k4096"):
            info["pkcs8"] = "%s/%s.private" % (folder, name)
            info["txt"] = txt_strings("%s/%s.txt" % (folder, name))
        out[name] = info
    out["zero"] = open("%s/zero.txt" % folder).read()
    return out


def zero_text(pem):
    """A text whose rsa-sha256 signature under the key starts with byte 0."""
    pk = crypto.parse_pem_private_key(open(pem, "rb").read())
    for i in range(100000):
        text = b"text %d" % i
        if crypto.RSASSA_PKCS1_v1_5_sign(hashlib.sha256(text), pk)[0] == 0:
            return text.decode()
    return ""


def openssl_sign(req):
    out = []
    pubs = {}
    for job in req["jobs"]:
        open(job["textfile"], "wb").write(bytes.fromhex(job["text"]))
        sig = run("openssl", "dgst", "-" + job["hash"], "-sign", job["key"], job["textfile"])
        item = {"sig": base64.b64encode(sig).decode(), "ok": False}
        out.append(item)
        if job.get("ours"):
            open(job["textfile"] + ".sig", "wb").write(base64.b64decode(job["ours"]))
            pub = job["key"] + ".pub"
            if pub not in pubs:
                pubs[pub] = job["textfile"] + ".pub"
                open(pubs[pub], "w").write(run("openssl", "rsa", "-in", job["key"], "-pubout").decode())
            ok = subprocess.run(["openssl", "dgst", "-" + job["hash"], "-verify", pubs[pub],
                                 "-signature", job["textfile"] + ".sig", job["textfile"]], capture_output=True)
            item["ok"] = ok.returncode == 0
    return out


def canon_pairs(req):
    pol = canon.Relaxed if req["mode"] == "relaxed" else canon.Simple
    heads = [[h[0].encode("latin-1"), h[1].encode("latin-1")] for h in req["headers"]]
    outs = [(n + b":" + v).decode("latin-1") for n, v in pol.canonicalize_headers(heads)]
    bodies = [pol.canonicalize_body(b.encode("latin-1")).decode("latin-1") for b in req.get("bodies", [])]
    return {"headers": outs, "bodies": bodies}


HASHES = {"rsa-sha1": hashlib.sha1, "rsa-sha256": hashlib.sha256}


def signed_text(message, tags_header, c, names, length, dots=False):
    """The early form's signed text of a message and its signature header (b= empty)."""
    headers, body = dkim.rfc822_parse(message)
    if dots:
        body = b"\r\n".join(l[1:] if l.startswith(b".") else l for l in body.split(b"\r\n"))
    hc, bc = c.split("/") if "/" in c else (c, "simple")
    hpol = canon.Relaxed if hc == "relaxed" else canon.Simple
    bpol = canon.Relaxed if bc == "relaxed" else canon.Simple
    chosen = []
    used = {}
    for name in names:
        name = name.encode() if isinstance(name, str) else name
        hits = [h for h in headers if h[0].lower() == name.lower()]
        k = used.get(name.lower(), 0)
        used[name.lower()] = k + 1
        if k < len(hits):
            chosen.append(hits[len(hits) - 1 - k])
    text = b"".join(n + b":" + v for n, v in hpol.canonicalize_headers(chosen)) + b"\r\n"
    cbody = bpol.canonicalize_body(body)
    if cbody == b"\r\n":
        cbody = b""  # this form signs an empty body as empty in both modes
    if length is not None:
        cbody = cbody[:length]
    name, value = tags_header
    sig = hpol.canonicalize_headers([[name, value]])[0]
    sig = (sig[0] + b":" + sig[1]).rstrip(b"\r\n")
    return text + cbody + b"\r\n" + sig


def sign_files(req):
    out = []
    for job in req["jobs"]:
        message = open(job["file"], "rb").read()
        pk = crypto.parse_pem_private_key(open(job["key"], "rb").read())
        names = job["h"].split(":")
        ltag = (" l=%d;" % job["l"]) if job.get("l") is not None else ""
        tags = "a=%s; t=1; x=604801; s=%s; d=%s; c=%s; q=dns; h=%s;%s\r\n   b=" % (
            job["a"], job["s"], job["d"], job["c"], job["h"], ltag)
        text = signed_text(message, (b"DKIM-Signature", b" " + tags.encode() + b"\r\n"), job["c"], names, job.get("l"),
                           job.get("dots", False))
        if job.get("forge"):
            sig = forged_signature(job["forge"], text, pk)
        else:
            sig = crypto.RSASSA_PKCS1_v1_5_sign(HASHES[job["a"]](text), pk)
        signed = b"DKIM-Signature: " + tags.encode() + base64.b64encode(bytes(sig)) + b"\r\n" + message
        open(job["out"], "wb").write(signed)
        out.append(job["out"])
    return out


def forged_signature(kind, text, pk):
    """An rsa-sha256 signature over a faulty block: "badpad" (block type 2),
    "sha1" (a SHA-1 DigestInfo), "trailing" (bytes after the DigestInfo)."""
    mlen = len(crypto.int2str(pk["modulus"]))
    sha256_info = bytes.fromhex("3031300d060960864801650304020105000420") + hashlib.sha256(text).digest()
    sha1_info = bytes.fromhex("3021300906052b0e03021a05000414") + hashlib.sha1(text).digest()
    if kind == "badpad":
        block = b"\x00\x02" + b"\xff" * (mlen - len(sha256_info) - 3) + b"\x00" + sha256_info
    elif kind == "sha1":
        block = b"\x00\x01" + b"\xff" * (mlen - len(sha1_info) - 3) + b"\x00" + sha1_info
    else:
        block = b"\x00\x01" + b"\xff" * (mlen - len(sha256_info) - 7) + b"\x00" + sha256_info + b"TAIL"
    return crypto.int2str(pow(crypto.str2int(block), pk["privateExponent"], pk["modulus"]), mlen)


def verify_files(req):
    out = []
    for job in req["jobs"]:
        message = open(job["file"], "rb").read()
        headers, _ = dkim.rfc822_parse(message)
        sigs = [h for h in headers if h[0].lower() == b"dkim-signature"]
        if not sigs:
            out.append(False)
            continue
        name, value = sigs[0]
        tags = dkim.util.parse_tag_value(re.sub(rb"\s", b"", value.split(b"b=")[0]) + b"b=x")
        empty = re.sub(rb"(\bb=)[^;]*", rb"\1", value)
        empty = re.sub(rb"(\r\n)+$", b"", empty) + b"\r\n"
        c = tags.get(b"c", b"simple/simple").decode()
        length = int(tags[b"l"]) if b"l" in tags else None
        text = signed_text(message, (name, empty), c, tags[b"h"].decode().split(":"), length, job.get("dots", False))
        bval = re.search(rb"\bb=([^;]*)", value).group(1)
        sig = base64.b64decode(re.sub(rb"\s", b"", bval))
        pub = crypto.parse_public_key(base64.b64decode(job["p"]))
        alg = tags[b"a"].decode()
        ok = len(sig) == len(crypto.int2str(pub["modulus"])) and \
            crypto.RSASSA_PKCS1_v1_5_verify(HASHES[alg](text), sig, pub)
        out.append(bool(ok))
    return out


def raw_sign(req):
    pk = crypto.parse_pem_private_key(open(req["key"], "rb").read())
    n = pk["modulus"]
    mlen = len(crypto.int2str(n))
    block = bytes.fromhex(req["block"])
    sig = pow(crypto.str2int(block), pk["privateExponent"], n)
    return base64.b64encode(bytes(crypto.int2str(sig, mlen))).decode()


def dkimpy(req):
    keys = {k.encode(): v.encode() for k, v in req["records"].items()}

    def lookup(name, timeout=5):
        return keys.get(name.rstrip(b"."))

    if req["op"] == "sign":
        message = open(req["file"], "rb").read()
        sig = dkim.sign(message, req["s"].encode(), req["d"].encode(), open(req["key"], "rb").read(),
                        canonicalize=(b"relaxed", b"relaxed"), include_headers=[b"From", b"Subject"])
        open(req["out"], "wb").write(sig + message)
        return True
    return bool(dkim.verify(open(req["file"], "rb").read(), dnsfunc=lookup))


def main():
    req = json.load(sys.stdin)
    op = req["cmd"]
    result = {"keys": make_keys, "info": key_info, "canon": canon_pairs, "sign": sign_files, "verify": verify_files,
              "rawsign": raw_sign, "dkimpy": dkimpy,
              "openssl": openssl_sign}[op](req)
    flatten("", result)


def flatten(path, value):
    """Prints the answer as lines "path<TAB>value" (lists by index, dicts by key)."""
    if isinstance(value, dict):
        for k, v in value.items():
            flatten(path + "." + k if path else k, v)
    elif isinstance(value, list):
        for i, v in enumerate(value):
            flatten(path + "." + str(i) if path else str(i), v)
    else:
        if isinstance(value, bool):
            value = "1" if value else "0"
        print("%s\t%s" % (path, str(value).replace("\n", "\\n")))


if __name__ == "__main__":
    main()

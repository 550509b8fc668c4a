"""Python's email package as the oracle for the MIME message reader tests.

  mime_oracle.py gen DIR      writes generated messages to DIR and prints, for
                              each, what email finds in it
  mime_oracle.py parse FILE.. prints the header fields and the raw body of
                              each FILE

Output is one record per line, fields separated by TABs, binary fields in hex:
  M  file
  H  name  value            (top-level header, folding removed)
  P  pattern  skip_named  text  charset  number  multipart
                              the text of all leaf parts whose content type
                              matches, decoded to UTF-8, LF line ends; the
                              last match's charset, number and container flag
  B  body                     (parse only: the body bytes as email sees them)
"""
import email
import email.charset
import email.header
import email.parser
import email.policy
import fnmatch
import os
import random
import re
import sys
from email.mime.application import MIMEApplication
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

PATTERNS = ["text/plain", "text/html", "text/*", "*"]

POOLS = {
    "us-ascii": "",
    "iso-8859-1": "\u00e4\u00f6\u00fc\u00df\u00e9\u00e8\u00e7\u00f1",
    "iso-8859-2": "\u0105\u010d\u0119\u0142\u0144\u0161\u017e\u0151",
    "koi8-r": "\u043f\u0440\u0438\u0432\u0435\u0442\u043c\u0438\u0440",
    "windows-1252": "\u20ac\u201a\u0192\u201e\u2026\u2018\u2019\u201c\u201d",
    "utf-8": "\u65e5\u672c\u8a9e\u30c6\u30ad\u30b9\u30c8\U0001F600\u00f1",
}
WORDS = ["alpha", "beta", "=", "x=y", "tab\there", "end!", "a_b", "?", "--", "quite-long-word"]


def hx(data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    return data.hex()


def text_for(rng, charset, lines=None):
    pool = POOLS[charset]
    out = []
    for _ in range(lines or rng.randint(3, 12)):
        if rng.random() < 0.15:
            out.append("")
            continue
        words = []
        for _ in range(rng.randint(1, 30)):
            if pool and rng.random() < 0.3:
                words.append("".join(rng.choice(pool) for _ in range(rng.randint(1, 6))))
            else:
                words.append(rng.choice(WORDS))
        line = " ".join(words)
        out.append(line.lstrip("."))
    return "\n".join(out) + "\n"


def text_part(rng, charset, encoding, subtype="plain", lines=None, name=None):
    cs = email.charset.Charset(charset)
    cs.body_encoding = {"b": email.charset.BASE64, "q": email.charset.QP, "8": None}[encoding]
    body = text_for(rng, charset, lines)
    if subtype == "html":
        body = "<html><body><p>" + body.replace("\n", "<br>\n") + "</p></body></html>\n"
    part = MIMEText(body, subtype, cs)
    if name:
        part.add_header("Content-Disposition", "attachment", filename=name)
    return part


def alternative(rng, plain, html):
    alt = MIMEMultipart("alternative")
    alt.attach(text_part(rng, *plain))
    alt.attach(text_part(rng, *html, subtype="html"))
    return alt


def headers(msg, rng, subject_charset):
    msg["Subject"] = email.header.Header(text_for(rng, subject_charset, 1).strip() * 2, subject_charset)
    msg["From"] = "Sender <sender@example.com>"
    msg["To"] = "one@example.com"
    for i in range(3):
        msg["X-Repeat"] = "value %d" % i
    msg["Received"] = "from a.example.com by b.example.com with ESMTP id %d for <one@example.com>; " \
                      "Mon, 1 Jan 2024 10:00:00 +0000 (a rather long comment that makes it fold)" % rng.randint(1, 99)
    return msg


def build(rng):
    msgs = []
    m = text_part(rng, "us-ascii", "8")
    msgs.append(headers(m, rng, "us-ascii"))
    msgs.append(headers(text_part(rng, "iso-8859-1", "q"), rng, "iso-8859-1"))
    msgs.append(headers(text_part(rng, "koi8-r", "b"), rng, "koi8-r"))
    msgs.append(headers(text_part(rng, "windows-1252", "8"), rng, "utf-8"))
    msgs.append(headers(alternative(rng, ("utf-8", "b"), ("utf-8", "q")), rng, "utf-8"))

    mixed = MIMEMultipart("mixed")
    mixed.attach(text_part(rng, "iso-8859-2", "q"))
    pdf = MIMEApplication(bytes(rng.randrange(256) for _ in range(700)), "pdf")
    pdf.add_header("Content-Disposition", "attachment", filename="report.pdf")
    mixed.attach(pdf)
    mixed.attach(alternative(rng, ("koi8-r", "8"), ("iso-8859-1", "b")))
    inner = headers(alternative(rng, ("utf-8", "q"), ("us-ascii", "8")), rng, "us-ascii")
    mixed.attach(MIMEMessage(inner))
    single = headers(text_part(rng, "windows-1252", "q"), rng, "windows-1252")
    mixed.attach(MIMEMessage(single))
    mixed.attach(text_part(rng, "utf-8", "b", name="notes.txt"))
    msgs.append(headers(mixed, rng, "iso-8859-2"))

    related = MIMEMultipart("related")
    level = related
    for depth in range(3):
        level.attach(text_part(rng, "iso-8859-1", "8"))
        nested = MIMEMultipart("mixed")
        level.attach(nested)
        level = nested
    level.attach(text_part(rng, "utf-8", "8", lines=20))
    msgs.append(headers(related, rng, "utf-8"))
    return msgs


def leaves(msg):
    """(part, number, multipart seen before it, inside a multipart) in file order."""
    out = []
    seen = [False]

    def visit(part, number, inside):
        ctype = part.get_content_type()
        if ctype.startswith("multipart/") and part.is_multipart():
            seen[0] = True
            for i, child in enumerate(part.get_payload(), 1):
                visit(child, number + [i], True)
        elif ctype == "message/rfc822":
            inner = part.get_payload(0)
            if inner.get_content_type().startswith("multipart/"):
                seen[0] = True
                for i, child in enumerate(inner.get_payload(), 1):
                    visit(child, number + [i], True)
            else:
                out.append((inner, number, seen[0], inside))
        else:
            out.append((part, number, seen[0], inside))

    visit(msg, [] if msg.get_content_type().startswith("multipart/") else [1], False)
    return out


def leaf_text(part, inside):
    payload = part.get_payload(decode=True) or b""
    charset = part.get_param("charset")
    if charset:
        payload = payload.decode(charset).encode("utf-8")
    payload = payload.replace(b"\r\n", b"\n")
    # the line break before a boundary line is read as one more body line
    if inside and part.get("Content-Transfer-Encoding", "").lower() != "base64":
        payload += b"\n"
    return payload


def unfold(value):
    return re.sub(r"\r?\n[ \t]", " ", value).strip(" \t\r\n")


def report(path):
    with open(path, "rb") as f:
        msg = email.message_from_bytes(f.read())
    print("M\t" + os.path.basename(path))
    for name, value in msg.items():
        print("H\t%s\t%s" % (name, hx(unfold(str(value)))))
    all_leaves = leaves(msg)
    for pattern in PATTERNS:
        for skip_named in (0, 1):
            text, last = b"", None
            for part, number, seen, inside in all_leaves:
                named = part.get_param("name") or part.get_param("filename", header="content-disposition")
                if skip_named and named:
                    continue
                if fnmatch.fnmatchcase(part.get_content_type(), pattern):
                    text += leaf_text(part, inside)
                    last = (part.get_param("charset") or "", ".".join(map(str, number)), seen)
            charset, number, seen = last or ("", "", False)
            print("P\t%s\t%d\t%s\t%s\t%s\t%d" % (pattern, skip_named, hx(text), charset, number, int(seen)))


def main():
    if sys.argv[1] == "gen":
        out = sys.argv[2]
        rng = random.Random(20)
        for i, msg in enumerate(build(rng)):
            for name, sep in (("crlf", "\r\n"), ("lf", "\n")):
                path = os.path.join(out, "m%02d-%s.eml" % (i, name))
                with open(path, "wb") as f:
                    f.write(msg.as_bytes(policy=email.policy.compat32.clone(linesep=sep)))
                report(path)
    elif sys.argv[1] == "parse":
        for path in sys.argv[2:]:
            with open(path, "rb") as f:
                msg = email.parser.BytesParser().parse(f, headersonly=True)
            print("M\t" + os.path.basename(path))
            for name, value in msg.items():
                print("H\t%s\t%s" % (name, hx(unfold(str(value)))))
            # the raw body: get_payload() would decode 8-bit text by its charset
            print("B\t" + hx(msg._payload.encode("ascii", "surrogateescape")))


main()

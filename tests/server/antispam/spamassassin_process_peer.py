"""Messages for the comparison of our rule evaluation with spamassassin, and
one spamassassin run over all of them.

  gen OUTDIR COUNT SEED   writes OUTDIR/NNN.eml (CR LF line ends, one file per
                          message), OUTDIR/all.mbox (every message, LF) and
                          prints one line per message: file name, HTML parts,
                          plain-text parts
  run RULES SITE MBOX     runs spamassassin once over the mbox with RULES as
                          its rules folder and the empty SITE folder, and
                          prints one line per message: Message-Id, the value
                          of X-Spam-Tests, the value of X-Spam-Hits (tab
                          separated)
  parse OUTPUT            the same lines for a file of spamassassin's output

The messages are made with Python's email package: plain, HTML (only <p>,
<br> and <b>, no entities, comments, style or script), multipart; folded and
encoded headers, mixed-case addresses. Text a body rule looks for stands on
one line with single blanks (spamassassin joins a paragraph's lines and
collapses blanks).
"""
import email.generator
import email.header
import email.mime.multipart
import email.mime.text
import email.policy
import io
import os
import random
import subprocess
import sys

PHRASES = ["cheap pills", "click here", "free money", "viagra", "limited offer", "meet you tomorrow",
           "the report is attached", "winner notice"]
WORDS = ["alpha", "budget", "coffee", "delta", "eagle", "forest", "garden", "harbor", "island", "jungle"]
SUBJECTS = ["hello friend", "Free money inside", "MEETING NOTES FOR TODAY", "quarterly report",
            "YOU ARE A WINNER NOW", "lunch?", "free offer for you", "Project update and plans"]
SENDERS = ["Joe <Joe@Shop.TEST>", "ann@friend.test", "Bob Smith <BOB@spam.test>", "news@lists.test",
           "\"Mary, Q\" <mary@Friend.Test>", "sales@shop.test"]
LINKS = ["http://www.shop.test/buy", "https://example.test/info", "http://news.test/a?b=1"]


def body_lines(rnd):
    lines = []
    for _ in range(rnd.randint(1, 4)):
        words = [rnd.choice(WORDS) for _ in range(rnd.randint(2, 8))]
        if rnd.random() < 0.5:
            words.insert(rnd.randint(0, len(words)), rnd.choice(PHRASES))
        if rnd.random() < 0.25:
            words.append(rnd.choice(LINKS))
        lines.append(" ".join(words))
    return lines


def html_of(lines, rnd):
    out = []
    for line in lines:
        text = line
        if rnd.random() < 0.4:
            words = text.split(" ")
            i = rnd.randrange(len(words))
            if not words[i].startswith("http"):
                words[i] = "<b>" + words[i] + "</b>"
            text = " ".join(words)
        out.append("<p>" + text + "</p>" + ("<br>" if rnd.random() < 0.3 else ""))
    return "\n".join(out) + "\n"


def make(i, rnd):
    kind = rnd.choice(["plain", "html", "alternative", "mixed"])
    lines = body_lines(rnd)
    html_parts = text_parts = 0
    if kind == "plain":
        msg = email.mime.text.MIMEText("\n".join(lines) + "\n", "plain", "us-ascii")
        text_parts = 1
    elif kind == "html":
        msg = email.mime.text.MIMEText(html_of(lines, rnd), "html", "us-ascii")
        html_parts = 1
    else:
        msg = email.mime.multipart.MIMEMultipart("alternative" if kind == "alternative" else "mixed")
        msg.attach(email.mime.text.MIMEText("\n".join(lines) + "\n", "plain", "us-ascii"))
        text_parts = 1
        if kind == "alternative":
            msg.attach(email.mime.text.MIMEText(html_of(lines, rnd), "html", "us-ascii"))
            html_parts = 1
        else:
            att = email.mime.text.MIMEText("attached notes\n", "plain", "us-ascii")
            att.add_header("Content-Disposition", "attachment", filename="notes.txt")
            msg.attach(att)
    sender = rnd.choice(SENDERS)
    msg["From"] = sender
    msg["To"] = rnd.choice(["Ann <ann@example.test>", "team@Example.TEST", "x@example.test, y@example.test"])
    subject = rnd.choice(SUBJECTS)
    enc = rnd.random()
    if enc < 0.15:
        msg["Subject"] = email.header.Header(subject + " caf\u00e9", "utf-8").encode()
    elif enc < 0.25:
        msg["Subject"] = subject + " " + " ".join(rnd.choice(WORDS) for _ in range(14))
    else:
        msg["Subject"] = subject
    msg["Date"] = "Tue, 5 Mar 2024 12:%02d:00 +0000" % (i % 60)
    msg["Message-Id"] = "<cmp%d@example.test>" % i
    if rnd.random() < 0.4:
        msg["X-Mailer"] = "Mailer %d" % i
    if rnd.random() < 0.3:
        msg["X-Priority"] = rnd.choice(["1", "3", "5"])
    data = msg.as_bytes(policy=email.policy.compat32.clone(max_line_length=78))
    if enc >= 0.25 and rnd.random() < 0.1:
        # An 8-bit subject in Latin-1 (not UTF-8).
        data = data.replace(b"Subject: ", b"Subject: \xe9\xe9t\xe9 ", 1)
    return data, html_parts, text_parts


def gen(outdir, count, seed):
    rnd = random.Random(seed)
    random.seed(seed)  # the MIME boundaries
    mbox = io.BytesIO()
    for i in range(count):
        data, html_parts, text_parts = make(i, rnd)
        lf = data.replace(b"\r\n", b"\n")
        name = "%03d.eml" % i
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(lf.replace(b"\n", b"\r\n"))
        mbox.write(b"From cmp@example.test Tue Mar  5 12:00:00 2024\n" + lf + b"\n")
        print(name, html_parts, text_parts)
    with open(os.path.join(outdir, "all.mbox"), "wb") as f:
        f.write(mbox.getvalue())


def run(rules, site, mbox):
    out = subprocess.run(["spamassassin", "-L", "-x", "-t", "-p", "/dev/null", "-C", rules,
                          "--siteconfigpath=" + site, "--mbox", mbox],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout
    parse(out)


def parse(out):
    for chunk in out.split(b"\nFrom cmp@example.test ")[0:]:
        head = chunk.split(b"\n\n", 1)[0].decode("latin-1")
        fields = {}
        for line in head.split("\n"):
            if ":" in line and not line.startswith((" ", "\t")):
                name, value = line.split(":", 1)
                fields.setdefault(name.strip().lower(), value.strip())
        if "message-id" in fields:
            print("%s\t%s\t%s" % (fields["message-id"], fields.get("x-spam-tests", ""),
                                  fields.get("x-spam-hits", "")))


if __name__ == "__main__":
    if sys.argv[1] == "gen":
        gen(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1] == "run":
        run(sys.argv[2], sys.argv[3], sys.argv[4])
    elif sys.argv[1] == "parse":
        with open(sys.argv[2], "rb") as f:
            parse(f.read())

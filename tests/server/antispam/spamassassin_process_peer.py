"""Messages for the comparison of our rule evaluation with spamassassin, and
one spamassassin run over all of them.

  gen OUTDIR COUNT SEED [CLASS]
                          writes OUTDIR/NNN.eml (CR LF line ends, one file per
                          message), OUTDIR/all.mbox (every message, LF) and
                          prints one line per message: file name, HTML parts,
                          plain-text parts. With CLASS ("ham", "spam" or
                          "mixed": either, drawn per message) the messages
                          come from the ham and spam templates instead, and
                          each line ends with a fourth field, "ham" or "spam"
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

The ham and spam templates write mail as it arrives from outside: Received
lines (two hops for ham, one for spam), colleagues' notes, minutes and
invoices against offers, prize notices and pharmacy adverts, each class with
its own words beside a shared vocabulary, and a tenth of each class written
in the other's manner (a ham newsletter with links and "free", a spam that
reads like an invoice), so that a Bayesian store learned from one set
decides most but not all of another.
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


HAM_WORDS = ["agenda", "minutes", "draft", "review", "schedule", "thanks", "regards", "figures", "supplier",
             "invoice", "weekend", "office", "folder", "project", "team", "friday", "monday", "notes"]
HAM_LINES = ["thanks for the notes from yesterday", "the draft is in the shared folder",
             "can we move the review to %s", "please check the figures before friday",
             "feel free to add items to the agenda", "see you at the %s office",
             "regards and have a good weekend", "the report is attached", "the supplier sent invoice %d",
             "minutes of the %s meeting are below"]
HAM_SUBJECTS = ["Minutes of the %s meeting", "Re: %s budget draft", "Lunch on %s?", "Agenda for %s",
                "Photos from the %s trip", "Invoice %d for the %s order", "Project update and plans"]
HAM_SENDERS = ["ann@friend.test", "\"Mary, Q\" <mary@Friend.Test>", "Tom Baker <tom@partner.test>",
               "lisa@partner.test", "Peter <peter@example.test>"]
HAM_NEWS = ["news@lists.test", "Garden Club <club@lists.test>"]
SPAM_WORDS = ["prize", "claim", "discount", "pharmacy", "prescription", "lottery", "casino", "bonus",
              "unsubscribe", "guaranteed", "exclusive", "deal", "credit", "loan", "selected", "urgent"]
SPAM_LINES = ["click here to claim your prize", "cheap pills without prescription",
              "free money for every member", "limited offer ends tonight", "viagra and more at half price",
              "winner notice you have been selected", "act now for a %d percent discount",
              "unsubscribe at any time", "your credit is approved"]
SPAM_SUBJECTS = ["YOU ARE A WINNER NOW", "Free money inside", "cheap pills %d percent off", "Limited offer for %s",
                 "Your account %d needs attention", "re: your winning ticket", "URGENT %s CLAIM"]
SPAM_SENDERS = ["Joe <Joe@Shop.TEST>", "Bob Smith <BOB@spam.test>", "sales@shop.test",
                "Prize Desk <claims@lucky.test>", "pharmacy@meds.test"]
SPAM_LINKS = ["http://www.shop.test/buy", "http://lucky.test/claim?id=%d", "http://meds.test/order"]
RELAYS = ["mail.partner.test [192.0.2.10]", "smtp.friend.test [192.0.2.20]", "relay.lists.test [192.0.2.30]"]
SPAM_RELAYS = ["dsl-203-0-113-7.pool.test [203.0.113.7]", "host.lucky.test [198.51.100.9]"]


def fill(text, rnd):
    if "%d" in text:
        text = text.replace("%d", str(rnd.randint(2, 90)), 1)
    if "%s" in text:
        text = text.replace("%s", rnd.choice(WORDS), 1)
    return text


def template_lines(rnd, spam, other):
    """Body lines of one class; other: written in the other class's manner."""
    own_lines, own_words = (SPAM_LINES, SPAM_WORDS) if spam else (HAM_LINES, HAM_WORDS)
    alt_lines, alt_words = (HAM_LINES, HAM_WORDS) if spam else (SPAM_LINES, SPAM_WORDS)
    lines = []
    for _ in range(rnd.randint(2, 6)):
        source_lines, source_words = (alt_lines, alt_words) if other and rnd.random() < 0.7 else (own_lines, own_words)
        words = [rnd.choice(source_words if rnd.random() < 0.5 else WORDS) for _ in range(rnd.randint(3, 9))]
        words.insert(rnd.randint(0, len(words)), fill(rnd.choice(source_lines), rnd))
        if (spam or other) and rnd.random() < 0.3:
            words.append(fill(rnd.choice(SPAM_LINKS), rnd))
        lines.append(" ".join(words))
    return lines


def make_labelled(i, seed, spam, rnd):
    other = rnd.random() < 0.1
    lines = template_lines(rnd, spam, other)
    if spam:
        kind = rnd.choice(["html", "html", "alternative", "alternative", "plain"])
    else:
        kind = rnd.choice(["plain", "plain", "plain", "alternative", "alternative", "mixed"])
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
            att = email.mime.text.MIMEText("figures for the %s review\n" % rnd.choice(WORDS), "plain", "us-ascii")
            att.add_header("Content-Disposition", "attachment", filename="figures.txt")
            msg.attach(att)
    hour = 8 + i % 10
    if spam:
        msg["Received"] = "from %s by mx.example.test; Tue, 5 Mar 2024 %02d:%02d:00 +0000" % (
            rnd.choice(SPAM_RELAYS), hour, i % 60)
    else:
        msg["Received"] = "from %s by mx.example.test; Tue, 5 Mar 2024 %02d:%02d:05 +0000" % (
            rnd.choice(RELAYS), hour, i % 60)
        msg["Received"] = "from workstation by %s; Tue, 5 Mar 2024 %02d:%02d:01 +0000" % (
            rnd.choice(RELAYS).split(" ")[0], hour, i % 60)
    if spam:
        sender = rnd.choice(SPAM_SENDERS)
    else:
        sender = rnd.choice(HAM_NEWS if other else HAM_SENDERS)
    msg["From"] = sender
    msg["To"] = rnd.choice(["Ann <ann@example.test>", "team@Example.TEST", "x@example.test, y@example.test"])
    subject = fill(rnd.choice(SPAM_SUBJECTS if spam != other else HAM_SUBJECTS), rnd)
    if rnd.random() < 0.1:
        msg["Subject"] = email.header.Header(subject + " caf\u00e9", "utf-8").encode()
    else:
        msg["Subject"] = subject
    msg["Date"] = "Tue, 5 Mar 2024 %02d:%02d:00 +0000" % (hour, i % 60)
    msg["Message-Id"] = "<%s%d.%d@example.test>" % ("spam" if spam else "ham", seed, i)
    if rnd.random() < (0.2 if spam else 0.6):
        msg["X-Mailer"] = "Mailer %d" % (i % 7)
    if spam and rnd.random() < 0.4:
        msg["X-Priority"] = "1"
    return msg.as_bytes(policy=email.policy.compat32.clone(max_line_length=78)), html_parts, text_parts


def gen(outdir, count, seed, label=None):
    rnd = random.Random(seed)
    random.seed(seed)  # the MIME boundaries
    mbox = io.BytesIO()
    for i in range(count):
        if label is None:
            data, html_parts, text_parts = make(i, rnd)
        else:
            spam = label == "spam" or (label == "mixed" and rnd.random() < 0.5)
            data, html_parts, text_parts = make_labelled(i, seed, spam, rnd)
        lf = data.replace(b"\r\n", b"\n")
        name = "%03d.eml" % i
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(lf.replace(b"\n", b"\r\n"))
        mbox.write(b"From cmp@example.test Tue Mar  5 12:00:00 2024\n" + lf + b"\n")
        if label is None:
            print(name, html_parts, text_parts)
        else:
            print(name, html_parts, text_parts, "spam" if spam else "ham")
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
        if len(sys.argv) > 5 and sys.argv[5] not in ("ham", "spam", "mixed"):
            sys.exit("gen: CLASS is ham, spam or mixed")
        gen(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] if len(sys.argv) > 5 else None)
    elif sys.argv[1] == "run":
        run(sys.argv[2], sys.argv[3], sys.argv[4])
    elif sys.argv[1] == "parse":
        with open(sys.argv[2], "rb") as f:
            parse(f.read())

# Reads a SpamAssassin rules folder the way the server loads it (numbered
# files "1*.cf" .. "9*.cf", letter case ignored, each digit's files in byte
# order of their names; then custom/*.cf unless "skip-custom"; then local.cf)
# and prints, for the rule keywords and the "score" and "tflags" lines only:
#   D <tab> name <tab> keyword <tab> text after the name    one per definition line
#   S <tab> name <tab> s0 s1 s2 s3                          the scores each defined rule ends with
#   R <tab> name                                            a rule with a score line read before
#                                                           its last definition
# Names are cut to 32 characters. Scores belong to names: the last "score"
# line of a name (one value: all four, several: one by one, a missing one 0;
# none: 0.1 for "T_" names, else 1) holds, read before or after the name's
# definitions; a name without one scores -1 when its last "tflags" line
# says "nice", else 1.
# The folder and options come on stdin: "folder [skip-custom]".
import os
import re
import sys

RULE_KEYWORDS = {"full", "header", "body", "uri", "rawbody", "meta", "mimeheader",
                 "uridnsbl", "urirhsbl", "urirhssub"}


def number(text):
    try:
        return float(text)
    except ValueError:
        m = re.match(r"-?\d*(\.\d*)?", text)
        try:
            return float(m.group(0)) if m and m.group(0) not in ("", "-", ".", "-.") else 0.0
        except ValueError:
            return 0.0


def files(folder, skip_custom):
    names = os.listdir(folder)
    for digit in "123456789":
        chosen = [n for n in names if n.lower().startswith(digit) and n.lower().endswith(".cf")
                  and os.path.isfile(os.path.join(folder, n))]
        for n in sorted(chosen, key=lambda s: s.encode("utf-8", "surrogateescape")):
            yield os.path.join(folder, n)
    custom = os.path.join(folder, "custom")
    if not skip_custom and os.path.isdir(custom):
        for n in sorted(os.listdir(custom)):
            if n.lower().endswith(".cf"):
                yield os.path.join(custom, n)
    local = os.path.join(folder, "local.cf")
    if os.path.isfile(local):
        yield local


def main():
    args = sys.stdin.read().split()
    folder, skip_custom = args[0], "skip-custom" in args[1:]
    scores = {}     # name -> the values of its last score line
    nice = {}       # name -> its last tflags line says "nice"
    defined = set()
    scored = set()  # names with a score line read so far
    early = set()   # names with a score line read before their last definition
    out = []
    for path in files(folder, skip_custom):
        with open(path, "rb") as f:
            text = f.read().decode("latin-1")
        for line in text.split("\n"):
            line = line.strip()
            if line.startswith("#"):
                continue
            line = re.sub(r"(?<!\\)#.*", "", line).replace("\\#", "#")
            parts = line.split(None, 2)
            if len(parts) < 2:
                continue
            keyword, name = parts[0], parts[1][:32]
            rest = parts[2].strip() if len(parts) > 2 else ""
            if keyword in RULE_KEYWORDS:
                out.append("D\t%s\t%s\t%s" % (name, keyword, rest))
                defined.add(name)
                if name in scored:
                    early.add(name)
            elif keyword == "tflags":
                nice[name] = "nice" in rest.split()
            elif keyword == "score":
                scored.add(name)
                early.discard(name)
                values = rest.split()
                if not values:
                    scores[name] = [0.1 if parts[1].startswith("T_") else 1.0] * 4
                elif len(values) == 1:
                    scores[name] = [number(values[0])] * 4
                else:
                    scores[name] = [number(v) for v in (values + ["0"] * 3)[:4]]
    for name in defined:
        s = scores.get(name, [-1.0 if nice.get(name) else 1.0] * 4)
        out.append("S\t%s\t%s" % (name, " ".join(repr(v) for v in s)))
    out.extend("R\t%s" % name for name in sorted(early))
    sys.stdout.write("\n".join(out) + "\n")


main()

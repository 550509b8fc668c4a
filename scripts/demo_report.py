"""What one synchronisation run of the demo moved each way.

demo_report.py WORKDIR RUN: reads the snapshots demo.sh took around run RUN
(WORKDIR/RUN-before-*.json, RUN-after-*.json: the Outlook folders as listed
by `outlook-host --json items`, the server's items as written by gwserver's
admin "items") and the server's command record of the run
(WORKDIR/RUN-commands.json), and the subjects edited in Outlook during
the run's start-up (WORKDIR/RUN-edits.txt: entry ID TAB subject), prints what was created, changed and deleted on
each side per kind, and checks it against what the demo expects of the run.
Exit code 1 when an expectation fails.
"""
import json
import sys
from collections import Counter

FOLDERS = ["Calendar", "Tasks", "Notes", "Journal", "Contacts"]
OUTLOOK_KIND = {26: "appointment", 48: "task", 44: "note", 42: "journal", 40: "contact", 69: "list"}
SERVER_KIND = {"E": "appointment", "T": "task", "N": "note", "J": "journal", "C": "contact", "L": "list"}
ITEM_WRITES = ("addeventinfo", "addcontactinfo", "deleteevent", "deletecontact")

# What each run must move: (direction, action, kind, title). Run 1 is the
# account's first run: it fetches the server's items and links the Outlook
# items it can match; the Outlook items without a match go up in the next run.
EXPECT = {
    "run1": {
        ("server->outlook", "created", "appointment", "Server planning meeting"),
        ("server->outlook", "created", "task", "Server task: renew licences"),
        ("server->outlook", "created", "note", "Server note"),
        ("server->outlook", "created", "journal", "Server call with supplier"),
        ("server->outlook", "created", "contact", "Server, Sam"),
        ("server->outlook", "created", "list", "Server list"),
    },
    "run2": {
        ("outlook->server", "created", "appointment", "Outlook budget review"),
        ("outlook->server", "created", "task", "Outlook task: send report"),
        ("outlook->server", "created", "note", "Outlook note: parking is in the back"),
        ("outlook->server", "created", "journal", "Outlook call with customer"),
        ("outlook->server", "created", "contact", "Outlook, Olga"),
        ("outlook->server", "created", "list", "Outlook list"),
        ("outlook->server", "created", "task", "Outlook task: book travel"),
        ("outlook->server", "changed", "appointment", "Server planning meeting (room 4)"),
        ("outlook->server", "deleted", "note", "Server note"),
        ("server->outlook", "created", "appointment", "Server review"),
        ("server->outlook", "changed", "contact", "Server, Samuel"),
        ("server->outlook", "deleted", "journal", "Server call with supplier"),
    },
    "run3": set(),
}


def load_json_lines(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return [json.loads(line) for line in f if line.strip()]


def outlook_items(workdir, run, when):
    items = {}
    # Subjects changed in Outlook inside the run's process (run --edit), before the run proper.
    edits = {}
    try:
        with open(f"{workdir}/{run}-edits.txt", encoding="utf-8") as f:
            edits = dict(line.rstrip("\n").split("\t", 1) for line in f if line.strip())
    except FileNotFoundError:
        pass
    for folder in FOLDERS:
        with open(f"{workdir}/{run}-{when}-{folder}.json", encoding="utf-8") as f:
            for item in json.load(f):
                subject = edits.get(item["EntryID"], item["Subject"]) if when == "before" else item["Subject"]
                items[item["EntryID"]] = (OUTLOOK_KIND.get(item["Class"], str(item["Class"])), subject)
    return items


def server_items(workdir, run, when):
    return {
        item["id"]: (SERVER_KIND.get(item["class"], item["class"]), item["title"], item["counter"])
        for item in load_json_lines(f"{workdir}/{run}-{when}-server.json")
    }


def main():
    workdir, run = sys.argv[1], sys.argv[2]
    moves = set()

    before, after = outlook_items(workdir, run, "before"), outlook_items(workdir, run, "after")
    for eid in after.keys() - before.keys():
        moves.add(("server->outlook", "created") + after[eid])
    for eid in before.keys() - after.keys():
        moves.add(("server->outlook", "deleted") + before[eid])
    for eid in before.keys() & after.keys():
        if before[eid] != after[eid]:
            moves.add(("server->outlook", "changed") + after[eid])

    sbefore, safter = server_items(workdir, run, "before"), server_items(workdir, run, "after")
    for sid in safter.keys() - sbefore.keys():
        moves.add(("outlook->server", "created") + safter[sid][:2])
    for sid in sbefore.keys() - safter.keys():
        moves.add(("outlook->server", "deleted") + sbefore[sid][:2])
    for sid in sbefore.keys() & safter.keys():
        if safter[sid][2] != sbefore[sid][2]:
            moves.add(("outlook->server", "changed") + safter[sid][:2])

    commands = Counter(c["command"] for c in load_json_lines(f"{workdir}/{run}-commands.json"))
    writes = {name: n for name, n in commands.items() if name in ITEM_WRITES}

    print(f"  what moved in {run}:")
    if not moves:
        print("    nothing")
    for direction in ("outlook->server", "server->outlook"):
        for action in ("created", "changed", "deleted"):
            for kind in ("appointment", "task", "note", "journal", "contact", "list"):
                titles = sorted(t for d, a, k, t in moves if (d, a, k) == (direction, action, kind))
                if titles:
                    print(f"    {direction:16} {action:8} {kind:12} " + "; ".join(titles))
    print("    item commands the server received: " +
          (", ".join(f"{name} x{n}" for name, n in sorted(writes.items())) or "none"))

    failures = []
    expected = EXPECT[run]
    for move in sorted(expected - moves):
        failures.append("expected but missing: " + " ".join(move))
    for move in sorted(moves - expected):
        failures.append("not expected: " + " ".join(move))
    if run == "run3" and writes:
        failures.append("a run without changes sent item commands")
    # At the end of every run after the first both sides hold the same items.
    if run != "run1":
        okinds = Counter(kind for kind, _ in after.values())
        skinds = Counter(kind for kind, _, _ in safter.values())
        if okinds != skinds:
            failures.append(f"the sides differ: Outlook {dict(okinds)}, server {dict(skinds)}")
        else:
            print("    both sides hold the same items: " +
                  ", ".join(f"{n} {k}" for k, n in sorted(okinds.items())))
    for f in failures:
        print("  FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

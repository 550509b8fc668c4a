#!/usr/bin/env bash
# The two-way synchronisation demo (make demo): a groupware server on
# loopback with items of every kind, a fresh Outlook profile with items of
# every kind, one account between them, and three runs of the add-in as
# outlook-host makes them: the account's first run, a run after changes on
# both sides, and a run without changes. After each run it prints what moved
# each way per kind and checks it; any failure ends it with exit code 1.
# Everything lives in a temporary QZ_ROOT that is removed at the end.
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
HOST=$BUILD/platform/outlook-host
GWSERVER=$BUILD/testsupport/gwserver
PY=/usr/bin/python3
[[ -x $HOST && -x $GWSERVER ]] || { echo "demo: build first ($HOST, $GWSERVER)" >&2; exit 1; }

QZ_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/qz-demo.XXXXXX")
export QZ_ROOT
WORK=$QZ_ROOT/demo
mkdir -p "$WORK"
GW_PID=
cleanup() {
  if [[ -n $GW_PID ]]; then kill "$GW_PID" 2>/dev/null || true; wait "$GW_PID" 2>/dev/null || true; fi
  if [[ -n ${DEMO_KEEP:-} ]]; then echo "demo: kept $QZ_ROOT" >&2; else rm -rf "$QZ_ROOT"; fi
}
trap cleanup EXIT
fail() { echo "demo: FAILED: $*" >&2; exit 1; }

# ---- the server ----
coproc GW { exec "$GWSERVER" --port 0 --data scripts/demo-server.txt --admin; }
GW_PID=$GW_PID
read -r line <&"${GW[0]}" || fail "gwserver did not start"
PORT=${line##*:}
[[ $PORT =~ ^[0-9]+$ ]] || fail "gwserver said: $line"
echo "== groupware server on 127.0.0.1:$PORT (scripts/demo-server.txt: one item of every kind)"

# One admin line to the server; its answer (after "ok") in ANSWER.
admin() {
  echo "$*" >&"${GW[1]}"
  read -r ANSWER <&"${GW[0]}" || fail "gwserver ended"
  [[ $ANSWER == ok* ]] || fail "gwserver admin '$*': $ANSWER"
  ANSWER=${ANSWER#ok}
  ANSWER=${ANSWER# }
}

# ---- the Outlook profile ----
host() { "$HOST" "$@" || fail "outlook-host $*"; }
P="Personal Folders"
host profile create >/dev/null
# The add-in library registered as its installer does: outlook-host run then
# loads it as Outlook does and clicks its synchronise button.
host register "$BUILD/addin/libQZOutlook.so" >/dev/null
host item add "$P/Calendar" "Subject=Outlook budget review" "Start=2026-03-05 14:00" "End=2026-03-05 15:00" >/dev/null
host item add "$P/Tasks" "Subject=Outlook task: send report" >/dev/null
host item add "$P/Notes" "Body=Outlook note: parking is in the back" >/dev/null
host item add "$P/Journal" "Subject=Outlook call with customer" "Start=2026-03-05 09:00" >/dev/null
host item add "$P/Contacts" FirstName=Olga LastName=Outlook >/dev/null
host item add "$P/Contacts" --type 7 "DLName=Outlook list" >/dev/null
echo "== Outlook profile in $QZ_ROOT/Outlook with one item of every kind"

# ---- the account ----
DATA=$QZ_ROOT/AppData/norvane/calendar
mkdir -p "$DATA"
printf '[Global]\r\nLogging=1\r\nSynchronizeStartExit=0\r\nAccountList=demo@example.org;\r\n[demo@example.org]\r\nEmail=demo@example.org\r\nServer=127.0.0.1:%s\r\nAutoStart=1\r\nIntegrateDefault=1\r\n' \
  "$PORT" >"$DATA/gwo.cfg"
echo "== gwo.cfg: account demo@example.org on the default store's folders (no password saved; no run at start-up: the run is the click)"

snapshot() {
  local run=$1 when=$2 f
  for f in Calendar Tasks Notes Journal Contacts; do
    host --json items "$P/$f" >"$WORK/$run-$when-$f.json"
  done
  admin items "$WORK/$run-$when-server.json"
}

run() {
  local run=$1
  shift
  snapshot "$run" before
  admin clear
  echo "-- outlook-host run $*"
  "$HOST" run "$@" | sed 's/^/   | /'
  [[ ${PIPESTATUS[0]} -eq 0 ]] || fail "outlook-host run ended with ${PIPESTATUS[0]}"
  admin commands "$WORK/$run-commands.json"
  snapshot "$run" after
  $PY scripts/demo_report.py "$WORK" "$run" || fail "$run did not move what it should"
}

echo
echo "== run 1: the account's first run (the password prompt is answered)"
run run1 --password demo-pass

echo
echo "== changes: in Outlook an add and a delete (and an edit during run 2); on the server a change, an add and a delete"
entry_of() {  # entry ID of the item with this subject in folder $1
  $PY -c 'import json,sys; print(next(i["EntryID"] for i in json.load(sys.stdin) if i["Subject"] == sys.argv[1]))' "$2" \
    < <(host --json items "$P/$1")
}
# The edit is made in the process that runs the add-in (run --edit), as a
# user edits in Outlook while the add-in is loaded: the add-in learns of
# edits from Outlook's events, while adds and deletes are also found by the
# run's scan of the folders.
EDIT=$(entry_of Calendar 'Server planning meeting')
printf '%s\t%s\n' "$EDIT" "Server planning meeting (room 4)" >"$WORK/run2-edits.txt"
host item add "$P/Tasks" "Subject=Outlook task: book travel" >/dev/null
host item delete "$(entry_of Notes 'Server note')"
admin change G1 srv-contact "ItmClassifyAs=Server%2C%20Samuel&ItmFirstName=Samuel"
admin delete G1 srv-call
admin addevent G1 "EvnClass=E&EvnTitle=Server%20review&EvnStartDate=2461106&EvnStartTime=720&EvnEndDate=2461106&EvnEndTime=780"

echo
echo "== run 2: both sides' changes"
run run2 --edit "$EDIT" "Subject=Server planning meeting (room 4)"

echo
echo "== run 3: no changes"
run run3

echo "quit" >&"${GW[1]}"
wait "$GW_PID" 2>/dev/null || true
GW_PID=
echo
echo "== demo done: every kind went both ways, the changes of each side reached the other, and a run without changes moved nothing"

# ---- the server's road ----
echo
echo "== the server's road: seven messages through the incoming queue of a sample server (two domains, three accounts,"
echo "   one rule, the test antispam rules, clamscan on the EICAR test signature)"
mkdir -p "$QZ_ROOT/server-road"
$PY scripts/demo_server.py "$BUILD" "$QZ_ROOT/server-road" || fail "the server's road went otherwise than expected"
echo "== server road done: each message reached its mailbox, bounce, spam verdict or outgoing queue file"

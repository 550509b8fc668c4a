#!/usr/bin/env bash
# The antispam front end against spamd in one run, on the same messages,
# the same rules and Bayes stores learned from the same training sets.
#
#   bench/antispam_vs_spamd.sh [BENCH_PROGRAM]
#
# BENCH_PROGRAM defaults to build-bench/bench/bench_AntiSpamFrontEndBench
# (make bench). Needs spamassassin, spamd and spamc (scripts/install-deps.sh).
#
# 1. The SpamAssassin comparison's generator makes 1000 messages (seed 7,
#    ham and spam mixed) and two training sets of 400 ham and 400 spam
#    (seeds 101 and 102).
# 2. rules/ holds the comparison rules and the Bayes rules; both sides load
#    it. spamd's site folder names the Bayes store in the scratch folder and
#    nothing else, so no rule of the Debian installation takes part.
# 3. sa-learn learns the training sets into spamd's store; our program
#    learns them into spam.db.
# 4. spamd runs local only (-L: no DNS, Razor, Pyzor or other network
#    test), four children, no user preferences, no automatic learning, on a
#    loopback port; four spamc clients (one shell loop each, one spamc per
#    message, as an MTA calls it) share the 1000 messages. Its start-up is
#    not timed.
# 5. Our program: four threads over the same messages (see
#    bench/AntiSpamFrontEndBench.cpp).
# Prints each side's messages per second, ours/spamd, how often the two
# verdicts (spam or ham) agree and how each matches the generated classes.
# KEEP=1 leaves the work folder behind.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH=${1:-$ROOT/build-bench/bench/bench_AntiSpamFrontEndBench}
GEN="/usr/bin/python3 $ROOT/tests/server/antispam/spamassassin_process_peer.py gen"
COUNT=${COUNT:-1000}  # messages; a smaller COUNT for a quick look at the set-up
CLIENTS=4

for tool in spamd spamc sa-learn; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: bash scripts/install-deps.sh" >&2; exit 2; }
done
[ -x "$BENCH" ] || { echo "$BENCH is missing: make bench" >&2; exit 2; }

BASE=/tmp
[ -d /dev/shm ] && BASE=/dev/shm
WORK=$(mktemp -d "$BASE/qz-spamd-XXXXXX")
SPAMD_PID=""
cleanup() {
  if [ -n "$SPAMD_PID" ] && kill -0 "$SPAMD_PID" 2>/dev/null; then
    kill "$SPAMD_PID"
    for _ in $(seq 50); do kill -0 "$SPAMD_PID" 2>/dev/null || break; sleep 0.1; done
  fi
  if [ "${KEEP:-0}" = 1 ]; then echo "work folder: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

mkdir -p "$WORK"/{messages,lf,train-ham,train-spam,rules,site,bayes,spamc}
$GEN "$WORK/messages" $COUNT 7 mixed > "$WORK/messages.list"
$GEN "$WORK/train-ham" 400 101 ham > /dev/null
$GEN "$WORK/train-spam" 400 102 spam > /dev/null
# spamc gets the messages as an MTA hands them on: LF line ends.
while read -r name _; do tr -d '\r' < "$WORK/messages/$name" > "$WORK/lf/$name"; done < "$WORK/messages.list"

cp "$ROOT/tests/server/antispam/SpamAssassinProcessRules/compare/10_cmp.cf" "$WORK/rules/"
cat > "$WORK/rules/20_bayes.cf" <<'EOF'
loadplugin Mail::SpamAssassin::Plugin::Bayes
use_bayes 1
bayes_auto_learn 0
required_score 3
body BAYES_00 eval:check_bayes('0.00', '0.01')
score BAYES_00 -1.9
body BAYES_05 eval:check_bayes('0.01', '0.05')
score BAYES_05 -0.5
body BAYES_20 eval:check_bayes('0.05', '0.20')
score BAYES_20 -0.001
body BAYES_40 eval:check_bayes('0.20', '0.40')
score BAYES_40 -0.001
body BAYES_50 eval:check_bayes('0.40', '0.60')
score BAYES_50 0.8
body BAYES_60 eval:check_bayes('0.60', '0.80')
score BAYES_60 1.5
body BAYES_80 eval:check_bayes('0.80', '0.95')
score BAYES_80 2.0
body BAYES_95 eval:check_bayes('0.95', '0.99')
score BAYES_95 3.0
body BAYES_99 eval:check_bayes('0.99', '1.00')
score BAYES_99 3.5
EOF
cat > "$WORK/site/local.cf" <<EOF
bayes_path $WORK/bayes/bayes
bayes_auto_expire 0
lock_method flock
EOF

SA_ARGS=(-C "$WORK/rules" --siteconfigpath="$WORK/site")
sa-learn "${SA_ARGS[@]}" --mbox --ham "$WORK/train-ham/all.mbox" > /dev/null
sa-learn "${SA_ARGS[@]}" --mbox --spam "$WORK/train-spam/all.mbox" > /dev/null
sa-learn "${SA_ARGS[@]}" --dump magic | grep -E 'nspam|nham' | sed 's/^/spamd bayes: /'

# spamd drops root for nobody, who must read the work folder and the store.
USER_ARGS=()
if [ "$(id -u)" = 0 ]; then
  USER_ARGS=(-u nobody)
  chmod -R a+rwX "$WORK"
fi
PORT=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
spamd "${SA_ARGS[@]}" -L -x "${USER_ARGS[@]}" --max-children $CLIENTS --min-children $CLIENTS \
  --min-spare $CLIENTS --max-spare $CLIENTS --listen="127.0.0.1:$PORT" --allowed-ips=127.0.0.1 \
  -s "$WORK/spamd.log" -r "$WORK/spamd.pid" > "$WORK/spamd.out" 2>&1 &
SPAMD_PID=$!
# Ready when it answers a ping and all children are up.
for _ in $(seq 600); do
  if spamc -d 127.0.0.1 -p "$PORT" -K > /dev/null 2>&1 &&
     [ "$(pgrep -c -P "$SPAMD_PID" || true)" -ge $CLIENTS ]; then
    break
  fi
  kill -0 "$SPAMD_PID" 2>/dev/null || { echo "spamd ended; see its log:" >&2; tail "$WORK/spamd.out" "$WORK/spamd.log" >&2 2>/dev/null; exit 1; }
  sleep 0.1
done

client() {
  local k=$1 i=0
  while read -r name _; do
    if [ $((i % CLIENTS)) -eq "$k" ]; then
      spamc -d 127.0.0.1 -p "$PORT" -x -c < "$WORK/lf/$name" > "$WORK/spamc/$name" || true
    fi
    i=$((i + 1))
  done < "$WORK/messages.list"
}
# The best of ROUNDS runs (2 unless set), as ours is the best of its rounds.
BEST=""
for _ in $(seq "${ROUNDS:-2}"); do
  T0=$(date +%s.%N)
  pids=()
  for k in $(seq 0 $((CLIENTS - 1))); do client "$k" & pids+=($!); done
  for p in "${pids[@]}"; do wait "$p"; done
  T1=$(date +%s.%N)
  BEST=$(awk -v b="$BEST" -v t="$(awk -v a="$T0" -v z="$T1" 'BEGIN { print z - a }')" \
    'BEGIN { print (b == "" || t < b) ? t : b }')
done

: > "$WORK/spamd.verdicts"
failed=0
while read -r name _; do
  out=$(cat "$WORK/spamc/$name")
  case "$out" in
    */*) score=${out%/*}; limit=${out#*/} ;;
    *) failed=$((failed + 1)); score=0; limit=1 ;;
  esac
  verdict=$(awk -v s="$score" -v l="$limit" 'BEGIN { print (s + 0 >= l + 0) ? "spam" : "ham" }')
  echo "$name $verdict $score" >> "$WORK/spamd.verdicts"
done < "$WORK/messages.list"
[ "$failed" -eq 0 ] || echo "spamc: $failed messages without an answer" >&2

"$BENCH" "$WORK" || echo "$BENCH ended with status $?" >&2
if [ ! -s "$WORK/ours.rate" ]; then
  echo "no figures of ours; spamd alone:"
  : > "$WORK/ours.verdicts"
  echo 0 > "$WORK/ours.rate"
fi

awk -v seconds="$BEST" -v n=$COUNT -v ours="$(cat "$WORK/ours.rate")" -v clients=$CLIENTS '
  FILENAME ~ /messages.list$/ { label[$1] = $4; next }
  FILENAME ~ /spamd.verdicts$/ { theirs[$1] = $2; next }
  { mine[$1] = $2 }
  END {
    for (m in label) {
      total++
      agree += (mine[m] == theirs[m])
      both_spam += (mine[m] == "spam" && theirs[m] == "spam")
      only_ours += (mine[m] == "spam" && theirs[m] == "ham")
      only_theirs += (mine[m] == "ham" && theirs[m] == "spam")
      ours_right += (mine[m] == label[m])
      theirs_right += (theirs[m] == label[m])
    }
    rate = n / seconds
    printf "spamd: %d messages, best run %.2f s, %.1f messages/s (%d children, %d spamc clients)\n", n, seconds, rate, clients, clients
    printf "ours:  %.1f messages/s (4 threads)\n", ours
    printf "ratio ours/spamd: %.1fx\n", ours / rate
    printf "verdicts agree: %d of %d (both spam %d, spam only by ours %d, spam only by spamd %d)\n", agree, total, both_spam, only_ours, only_theirs
    printf "as generated: ours %d of %d, spamd %d of %d\n", ours_right, total, theirs_right, total
  }' "$WORK/messages.list" "$WORK/spamd.verdicts" "$WORK/ours.verdicts"

#!/usr/bin/env bash
# The incoming queue's delivery against postfix's in one run, on the same
# messages: 2000 messages of 1 to 64 KiB (COUNT to change), each for three
# local users.
#
#   bench/queue_vs_postfix.sh [BENCH_PROGRAM]
#
# BENCH_PROGRAM defaults to build-bench/bench/bench_QueueBench (make bench).
# Needs postfix (scripts/install-deps.sh) and root: postfix's master runs
# as root and its delivery agents as a virtual user.
#
# 1. A private postfix lives in a scratch folder (WORK_BASE, default
#    /var/tmp, which must be a disk, not tmpfs): its own config_directory,
#    queue_directory and data_directory, a master.cf without chroot, smtpd
#    on a free loopback port only, the three users u1, u2 and u3 of
#    local.test as virtual mailboxes, each a Maildir. The system's postfix
#    configuration is neither read nor changed.
# 2. Postfix round: the messages go in over SMTP with every one put on
#    hold (a header check); that is not timed. The clock starts at their
#    release (postsuper -H ALL, then postqueue -f so that the queue manager
#    takes them at once) and stops when the last of the 3 x COUNT files is
#    in the Maildirs' new/ folders.
# 3. Our round: bench_QueueBench --once 4 --from the same messages queues
#    them (not timed) and times 4 queue threads delivering them into three
#    mailboxes, with their mailbox totals.
# The rounds alternate, ours first, ROUNDS times (3 unless set); each side's
# figure is the median of its rounds. KEEP=1 leaves the work folder behind.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH=${1:-$ROOT/build-bench/bench/bench_QueueBench}
COUNT=${COUNT:-2000}
ROUNDS=${ROUNDS:-3}
THREADS=4

for tool in postfix postsuper postconf; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "$tool is missing: bash scripts/install-deps.sh" >&2; exit 2; }
done
PATH=$PATH:/usr/sbin
[ "$(id -u)" = 0 ] || { echo "postfix's master needs root" >&2; exit 2; }
[ -x "$BENCH" ] || { echo "$BENCH is missing: make bench" >&2; exit 2; }

WORK=$(mktemp -d "${WORK_BASE:-/var/tmp}/qz-postfix-XXXXXX")
chmod 755 "$WORK"
ETC=$WORK/etc
cleanup() {
  postfix -c "$ETC" stop >/dev/null 2>&1 || true
  if [ "${KEEP:-0}" = 1 ]; then echo "work folder: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

mkdir -p "$ETC" "$WORK/data" "$WORK/queue" "$WORK/messages" "$WORK/mail"
/usr/bin/python3 - "$WORK/messages" "$COUNT" <<'EOF'
import os, random, sys
folder, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(2000)
for i in range(count):
    size = 1024 + rng.randrange(63 * 1024)
    head = ('From: <s@remote.test>\r\nTo: <u1@local.test>, <u2@local.test>, <u3@local.test>\r\n'
            'Subject: bench %d\r\nMessage-Id: <%d@bench>\r\n\r\n' % (i, i))
    letters = ''.join(rng.choices('abcdefghijklmnopqrstuvwxyz', k=max(0, size - len(head))))
    body = ''.join(letters[j:j + 76] + '\r\n' for j in range(0, len(letters), 76))
    with open(os.path.join(folder, '%05d.eml' % i), 'w', newline='') as f:
        f.write(head + body)
EOF

PORT=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
VUID=$(id -u nobody)
VGID=$(id -g nobody)
chown "$VUID:$VGID" "$WORK/mail"
printf 'u1@local.test local.test/u1/\nu2@local.test local.test/u2/\nu3@local.test local.test/u3/\n' > "$ETC/vmailbox"
echo '/^Subject: bench / HOLD' > "$ETC/hold"
cat > "$ETC/main.cf" <<EOF
compatibility_level = 3.6
config_directory = $ETC
queue_directory = $WORK/queue
data_directory = $WORK/data
mail_owner = postfix
setgid_group = postdrop
myhostname = bench.local.test
mydomain = local.test
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
smtpd_recipient_restrictions = permit_mynetworks, reject
header_checks = regexp:$ETC/hold
virtual_mailbox_domains = local.test
virtual_mailbox_base = $WORK/mail
virtual_mailbox_maps = texthash:$ETC/vmailbox
virtual_uid_maps = static:$VUID
virtual_gid_maps = static:$VGID
virtual_minimum_uid = 1
alias_maps =
alias_database =
maillog_file = $WORK/maillog
EOF
cat > "$ETC/master.cf" <<EOF
127.0.0.1:$PORT inet n - n - - smtpd
pickup    unix  n - n 60   1 pickup
cleanup   unix  n - n -    0 cleanup
qmgr      unix  n - n 300  1 qmgr
rewrite   unix  - - n -    - trivial-rewrite
bounce    unix  - - n -    0 bounce
defer     unix  - - n -    0 bounce
trace     unix  - - n -    0 bounce
verify    unix  - - n -    1 verify
flush     unix  n - n 1000? 0 flush
proxymap  unix  - - n -    - proxymap
smtp      unix  - - n -    - smtp
relay     unix  - - n -    - smtp
showq     unix  n - n -    - showq
error     unix  - - n -    - error
retry     unix  - - n -    - error
discard   unix  - - n -    - discard
local     unix  - n n -    - local
virtual   unix  - n n -    - virtual
lmtp      unix  - - n -    - lmtp
anvil     unix  - - n -    1 anvil
scache    unix  - - n -    1 scache
postlog   unix-dgram n - n - 1 postlogd
EOF
postfix -c "$ETC" set-permissions >/dev/null 2>&1 || true
postfix -c "$ETC" start >/dev/null 2>&1 || { echo "postfix did not start:"; tail "$WORK/maillog" 2>/dev/null; exit 1; } >&2
for _ in $(seq 100); do
  /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1', $PORT), 1).close()" 2>/dev/null && break
  sleep 0.1
done

# Files delivered below the Maildirs.
delivered() { find "$WORK/mail" -path '*/new/*' -type f 2>/dev/null | wc -l; }
held() { find "$WORK/queue/hold" -type f 2>/dev/null | wc -l; }

postfix_round() {
  find "$WORK/mail" -mindepth 1 -delete
  /usr/bin/python3 - "$WORK/messages" "$PORT" <<'EOF'
import os, smtplib, sys
folder, port = sys.argv[1], int(sys.argv[2])
with smtplib.SMTP('127.0.0.1', port) as s:
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), 'rb') as f:
            s.sendmail('s@remote.test', ['u1@local.test', 'u2@local.test', 'u3@local.test'], f.read())
EOF
  for _ in $(seq 600); do [ "$(held)" -ge "$COUNT" ] && break; sleep 0.1; done
  [ "$(held)" -ge "$COUNT" ] || { echo "postfix held $(held) of $COUNT" >&2; exit 1; }
  local t0 t1 want=$((COUNT * 3))
  t0=$(date +%s.%N)
  # Released messages wait in the deferred queue until the queue manager
  # is told to run it.
  postsuper -c "$ETC" -H ALL >/dev/null 2>&1
  postqueue -c "$ETC" -f
  while [ "$(delivered)" -lt "$want" ]; do sleep 0.02; done
  t1=$(date +%s.%N)
  awk -v a="$t0" -v z="$t1" 'BEGIN { printf "%.4f\n", z - a }'
}

our_round() {
  TMPDIR=$WORK "$BENCH" --once $THREADS --from "$WORK/messages" | awk '/^seconds/ { print $2 }'
}

OURS=()
THEIRS=()
for r in $(seq "$ROUNDS"); do
  OURS+=("$(our_round)")
  THEIRS+=("$(postfix_round)")
  echo "round $r: ours ${OURS[-1]} s, postfix ${THEIRS[-1]} s"
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
M_OURS=$(median "${OURS[@]}")
M_THEIRS=$(median "${THEIRS[@]}")
awk -v n="$COUNT" -v a="$M_OURS" -v b="$M_THEIRS" -v r="$ROUNDS" -v t=$THREADS 'BEGIN {
  printf "%d messages, each to 3 mailboxes; medians of %d rounds, sides alternating\n", n, r
  printf "ours (%d queue threads): %.1f messages/s\n", t, n / a
  printf "postfix (held, released): %.1f messages/s\n", n / b
  printf "ratio ours/postfix: %.2f\n", b / a
}'

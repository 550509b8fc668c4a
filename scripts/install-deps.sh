#!/usr/bin/env bash
# Installs, on a Debian 12 machine, everything the build, the tests, the
# benchmarks and the fuzz targets need. Does nothing when all are present.
set -euo pipefail

PACKAGES=(
  g++ clang lld cmake ninja-build ccache pkg-config make
  googletest libgtest-dev libbenchmark-dev
  libssl-dev openssl zlib1g-dev libpcre2-dev libsqlite3-dev libexpat1-dev
  python3 python3-cryptography python3-dateutil tzdata
  libxml2-utils tinyproxy unzip zip
  pcre2-utils sqlite3 iproute2 unixodbc odbcinst libodbc2 libsqliteodbc
  dnsmasq-base bind9-dnsutils
  mingw-w64-common
  liblnk-utils
  python3-levenshtein python3-mpmath bogofilter razor
  procmail
  altermime
  dos2unix sharutils ripmime
  clamav libclamav-dev
  python3-spf python3-dnspython
  python3-dkim opendkim-tools
  libmail-srs-perl
  spamassassin
  spamd spamc
  postfix
  python3-gammu
  mpack
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# postfix (bench/queue_vs_postfix.sh) installs without a system mail set-up:
# the benchmark runs its own instance from a scratch folder.
if [[ " ${missing[*]} " == *" postfix "* ]]; then
  echo "postfix postfix/main_mailer_type select No configuration" | $SUDO debconf-set-selections
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

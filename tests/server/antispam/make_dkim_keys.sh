#!/bin/sh
# Makes the key files of the DKIM tests in tests/server/antispam/dkim (kept
# in the repository so that every test run reads the same keys).
set -e
here=$(cd "$(dirname "$0")" && pwd)
rm -f "$here"/dkim/*
echo "{\"cmd\": \"keys\", \"dir\": \"$here/dkim\"}" | /usr/bin/python3 "$here/dkim_peer.py"

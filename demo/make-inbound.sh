#!/bin/sh
# Fills the inbound directory of a copy of the demonstration node with the mail its two
# links sent overnight: two packets and one ARCmail bundle.
#
#   demo/make-inbound.sh NODE_DIR [BUILD_DIR]
#
# NODE_DIR is a copy of demo/node (it gets NODE_DIR/INBOUND/...); BUILD_DIR holds pkarc
# (default: build/ of this checkout). The packets are written by tests/make_pkt.py; the
# bundle is packed by pkarc on top of Debian's arc.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
node=${1:?usage: make-inbound.sh NODE_DIR [BUILD_DIR]}
build=${2:-$root/build}
inbound=$node/INBOUND
mkpkt="python3 $root/tests/make_pkt.py"
mkdir -p "$inbound"

# From 1:250/1 (password DEMO): two GENERAL messages, one for TECH, a netmail for the sysop.
$mkpkt -j - "$inbound/0A010001.PKT" <<'EOF'
{
  "orig": "1:250/1", "dest": "1:250/10", "password": "DEMO", "time": "2026-12-14 06:40:00",
  "messages": [
    {"area": "GENERAL", "from": "Ann Author", "to": "All", "subject": "Welcome to GENERAL",
     "date": "14 Dec 26  06:10:00",
     "text": ["Hello everybody,", "", "GENERAL is open for anything that fits nowhere else.",
              "Be kind, keep it short.", "", "Ann", "", "--- GoldED 2.50",
              " * Origin: Ann's Attic BBS (1:250/1)", "SEEN-BY: 250/1 10"]},
    {"area": "GENERAL", "from": "Bob Sender", "to": "All", "subject": "Meeting on Saturday",
     "date": "13 Dec 26  18:30:00",
     "text": ["The sysop meeting is on Saturday at noon, same place as last year.",
              "--- msged", " * Origin: Bob's Point of View (1:250/2)",
              "SEEN-BY: 250/1 2 10", "\u0001PATH: 250/2 1"]},
    {"area": "TECH", "from": "Ann Author", "to": "All", "subject": "Modem settings",
     "date": "14 Dec 26  06:20:00",
     "text": ["Which init string do you use for the new 33.6 modems?",
              "--- GoldED 2.50", " * Origin: Ann's Attic BBS (1:250/1)",
              "SEEN-BY: 250/1 10"]},
    {"from": "Ann Author", "to": "Demo Sysop", "subject": "Your node entry",
     "date": "14 Dec 26  06:30:00", "attr": 1,
     "text": ["\u0001INTL 1:250/10 1:250/1", "Hi,", "",
              "the nodelist still shows your old phone number. Could you send an update?",
              "", "Ann"]}
  ]
}
EOF

# From 1:250/2 (password DEMO2): SCIFI, the Saturday meeting again (a duplicate: it reached us
# over both links), a conference nobody here carries, and echomail for another system.
$mkpkt -j - "$inbound/0A020001.PKT" <<'EOF'
{
  "orig": "1:250/2", "dest": "1:250/10", "password": "DEMO2", "time": "2026-12-14 06:45:00",
  "messages": [
    {"area": "SCIFI", "from": "Bob Sender", "to": "All", "subject": "Book club",
     "date": "14 Dec 26  05:55:00",
     "text": ["This month: The Left Hand of Darkness.", "--- msged",
              " * Origin: Bob's Point of View (1:250/2)", "SEEN-BY: 250/2 10"]},
    {"area": "GENERAL", "from": "Bob Sender", "to": "All", "subject": "Meeting on Saturday",
     "date": "13 Dec 26  18:30:00",
     "text": ["The sysop meeting is on Saturday at noon, same place as last year.",
              "--- msged", " * Origin: Bob's Point of View (1:250/2)",
              "SEEN-BY: 250/2 10"]},
    {"area": "FIDONEWS", "from": "Editor", "to": "All", "subject": "FidoNews 43-50",
     "date": "14 Dec 26  00:00:00",
     "text": ["The weekly newsletter.", "--- ", " * Origin: FidoNews (1:1/23)",
              "SEEN-BY: 250/2 10"]},
    {"area": "TECH", "dest": "250/30", "from": "Bob Sender", "to": "Carl",
     "subject": "Your modem question", "date": "14 Dec 26  06:00:00",
     "text": ["Carl, try ATZ first.", "--- msged",
              " * Origin: Bob's Point of View (1:250/2)", "SEEN-BY: 250/2 30"]}
  ]
}
EOF

# An ARCmail bundle from 1:250/2: the name's last four digits are its node minus ours
# (2 - 10 = -8, written as the 16-bit fff8), the extension a day code and a sequence digit.
work=$(mktemp -d "${TMPDIR:-/tmp}/tarkel-bundle-XXXXXX")
trap 'rm -rf "$work"' EXIT
$mkpkt -j - "$work/0A020002.PKT" <<'EOF'
{
  "orig": "1:250/2", "dest": "1:250/10", "password": "DEMO2", "time": "2026-12-14 07:00:00",
  "messages": [
    {"area": "TECH", "from": "Bob Sender", "to": "Ann Author", "subject": "Re: Modem settings",
     "date": "14 Dec 26  06:50:00",
     "text": ["AT&F&C1&D2 works well here.", "--- msged",
              " * Origin: Bob's Point of View (1:250/2)", "SEEN-BY: 250/2 10"]},
    {"area": "SCIFI", "from": "Dora Reader", "to": "Bob Sender", "subject": "Re: Book club",
     "date": "14 Dec 26  06:55:00",
     "text": ["Count me in!", "--- msged", " * Origin: Bob's Point of View (1:250/2)",
              "SEEN-BY: 250/2 10"]}
  ]
}
EOF
if ! (cd "$work" && "$build/pkarc" A "$inbound/0000fff8.MO0" 0A020002.PKT) >"$work/log" 2>&1; then
  cat "$work/log" >&2
  exit 1
fi

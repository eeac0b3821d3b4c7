#!/usr/bin/env python3
"""Writes a FidoNet type-2 packet for test fixtures, from a JSON description.

The bytes are laid out here with struct.pack, independently of the program's
own packet writer, so a wrong offset on either side shows up in a test.

  make_pkt.py -j desc.json OUT.PKT       description from a file ('-': stdin)
  make_pkt.py --orig 1:250/1 --dest 1:250/10 --password SECRET \\
      -m '{"area": "TEST", "from": "Ann", "text": ["Hello"]}' OUT.PKT
  make_pkt.py --dump IN.PKT              print a packet as such a description

Description (every key optional):

  {
    "orig": "1:250/1",   "dest": "1:250/10",     packet origin and destination
    "password": "SECRET",                        at most 8 bytes, NUL-padded
    "time": "2026-12-14 09:07:00",               header date (year written in full)
    "baud": 0, "type": 2, "product": 254, "revision": 1,
    "product_data": [0, 0],                      the two words at offsets 54 and 56
    "messages": [
      {
        "orig": "250/1", "dest": "250/10",       net/node (a zone is ignored);
                                                 default: the packet's addresses
        "attr": 0, "cost": 0, "type": 2,
        "date": "14 Dec 26  09:07:00",           default: from "time"
        "to": "All", "from": "Sysop", "subject": "Test",
        "area": "TEST",                          puts "AREA:TEST" before the text
        "text": ["line", "line"]                 each line ends with CR; or a string
                                                 taken as it is
      }
    ],
    "end": true,                                 write the two-byte end marker
    "trailing": "00ff",                          hex bytes added after everything
    "cut": 100                                   keep only the first 100 bytes
  }

Strings are written as Latin-1 ("\\u0001" gives the kludge byte 0x01).
Options given on the command line override the description's keys; each
-m adds one message.
"""

import argparse
import datetime
import json
import re
import struct
import sys

MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun",
          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]

HEADER_SIZE = 58
PACKED_HEADER_SIZE = 14
# origin node, destination node, year, month (0-11), day, hour, minute,
# second, baud, packet type, origin net, destination net: twelve words;
# product code and revision bytes; password; origin and destination zone;
# 16 bytes of fill; two product data words.
HEADER_FORMAT = "<12H2B8s2H16s2H"
PACKED_HEADER_FORMAT = "<7H"  # type, orig node, dest node, orig net, dest net, attr, cost

assert struct.calcsize(HEADER_FORMAT) == HEADER_SIZE
assert struct.calcsize(PACKED_HEADER_FORMAT) == PACKED_HEADER_SIZE


def parse_address(text, default_zone=0):
    """'1:250/10', '250/10' or '1:250/10.0' -> (zone, net, node)."""
    m = re.fullmatch(r"(?:(-?\d+):)?(-?\d+)/(-?\d+)(?:\.\d+)?", str(text).strip())
    if not m:
        raise SystemExit("make_pkt: bad address %r" % text)
    zone = int(m.group(1)) if m.group(1) is not None else default_zone
    return zone, int(m.group(2)), int(m.group(3))


def word(value):
    """A 16-bit field: negative net or node numbers wrap as on the wire."""
    return int(value) & 0xFFFF


def latin1(text):
    return text.encode("latin-1")


def packet_date(t):
    """The packed message form: two blanks between year and time."""
    return "%02d %s %02d  %02d:%02d:%02d" % (
        t.day, MONTHS[t.month - 1], t.year % 100, t.hour, t.minute, t.second)


def parse_time(text):
    return datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S")


def header_bytes(desc, t):
    _, onet, onode = parse_address(desc.get("orig", "1:250/1"))
    _, dnet, dnode = parse_address(desc.get("dest", "1:250/10"))
    ozone = parse_address(desc.get("orig", "1:250/1"))[0]
    dzone = parse_address(desc.get("dest", "1:250/10"))[0]
    password = latin1(desc.get("password", ""))
    if len(password) > 8:
        raise SystemExit("make_pkt: password longer than 8 bytes")
    pdata = desc.get("product_data", [0, 0])
    return struct.pack(
        HEADER_FORMAT,
        word(onode), word(dnode),
        t.year, t.month - 1, t.day, t.hour, t.minute, t.second,
        word(desc.get("baud", 0)), word(desc.get("type", 2)),
        word(onet), word(dnet),
        desc.get("product", 0xFE) & 0xFF, desc.get("revision", 1) & 0xFF,
        password.ljust(8, b"\0"),
        word(ozone), word(dzone),
        b"\0" * 16,
        word(pdata[0]), word(pdata[1]))


def message_bytes(msg, desc, t):
    _, onet, onode = parse_address(msg.get("orig", desc.get("orig", "1:250/1")))
    _, dnet, dnode = parse_address(msg.get("dest", desc.get("dest", "1:250/10")))
    text = msg.get("text", "")
    if isinstance(text, list):
        text = "".join(line + "\r" for line in text)
    if "area" in msg:
        text = "AREA:%s\r" % msg["area"] + text
    out = struct.pack(PACKED_HEADER_FORMAT, word(msg.get("type", 2)),
                      word(onode), word(dnode), word(onet), word(dnet),
                      word(msg.get("attr", 0)), word(msg.get("cost", 0)))
    for s in (msg.get("date", packet_date(t)), msg.get("to", "All"),
              msg.get("from", "Sysop"), msg.get("subject", ""), text):
        out += latin1(s) + b"\0"
    return out


def build(desc):
    t = parse_time(desc.get("time", "2026-12-14 09:07:00"))
    data = header_bytes(desc, t)
    for msg in desc.get("messages", []):
        data += message_bytes(msg, desc, t)
    if desc.get("end", True):
        data += b"\0\0"
    data += bytes.fromhex(desc.get("trailing", ""))
    if "cut" in desc:
        data = data[:int(desc["cut"])]
    return data


def signed(v):
    return v - 0x10000 if v >= 0x8000 else v


def dump(data):
    """A packet as a description (best effort on damaged packets)."""
    if len(data) < HEADER_SIZE:
        return {"short_header": data.hex()}
    f = struct.unpack_from(HEADER_FORMAT, data)
    desc = {
        "orig": "%d:%d/%d" % (signed(f[15]), signed(f[10]), signed(f[0])),
        "dest": "%d:%d/%d" % (signed(f[16]), signed(f[11]), signed(f[1])),
        "password": f[14].rstrip(b"\0").decode("latin-1"),
        "header_time": [f[2], f[3], f[4], f[5], f[6], f[7]],
        "baud": f[8], "type": f[9], "product": f[12], "revision": f[13],
        "product_data": [f[18], f[19]],
        "messages": [],
    }
    at = HEADER_SIZE
    while at + 2 <= len(data):
        (mtype,) = struct.unpack_from("<H", data, at)
        if mtype != 2 or at + PACKED_HEADER_SIZE > len(data):
            desc["end_type"] = mtype
            at += 2
            break
        m = struct.unpack_from(PACKED_HEADER_FORMAT, data, at)
        at += PACKED_HEADER_SIZE
        strings = []
        for _ in range(5):
            z = data.find(b"\0", at)
            if z < 0:
                desc["cut_message"] = data[at:].decode("latin-1")
                return desc
            strings.append(data[at:z].decode("latin-1"))
            at = z + 1
        desc["messages"].append({
            "orig": "%d/%d" % (signed(m[3]), signed(m[1])),
            "dest": "%d/%d" % (signed(m[4]), signed(m[2])),
            "attr": m[5], "cost": m[6], "date": strings[0], "to": strings[1],
            "from": strings[2], "subject": strings[3], "text": strings[4]})
    if at < len(data):
        desc["trailing"] = data[at:].hex()
    return desc


def main(argv=None):
    ap = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog=__doc__.split("\n\n", 1)[1],
        formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out", help="packet file to write ('-': standard output), or to read with --dump")
    ap.add_argument("-j", "--json", help="description file ('-': standard input)")
    ap.add_argument("--orig", help="packet origin address")
    ap.add_argument("--dest", help="packet destination address")
    ap.add_argument("--password", help="packet password")
    ap.add_argument("--time", help="packet time, YYYY-MM-DD HH:MM:SS")
    ap.add_argument("-m", "--message", action="append", default=[],
                    help="one message as a JSON object (repeatable)")
    ap.add_argument("--no-end", action="store_true", help="leave out the end marker")
    ap.add_argument("--cut", type=int, help="keep only the first N bytes")
    ap.add_argument("--dump", action="store_true", help="print the packet OUT as a description")
    args = ap.parse_args(argv)

    if args.dump:
        with open(args.out, "rb") as f:
            print(json.dumps(dump(f.read()), indent=1))
        return 0

    desc = {}
    if args.json:
        src = sys.stdin if args.json == "-" else open(args.json, encoding="utf-8")
        with src:
            desc = json.load(src)
    for key in ("orig", "dest", "password", "time", "cut"):
        if getattr(args, key) is not None:
            desc[key] = getattr(args, key)
    if args.no_end:
        desc["end"] = False
    desc.setdefault("messages", [])
    desc["messages"] = desc["messages"] + [json.loads(m) for m in args.message]

    data = build(desc)
    if args.out == "-":
        sys.stdout.buffer.write(data)
    else:
        with open(args.out, "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())

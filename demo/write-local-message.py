#!/usr/bin/env python3
"""Writes a message of the demo's sysop into an area directory, as a message editor leaves it:
the 190-byte stored header with the local bit, the text, no control lines."""
import os
import re
import struct
import sys
import time

area = sys.argv[1]
names = (re.match(r"(\d+)\.msg$", name, re.I) for name in os.listdir(area))
number = max([int(m.group(1)) for m in names if m] + [1]) + 1


def field(text, size):
    return text.encode("latin-1").ljust(size, b"\0")[:size]


date = time.strftime("%d %b %y  %H:%M:%S", time.localtime())
header = (field("Demo Sysop", 36) + field("All", 36) + field("Welcome, Ann and Bob", 72)
          + field(date, 20)
          # times read, destination node, origin node, cost, origin net, destination net
          + struct.pack("<HhhHhh", 0, 0, 10, 0, 250, 0)
          # written and arrived stamps (not used: the date marker is 0), reply to, local, next
          + struct.pack("<HHHHhHh", 0, 0, 0, 0, 0, 0x0100, 0))
assert len(header) == 190
text = b"Hello Ann, hello Bob,\r\rthanks for the news. See you on Saturday!\r\rDemo Sysop\r\0"
path = os.path.join(area, "%d.MSG" % number)
with open(path, "wb") as out:
    out.write(header + text)
print("    wrote MSG/GENERAL/%d.MSG: from Demo Sysop to All, local, no control lines yet" % number)

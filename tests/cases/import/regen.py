#!/usr/bin/env python3
"""Rebuilds the binary files of the IMPORT cases beside this script.

  python3 tests/cases/import/regen.py

Writes, for every case: the packets and stored messages of setup/, and the
stored messages, duplicate rings, bad-packet notices and kept packets that
after/ expects. The text files of a case (args, stdout, status, absent,
CONFIG.DOG, AREAS.BBS) are written by hand and left alone.

Everything is laid out here with struct.pack from the file formats, not taken
from the program's output: a stored message is a 190-byte header and its
text; a duplicate ring is the next-slot word, 0xABCD and N ten-byte keys.
The run date of every case is Monday 2026-12-14 09:07:00 (UTC).
"""

import os
import struct
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", ".."))
import make_pkt  # noqa: E402  (tests/make_pkt.py)

SOH = "\x01"
OWN = "1:250/10"

# The moment of every run, as DOS words: 2026-12-14 and 09:07:00.
RUN_DOS_DATE = ((2026 - 1980) << 9) | (12 << 5) | 14
RUN_DOS_TIME = (9 << 11) | (7 << 5) | 0

MONTHS = ["JAN", "FEB", "MAR", "APR", "MAY", "JUN",
          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"]
DAYS_BEFORE = [0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334]

TEAR = "\r\n--- Tarkel[OS/2] V4.00\r\n"


# ---------------------------------------------------------------- writing

def case_path(case, *parts):
    return os.path.join(HERE, case, *parts)


def write(case, relative, data):
    path = case_path(case, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(path, "wb") as f:
        f.write(data)


def packet(desc):
    return make_pkt.build(desc)


def text_of(area, lines, eol="\r"):
    """A packed message text: the area line (if any), then each line with its end."""
    head = "AREA:%s\r" % area if area is not None else ""
    return head + "".join(line + eol for line in lines)


# ---------------------------------------------------------------- stored messages

def field(text, size):
    raw = text.encode("latin-1")
    assert len(raw) < size, text
    return raw + b"\0" * (size - len(raw))


def stored(frm, to, subject, date, *, orig, dest, body, attr=0, cost=0, marker=0,
           written=(0, 0), arrived=(0, 0)):
    """A stored message: the 190-byte header, then the text without a NUL.

    orig/dest are (net, node). `date` is the DateTime text; `marker` its 20th byte.
    """
    head = bytearray()
    head += field(frm, 36) + field(to, 36) + field(subject, 72)
    date_field = bytearray(field(date, 20))
    date_field[19] = marker
    head += date_field
    head += struct.pack("<HhhHhh", 0, dest[1], orig[1], cost, orig[0], dest[0])
    head += struct.pack("<4H", written[0], written[1], arrived[0], arrived[1])
    head += struct.pack("<3H", 0, attr, 0)  # ReplyTo, Attributes, NextReply
    assert len(head) == 190
    return bytes(head) + body.encode("latin-1")


# ---------------------------------------------------------------- duplicate keys

def crc16_upper(text):
    """CRC-16/XMODEM of the first 41 characters, letters taken as capitals."""
    crc = 0
    for ch in text[:41].upper().encode("latin-1"):
        crc ^= ch << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else (crc << 1)
            crc &= 0xFFFF
    return crc


def dup_key(frm, to, subject, day, month, year, hour, minute):
    """The 10-byte key of a message whose stored date has these parts."""
    value = ((year - 80) * 365 + day + DAYS_BEFORE[MONTHS.index(month.upper())]) * 86400
    value += minute * 60 + hour * 3600
    value = (value + 2**31) % 2**32 - 2**31
    if len(subject) >= 4 and subject[0] in "Rr" and subject[1] in "Ee" and subject[2:4] == ": ":
        subject = subject[4:]
    return struct.pack("<iHHH", value, crc16_upper(frm), crc16_upper(to), crc16_upper(subject))


def dup_ring(next_slot, keys, window):
    out = struct.pack("<HH", next_slot, 0xABCD)
    for k in keys:
        out += k
    return out + b"\0" * (10 * (window - len(keys)))


# ---------------------------------------------------------------- the notice

def bad_packet_notice(*, with_password, stamped):
    body = ("This message is to inform you that there are one or more "
            "bad packets (named *.BAD) in the directory "
            "where the Tarkel System runs.  These were "
            "detected by the IMPORT section of TK during the run "
            "that took place at the time this message originated.\r\r")
    if with_password:
        body += "At least one of the packets had an invalid password in it!!!"
    body += "\r\n" + TEAR + "\r\n"
    stamp = (RUN_DOS_DATE, RUN_DOS_TIME) if stamped else (0, 0)
    return stored("Tarkel[OS/2] V4.00", "Test Sysop", "Bad Packet(s) Encountered",
                  "14 Dec 26 09:07:00", orig=(250, 10), dest=(250, 10), attr=0x0101,
                  marker=0xFF if stamped else 0, written=stamp, arrived=stamp, body=body)


# ================================================================= cases

def toss_areas():
    """Two areas, netmail, ROUTETHRU, an unknown area and a duplicate, over two packets."""
    c = "toss_areas"
    bob_lines = ["Meeting on Saturday at noon.", "--- Bob's editor",
                 " * Origin: Bob's Point (1:250/2)", "SEEN-BY: 250/2 10", SOH + "PATH: 250/2"]
    write(c, "setup/0000000A.PKT", packet({
        "orig": "1:250/2", "dest": OWN,
        "messages": [{"area": "ECHO1", "from": "Bob Sender", "to": "All",
                      "subject": "Weekend meeting", "date": "13 Dec 26  18:30:00",
                      "text": bob_lines}]}))

    ann1_lines = ["Telescope is up and running.", "--- Ann's editor",
                  " * Origin: Ann's Board (1:250/1)", "SEEN-BY: 250/1 10"]
    ann2_body = "The parts arrived.\r\nAll of them.\r\n"
    net_text = SOH + "INTL 1:250/10 1:250/1\rPlease update your node entry.\r"
    route_text = text_of("ECHO1", ["Just passing through.", "SEEN-BY: 250/99"])
    lost_text = text_of("NOSUCH", ["Nobody carries this one."])
    dup_text = text_of("ECHO1", ["Meeting on Saturday at noon (sent again)."])
    write(c, "setup/INBOUND/00000001.PKT", packet({
        "orig": "1:250/1", "dest": OWN, "password": "Secret",
        "messages": [
            {"area": "ECHO1", "from": "Ann Author", "to": "All", "subject": "First light",
             "date": "14 Dec 26  08:15:42", "attr": 0x0101, "cost": 5, "text": ann1_lines},
            {"text": "AREA:ECHO2\r\n" + ann2_body, "from": "Ann Author", "to": "Carl",
             "subject": "Re: Parts list", "date": "14 Dec 26  08:20:00", "attr": 0x0004},
            {"text": net_text, "from": "Ann Author", "to": "Test Sysop",
             "subject": "Your node entry", "date": "14 Dec 26  08:30:00", "attr": 0x0183,
             "cost": 7},
            {"text": route_text, "dest": "250/99", "from": "Dan Far", "to": "All",
             "subject": "Passing by", "date": "14 Dec 26  08:40:00", "attr": 0x0009,
             "cost": 3},
            {"text": lost_text, "from": "Eve", "to": "All", "subject": "Lost",
             "date": "14 Dec 26  08:50:00", "cost": 2},
            {"text": dup_text, "from": "bob sender", "to": "ALL",
             "subject": "RE: Weekend meeting", "date": "Sun 13 Dec 26 18:30"},
        ]}))

    old = stored("Someone", "All", "Older message", "01 Dec 26 10:00:00",
                 orig=(250, 1), dest=(250, 10), body="Old text.\r")
    write(c, "setup/MSG/ECHO2/1.MSG", old)
    write(c, "setup/MSG/ECHO2/5.MSG", old)
    write(c, "after/MSG/ECHO2/1.MSG", old)
    write(c, "after/MSG/ECHO2/5.MSG", old)

    write(c, "after/MSG/ECHO1/2.MSG", stored(
        "Bob Sender", "All", "Weekend meeting", "13 Dec 26 18:30:00",
        orig=(250, 2), dest=(250, 10), body="".join(l + "\r" for l in bob_lines)))
    write(c, "after/MSG/ECHO1/3.MSG", stored(
        "Ann Author", "All", "First light", "14 Dec 26 08:15:42",
        orig=(250, 1), dest=(250, 10), attr=0x0001,
        body="".join(l + "\r" for l in ann1_lines)))
    write(c, "after/MSG/ECHO2/6.MSG", stored(
        "Ann Author", "Carl", "Re: Parts list", "14 Dec 26 08:20:00",
        orig=(250, 1), dest=(250, 10), attr=0x0004, body=ann2_body))
    write(c, "after/MSG/NETMAIL/1.MSG", stored(
        "Ann Author", "Test Sysop", "Your node entry", "14 Dec 26 08:30:00",
        orig=(250, 1), dest=(250, 10), attr=0x0083, cost=7, body=net_text))
    write(c, "after/MSG/ROUTE/2.MSG", stored(
        "Dan Far", "All", "Passing by", "14 Dec 26 08:40:00",
        orig=(250, 1), dest=(250, 99), attr=0x0021, cost=3, body=route_text))
    write(c, "after/MSG/BAD/2.MSG", stored(
        "Eve", "All", "Lost", "14 Dec 26 08:50:00",
        orig=(250, 1), dest=(250, 10), cost=2, body=lost_text))
    write(c, "after/MSG/BAD/3.MSG", stored(
        "bob sender", "ALL", "RE: Weekend meeting", "13 Dec 26 18:30:00",
        orig=(250, 1), dest=(250, 10), body=dup_text))

    window = 5  # -D 5
    bob = dup_key("Bob Sender", "All", "Weekend meeting", 13, "Dec", 26, 18, 30)
    assert bob == dup_key("bob sender", "ALL", "RE: Weekend meeting", 13, "Dec", 26, 18, 30)
    ann1 = dup_key("Ann Author", "All", "First light", 14, "Dec", 26, 8, 15)
    ann2 = dup_key("Ann Author", "Carl", "Re: Parts list", 14, "Dec", 26, 8, 20)
    write(c, "after/MSG/ECHO1/TARKDUPS.DAT", dup_ring(2, [bob, ann1], window))
    write(c, "after/MSG/ECHO2/TARKDUPS.DAT", dup_ring(1, [ann2], window))
    write(c, "after/AREAS.LST", "ECHO1\r\nECHO2\r\nECHO2ALT\r\nROUTETHRU\r\nBAD_MSGS\r\n")


def netmail_pass():
    """Echomail lying in the netmail area, PASSTHRU, and netmail numbering after the pass."""
    c = "netmail_pass"
    own, other, ann = (250, 10), (250, 77), (250, 1)
    msgs = {
        1: stored("Ann Author", "Test Sysop", "Hello", "14 Dec 26 06:00:00",
                  orig=ann, dest=own, body="Hello sysop.\r"),
        2: stored("Ann Author", "All", "Indented", "14 Dec 26 06:10:00",
                  orig=ann, dest=own, body="    AREA:ECHO1\rFour blanks before the tag line.\r"),
        3: stored("Ann Author", "All", "Elsewhere", "14 Dec 26 06:20:00",
                  orig=ann, dest=other, body="AREA:ECHO1\rNot addressed to this system.\r"),
        4: stored("Ann Author", "All", "Moved", "14 Dec 26 07:00:00",
                  orig=ann, dest=own, attr=0x0104, cost=4,
                  body="AREA:ECHO1\rMoved by the pass.\r"),
        5: stored("Gus Guest", "All", "Foreign", "Mon 14 Dec 26 07:10",
                  orig=ann, dest=own, body="AREA:FOREIGN\rA tag nobody here carries.\r"),
        6: stored("Ann Author", "All", "Kludged", "14 Dec 26 07:20:00",
                  orig=ann, dest=own,
                  body=SOH + "  AREA:ECHO1\rThree characters before the tag line.\r"),
    }
    for n, data in msgs.items():
        write(c, "setup/MSG/NETMAIL/%d.MSG" % n, data)
    for n in (1, 2, 3):
        write(c, "after/MSG/NETMAIL/%d.MSG" % n, msgs[n])

    write(c, "after/MSG/ECHO1/2.MSG", stored(
        "Ann Author", "All", "Moved", "14 Dec 26 07:00:00",
        orig=ann, dest=own, attr=0x0004, body="Moved by the pass.\r"))
    write(c, "after/MSG/PASS/2.MSG", stored(
        "Gus Guest", "All", "Foreign", "14 Dec 26 07:10:00",
        orig=ann, dest=own, body="AREA:FOREIGN\rA tag nobody here carries.\r"))
    write(c, "after/MSG/ECHO1/3.MSG", stored(
        "Ann Author", "All", "Kludged", "14 Dec 26 07:20:00",
        orig=ann, dest=own, body="Three characters before the tag line.\r"))

    net_text = "Your packets arrive fine.\r"
    far_text = text_of("FAREAST", ["Greetings from far away."])
    echo_text = text_of("ECHO1", ["Straight from a packet."])
    write(c, "setup/INBOUND/00000001.PKT", packet({
        "orig": "1:250/1", "dest": OWN,
        "messages": [
            {"text": net_text, "from": "Ann Author", "to": "Test Sysop",
             "subject": "Packets", "date": "14 Dec 26  08:00:00"},
            {"text": far_text, "from": "Hal Far", "to": "All", "subject": "Far east",
             "date": "14 Dec 26  08:05:00", "attr": 0x0102, "cost": 9},
            {"text": echo_text, "from": "Ann Author", "to": "All", "subject": "Packet",
             "date": "14 Dec 26  08:10:00"},
        ]}))
    write(c, "after/MSG/NETMAIL/4.MSG", stored(
        "Ann Author", "Test Sysop", "Packets", "14 Dec 26 08:00:00",
        orig=ann, dest=own, body=net_text))
    write(c, "after/MSG/PASS/3.MSG", stored(
        "Hal Far", "All", "Far east", "14 Dec 26 08:05:00",
        orig=ann, dest=own, body=far_text))
    write(c, "after/MSG/ECHO1/4.MSG", stored(
        "Ann Author", "All", "Packet", "14 Dec 26 08:10:00",
        orig=ann, dest=own, body="Straight from a packet.\r"))


def bad_password():
    """Rejected passwords (also for a packet passing through), a taken .BAD name, -N dates."""
    c = "bad_password"
    wrong = packet({"orig": "1:250/1", "dest": OWN, "password": "WRONG",
                    "messages": [{"area": "ECHO1", "from": "Mallory", "subject": "Let me in",
                                  "text": ["Not really Ann."]}]})
    passing = packet({"orig": "1:250/1", "dest": "1:250/99",
                      "messages": [{"area": "ECHO1", "from": "Mallory", "subject": "Through",
                                    "text": ["No password at all."]}]})
    good_lines = ["Clear skies tonight.", "--- Fay's editor"]
    good = packet({"orig": "1:250/1", "dest": OWN, "password": "secret",
                   "messages": [{"area": "ECHO1", "from": "Fay Writer", "to": "All",
                                 "subject": "Clear skies", "date": "16 Dec 26  05:31:17",
                                 "text": good_lines}]})
    old_bad = b"a packet rejected in an earlier run\r\n"
    write(c, "setup/INBOUND/00000001.PKT", wrong)
    write(c, "setup/INBOUND/00000002.PKT", passing)
    write(c, "setup/INBOUND/00000002.BAD", old_bad)
    write(c, "setup/INBOUND/00000003.PKT", good)
    write(c, "after/INBOUND/00000001.BAD", wrong)
    write(c, "after/INBOUND/00000002.PKT", passing)
    write(c, "after/INBOUND/00000002.BAD", old_bad)

    written = (((2026 - 1980) << 9) | (12 << 5) | 16, (5 << 11) | (31 << 5) | (17 // 2))
    write(c, "after/MSG/ECHO1/2.MSG", stored(
        "Fay Writer", "All", "Clear skies", "16 Dec 26 05:31:17",
        orig=(250, 1), dest=(250, 10), marker=0xFF, written=written,
        arrived=(RUN_DOS_DATE, RUN_DOS_TIME), body="".join(l + "\r" for l in good_lines)))
    write(c, "after/MSG/NETMAIL/1.MSG", bad_packet_notice(with_password=True, stamped=True))


def damaged_packets():
    """Short, cut and unstorable input: which packets are kept, which deleted."""
    c = "damaged_packets"
    route_text = text_of("ECHO1", ["For someone else."])
    header_only = packet({"orig": "1:250/1", "dest": OWN, "end": False})
    no_end = packet({"orig": "1:250/1", "dest": OWN, "end": False, "messages": [
        {"area": "ECHO1", "from": "Ann Author", "subject": "No end marker",
         "date": "14 Dec 26  08:00:00", "text": ["The last message of its packet."]}]})
    whole = packet({"orig": "1:250/1", "dest": OWN, "messages": [
        {"area": "ECHO1", "from": "Ann Author", "subject": "Before the cut",
         "date": "14 Dec 26  08:01:00", "text": ["Complete."]},
        {"area": "ECHO1", "from": "Ann Author", "subject": "The cut one",
         "date": "14 Dec 26  08:02:00", "text": ["This text never ends."]}]})
    cut = whole[:len(whole) - 8]  # inside the text of the second message
    unstorable = packet({"orig": "1:250/1", "dest": OWN, "messages": [
        {"area": "ECHO1", "from": "Ann Author", "subject": "Before the failure",
         "date": "14 Dec 26  08:06:00", "text": ["Stored."]},
        {"text": route_text, "dest": "250/99", "from": "Ann Author",
         "subject": "Cannot be written", "date": "14 Dec 26  08:07:00"}]})
    for n, data in enumerate([header_only, no_end, cut, unstorable], start=1):
        write(c, "setup/INBOUND/%08d.PKT" % n, data)
    write(c, "after/INBOUND/00000003.BAD", cut)
    write(c, "after/INBOUND/00000004.BAD", unstorable)

    def echo(subject, date, line):
        return stored("Ann Author", "All", subject, date, orig=(250, 1), dest=(250, 10),
                      body=line + "\r")
    write(c, "after/MSG/ECHO1/2.MSG",
          echo("No end marker", "14 Dec 26 08:00:00", "The last message of its packet."))
    write(c, "after/MSG/ECHO1/3.MSG", echo("Before the cut", "14 Dec 26 08:01:00", "Complete."))
    write(c, "after/MSG/ECHO1/4.MSG",
          echo("Before the failure", "14 Dec 26 08:06:00", "Stored."))
    write(c, "after/MSG/NETMAIL/1.MSG", bad_packet_notice(with_password=False, stamped=False))


def invalid_data():
    """A name one character too long ends the packet; what came before stays tossed and the
    packet is kept, so the messages after the bad one are not lost."""
    c = "invalid_data"
    longest = "X" * 35
    pkt = packet({"orig": "1:250/1", "dest": OWN, "messages": [
        {"from": "Ann Author", "to": longest, "subject": "Longest name",
         "date": "14 Dec 26  08:03:00", "text": "Fine.\r"},
        {"area": "ECHO1", "from": "Ann Author", "to": "X" * 36, "subject": "Too long",
         "date": "14 Dec 26  08:04:00", "text": ["Never stored."]},
        {"area": "ECHO1", "from": "Ann Author", "subject": "After the bad name",
         "date": "14 Dec 26  08:05:00", "text": ["Never read."]}]})
    write(c, "setup/INBOUND/00000001.PKT", pkt)
    write(c, "after/INBOUND/00000001.BAD", pkt)
    write(c, "after/MSG/NETMAIL/1.MSG", stored(
        "Ann Author", longest, "Longest name", "14 Dec 26 08:03:00",
        orig=(250, 1), dest=(250, 10), body="Fine.\r"))
    write(c, "after/MSG/NETMAIL/2.MSG", bad_packet_notice(with_password=False, stamped=False))


def arc_error():
    """An archiver that fails after extracting a packet; -S with the archive's sending node."""
    c = "arc_error"
    one_text = text_of("ECHO1", ["Came out of the archive."])
    two_text = text_of("ECHO2", ["The archive's node does not carry ECHO2."])
    own_text = text_of("ECHO1", ["Claims to come from this system."])
    write(c, "setup/STASH/PACKED.DAT", packet({
        "orig": "1:250/1", "dest": OWN, "messages": [
            {"text": one_text, "from": "Ann Author", "subject": "Unpacked",
             "date": "14 Dec 26  08:00:00"},
            {"text": two_text, "from": "Ann Author", "subject": "Not linked",
             "date": "14 Dec 26  08:01:00", "attr": 0x0001},
            {"text": own_text, "orig": "250/10", "from": "Impostor", "subject": "From us",
             "date": "14 Dec 26  08:02:00"}]}))
    write(c, "after/MSG/ECHO1/2.MSG", stored(
        "Ann Author", "All", "Unpacked", "14 Dec 26 08:00:00", orig=(250, 1), dest=(250, 10),
        body="Came out of the archive.\r"))
    write(c, "after/MSG/NETMAIL/1.MSG", stored(
        "Ann Author", "All", "Not linked", "14 Dec 26 08:01:00", orig=(250, 1),
        dest=(250, 10), attr=0x0001, body=two_text))
    write(c, "after/MSG/NETMAIL/2.MSG", stored(
        "Impostor", "All", "From us", "14 Dec 26 08:02:00", orig=(250, 10), dest=(250, 10),
        body=own_text))


def skip_netmail_scan():
    """-M keeps the netmail area as it is but numbers after it; -K; -F with no area touched."""
    c = "skip_netmail_scan"
    own = (250, 10)
    kept = {
        3: stored("Ann Author", "Test Sysop", "Hello", "14 Dec 26 06:00:00",
                  orig=(250, 1), dest=own, body="Hello sysop.\r"),
        7: stored("Ann Author", "All", "Echo", "14 Dec 26 06:10:00",
                  orig=(250, 1), dest=own, body="AREA:ECHO1\rStays with -M.\r"),
    }
    for n, data in kept.items():
        write(c, "setup/MSG/NETMAIL/%d.MSG" % n, data)
        write(c, "after/MSG/NETMAIL/%d.MSG" % n, data)
    net_text = "Please pass this on to 250/20.\r"
    write(c, "setup/INBOUND/00000001.PKT", packet({
        "orig": "1:250/1", "dest": OWN, "messages": [
            {"text": net_text, "dest": "250/20", "from": "Ann Author", "to": "Ivy",
             "subject": "Routed", "date": "14 Dec 26  08:00:00", "attr": 0x0028},
            {"text": SOH + "\r \n\t", "from": "Ann Author", "subject": "Empty",
             "date": "14 Dec 26  08:01:00"}]}))
    write(c, "after/MSG/NETMAIL/8.MSG", stored(
        "Ann Author", "Ivy", "Routed", "14 Dec 26 08:00:00", orig=(250, 1), dest=(250, 20),
        attr=0x0020, body=net_text))


def main():
    for make in (toss_areas, netmail_pass, bad_password, damaged_packets, invalid_data,
                 arc_error, skip_netmail_scan):
        make()
    return 0


if __name__ == "__main__":
    sys.exit(main())

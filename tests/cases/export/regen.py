#!/usr/bin/env python3
"""Writes the EXPORT end-to-end cases beside this script (setup/, args, stdout, status,
after/, absent), each a directory of the shape tests/e2e_test.cc runs.

Stored messages, packets and attach messages are laid out here with struct.pack, by hand,
without the program's own encoders. The control lines the program is expected to add are
written out literally below, so a case reads as the exact bytes one export must produce.

Run it after changing a case:  python3 tests/cases/export/regen.py
Every run rewrites the case directories it names and leaves other directories alone.
"""

import io
import os
import shutil
import struct
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))

BANNER = "Tarkel - Revision: 4.00\n\n"
HEADING = "Exporting Messages from Tarkel System:\n\n"
USAGE = ("Usage: TK2 EXPORT file -c/h -k -t -d dir -p dir -m max# -n[p/f] -s # "
         "-a arccmd\n")
DEFAULT_AREAS = "No AREAS file specified, using AREAS.BBS as default\n"
TEAR = b"\r\n--- Tarkel[OS/2] V4.00\r\n"
# The run's clock (tests/e2e_test.cc): Monday, 14 December 2026, 09:07:00.
RUN_DATE = "Mon 14 Dec 26 09:07"
PKT_NAME = "14090700.PKT"

PRIVATE, CRASH, SENT, FILE_ATTACHED, KILL_SENT, LOCAL = 0x1, 0x2, 0x8, 0x10, 0x80, 0x100


def b(text):
    return text.encode("latin-1") if isinstance(text, str) else text


# ---------------------------------------------------------------------------
# Record layouts

def msg_header(frm, to, subject, date, *, orig=(0, 0), dest=(0, 0), attr=0, cost=0,
               times_read=0, written=(0, 0), arrived=(0, 0), reply=0, next_reply=0,
               marker=0):
    """A 190-byte stored message header; orig and dest are (net, node)."""
    date_field = b(date).ljust(19, b"\0")[:19] + bytes([marker])
    data = struct.pack(
        "<36s36s72s20sHhhHhhHHHHHHH",
        b(frm), b(to), b(subject), date_field,
        times_read, dest[1], orig[1], cost, orig[0], dest[0],
        written[0], written[1], arrived[0], arrived[1],
        reply, attr, next_reply)
    assert len(data) == 190
    return data


def packet_header(dest, password=b""):
    """The 58-byte header of a packet from 1:250/1 written on the run's clock."""
    net, node = dest
    return struct.pack(
        "<12H2B8s2H16s2H",
        1, node & 0xFFFF,
        2026, 11, 14, 9, 7, 0,      # full year, month 0-11, day, hour, minute, second
        0, 2,                       # baud, packet type
        250, net & 0xFFFF,
        1, 40,                      # product code, revision
        b(password).ljust(8, b"\0"),
        0, 0, b"\0" * 16,
        48, 0)                      # '0', the last digit of 4.00


def packed_message(dest, attr, date, to, frm, subject, body):
    """One packed message from 250/1 (type 2, cost 0); body is everything up to its NUL."""
    net, node = dest
    return (struct.pack("<7H", 2, 1, node & 0xFFFF, 250, net & 0xFFFF, attr, 0)
            + b(date) + b"\0" + b(to) + b"\0" + b(frm) + b"\0" + b(subject) + b"\0"
            + body + b"\0")


END = b"\0\0"

HWM_TEXT = b"NOECHO\r\n\r\nIgnore this message!\r\rIt is only used by the Tarkel System.\r\r"
HWM_NAME = TEAR[:-2]


def new_high_water(mark):
    """1.MSG as the program creates it, holding `mark` in the reply-to word."""
    return msg_header(HWM_NAME, HWM_NAME, "Tarkel High Water Mark Stored Here", RUN_DATE,
                      orig=(-1, -1), dest=(-1, -1), reply=mark, attr=PRIVATE | SENT) + HWM_TEXT


def attach_message(subject, dest, date=RUN_DATE, attr=0x0191):
    """A file-attach message from ARCmail to SysOp for an archive; no text."""
    return msg_header("ARCmail", "SysOp", subject, date, orig=(250, 1), dest=dest, attr=attr)


def area_origin(text, address="1:250/1"):
    return b"\r\n" + TEAR + b" * Origin: " + b(text) + b" (" + b(address) + b")"


def config_dog(extra=""):
    return b("; test system\r\nNET 250\r\nNODE 1:250/1\r\n" + extra
             + "MAIL netmail\r\nFILES inbound\r\n")


def small_zip(member, data):
    """A ZIP archive with fixed member time, so the fixture never changes."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        info = zipfile.ZipInfo(member, date_time=(2026, 12, 13, 12, 0, 0))
        z.writestr(info, data)
    return out.getvalue()


# ---------------------------------------------------------------------------
# Case writer

def write_case(name, *, args, stdout, status, setup, after=None, absent=(), dirs=()):
    root = os.path.join(HERE, name)
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)

    def put(base, files):
        for rel, data in files.items():
            path = os.path.join(root, base, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(b(data))

    put("setup", setup)
    for d in dirs:  # directories that must exist although they start empty
        path = os.path.join(root, "setup", d)
        os.makedirs(path, exist_ok=True)
        if not os.listdir(path):
            open(os.path.join(path, ".keep"), "wb").close()
    if after:
        put("after", after)
    with open(os.path.join(root, "args"), "w") as f:
        f.write("".join(a + "\n" for a in args))
    with open(os.path.join(root, "stdout"), "wb") as f:
        f.write(b(stdout))
    with open(os.path.join(root, "status"), "w") as f:
        f.write("%d\n" % status)
    if absent:
        with open(os.path.join(root, "absent"), "w") as f:
            f.write("".join(a + "\n" for a in absent))


def progress(tag, number, net, node):
    return "\r%s:%04d.MSG -=> Node %4d/%-4d" % (tag, number, net, node)


def summary(exported, created, arcmail_line=False):
    text = ("\nExporting %d messages created %d outbound messages and took 00:00:00\n"
            % (exported, created))
    if arcmail_line:
        text += "ARCmailing the packets took 00:00:00\n"
    return text


# ---------------------------------------------------------------------------
# Netmail mode: one area linked to 250/10 and 251/5 on a system with the addresses 250/1 and
# 250/2; local and forwarded echomail, the silent and the reported skips, the from-name
# rules, the ORIGIN file, area selection with -F and the MAIL_DIR refusal.

def case_netmail_mode():
    # The ORIGIN file's first line is longer than 80 bytes: its first 80 are taken.
    origin_line = "Echo Origin Text " + "x" * 73
    origin = area_origin(origin_line[:80])
    seen_by = b"\r\nSEEN-BY: 250/1 2 10 251/5 \r\n\x01PATH: 250/1\r\n\r\n"
    merged_stored = b"\nSEEN-BY: 250/1 2 10 251/5 300/7 \r\n\x01PATH: 300/7 \r\n\r\n"
    merged_out = b"\nSEEN-BY: 250/1 2 10 251/5 300/7 \r\n\x01PATH: 300/7 250/1 \r\n\r\n"
    far_origin = b" * Origin: Far Away BBS (1:300/7)\r"

    # 2: local, from "SysOp" with the local bit: goes out from the areas file's sysop name.
    h2 = dict(frm="SysOp", to="All", subject="Welcome", date="13 Dec 26 20:15:00")
    m2 = msg_header(**h2, orig=(250, 1), attr=LOCAL, marker=0xFF,
                    written=(0x5D8D, 0xA1E0), arrived=(0x5D8D, 0xA1E0))
    t2 = b"Hello everybody.\rThis is the first message."
    # 3: already sent: skipped without a word.
    m3 = msg_header("Ann", "All", "Old", "13 Dec 26 21:00:00", orig=(250, 1),
                    attr=LOCAL | SENT) + b"Already sent.\r"
    # 4: NOECHO after SOH and blanks.
    m4 = msg_header("Ann", "All", "Quiet", "13 Dec 26 21:10:00", orig=(250, 1),
                    attr=LOCAL) + b"\x01 \tNOECHO please\r"
    # 5: nothing but line ends and NULs.
    m5 = msg_header("Ann", "All", "Empty", "13 Dec 26 21:20:00", orig=(250, 1),
                    attr=LOCAL) + b"\r\n\r\n\0"
    # 6: forwarded, 250/10 has it: only 251/5 gets a copy; the stored block grows, so only
    # the tail of the file is rewritten.
    h6 = dict(frm="Carl Cox", to="All", subject="Greetings", date="12 Dec 26 10:00:00")
    m6 = msg_header(**h6, orig=(300, 7), dest=(250, 1))
    t6 = b"Greetings from far away.\r--- FarTosser 1.0\r"
    tail6 = b"SEEN-BY: 250/10 300/7\r\x01PATH: 300/7\r"
    # 7: local without the local bit, private, with a NUL inside its text.
    h7 = dict(to="Ann", subject="Private note", date="14 Dec 26 07:30:00")
    m7 = msg_header(frm="Bob Jones", **h7, orig=(250, 3), attr=PRIVATE)
    t7 = b"Line one\0still line one\rBye"
    # 8: forwarded from "Sysop" with a long block that shrinks: the whole file is rewritten
    # with the header as it then stands (from-name, date marker, stamps).
    h8 = dict(to="All", subject="Old news", date="10 Dec 26 18:00:00")
    m8_fields = dict(**h8, orig=(300, 7), dest=(250, 1), reply=5)
    m8 = msg_header("Sysop", **m8_fields, marker=0xFF, written=(0x5D8A, 0x9000),
                    arrived=(0x5D8D, 0x4000))
    t8 = b"Old news.\r"
    tail8 = b"SEEN-BY: 300/7\r\x01PATH: 300/7\r\x01JUNK: " + b"x" * 120 + b"\r"
    # 9: forwarded, every node of the area has seen it: skipped without a word.
    m9 = msg_header("Dee", "All", "Seen", "11 Dec 26 11:00:00", orig=(300, 7)) + \
        b"Everyone has this.\rSEEN-BY: 250/1 2 10 251/5\r"

    def copy(fields, frm, dest, attr, text, orig_line, block):
        return (msg_header(frm, fields["to"], fields["subject"], fields["date"],
                           orig=(250, 1), dest=dest, attr=attr)
                + b"AREA:ECHO\r" + text + orig_line + block)

    setup = {
        "CONFIG.DOG": config_dog("AKA 1:250/2\r\n"),
        "AREAS.BBS": "Test Board ! John Doe\r\nECHO1 echo 250/10 251/5\r\n"
                     "ECHO2 ECHO2 250/10\r\nNETMAIL MAIL_DIR\r\n",
        "SEL.TXT": "echo\r\n",
        "ECHO1/ORIGIN": origin_line + "\r\nsecond line\r\n",
        "ECHO1/2.MSG": m2 + t2 + b"\r\n\0",
        "ECHO1/3.MSG": m3,
        "ECHO1/4.MSG": m4,
        "ECHO1/5.MSG": m5,
        "ECHO1/6.MSG": m6 + t6 + far_origin + tail6,
        "ECHO1/7.MSG": m7 + t7 + b"\r",
        "ECHO1/8.MSG": m8 + t8 + far_origin + tail8,
        "ECHO1/9.MSG": m9,
        "ECHO2/2.MSG": msg_header("Eve", "All", "Elsewhere", "13 Dec 26 09:00:00",
                                  orig=(250, 1), attr=LOCAL) + b"Not selected.\r",
        "NETMAIL/3.MSG": msg_header("Sam", "Tom", "Hi", "13 Dec 26 08:00:00",
                                    orig=(250, 1), dest=(250, 10), attr=LOCAL) + b"Hi Tom.\r",
    }
    after = dict(setup)
    t7_out = t7.replace(b"\0", b" ")
    after.update({
        "ECHO1/1.MSG": new_high_water(9),
        "ECHO1/2.MSG": m2 + t2 + origin + seen_by,
        "ECHO1/6.MSG": m6 + t6 + far_origin + merged_stored,
        "ECHO1/7.MSG": m7 + t7 + origin + seen_by,
        "ECHO1/8.MSG": msg_header("Sysop (Apparently From 300/7)", **m8_fields)
        + t8 + far_origin + merged_stored,
        "NETMAIL/4.MSG": copy(h2, "John Doe", (250, 10), KILL_SENT, t2, origin, seen_by),
        "NETMAIL/5.MSG": copy(h2, "John Doe", (251, 5), KILL_SENT, t2, origin, seen_by),
        "NETMAIL/6.MSG": copy(h6, "Carl Cox", (251, 5), KILL_SENT, t6, far_origin, merged_out),
        "NETMAIL/7.MSG": copy(h7, "Bob Jones Of 250/3", (250, 10), PRIVATE | KILL_SENT,
                              t7_out, origin, seen_by),
        "NETMAIL/8.MSG": copy(h7, "Bob Jones Of 250/3", (251, 5), PRIVATE | KILL_SENT,
                              t7_out, origin, seen_by),
        "NETMAIL/9.MSG": copy(h8, "Sysop (Apparently From 300/7)", (250, 10), KILL_SENT,
                              t8, far_origin, merged_out),
        "NETMAIL/10.MSG": copy(h8, "Sysop (Apparently From 300/7)", (251, 5), KILL_SENT,
                               t8, far_origin, merged_out),
    })
    stdout = (BANNER + HEADING
              + "MAIL area 'NETMAIL' has highest message 3\n"
              + "Processing messages numbered 2-9 in message area 'ECHO'\n"
              + progress("ECHO", 2, 250, 10) + " (MAIL:0004.MSG)"
              + progress("ECHO", 2, 251, 5) + " (MAIL:0005.MSG)"
              + "\rECHO1/4.MSG is a NOECHO message - continuing\n"
              + "\rECHO1/5.MSG is a null message - continuing\n"
              + progress("ECHO", 6, 251, 5) + " (MAIL:0006.MSG)"
              + progress("ECHO", 7, 250, 10) + " (MAIL:0007.MSG)"
              + progress("ECHO", 7, 251, 5) + " (MAIL:0008.MSG)"
              + progress("ECHO", 8, 250, 10) + " (MAIL:0009.MSG)"
              + progress("ECHO", 8, 251, 5) + " (MAIL:0010.MSG)"
              + "\n"
              + "Area MAIL_DIR not going to ARCmail - not processed\n"
              + summary(7, 7))
    write_case("netmail_mode", args=["EXPORT", "AREAS.BBS", "-F", "SEL.TXT"],
               stdout=stdout, status=0, setup=setup, after=after,
               absent=["ECHO2/1.MSG", "NETMAIL/11.MSG"], dirs=["INBOUND"])


# ---------------------------------------------------------------------------
# Direct packets (-O): routed netmail first (its packet is finished at once and reopened by
# the next area), one packet per node kept open while consecutive areas list the node,
# passwords from the areas file, a zone-2 node in the .002 directory, and an existing
# high-water-mark message that keeps everything but its mark, date and stamps.

def case_packet_out():
    origin = area_origin("Packet Test Board")
    seen_echo = b"\r\nSEEN-BY: 250/1 10 251/5 260/1 \r\n\x01PATH: 250/1\r\n\r\n"
    seen_echo2 = b"\r\nSEEN-BY: 250/1 251/5 \r\n\x01PATH: 250/1\r\n\r\n"
    seen_echo3 = b"\r\nSEEN-BY: 250/1 10 \r\n\x01PATH: 250/1\r\n\r\n"

    r2 = msg_header("Dan", "Ed", "Routed", "14 Dec 26 08:00:00", orig=(250, 7),
                    dest=(250, 10), attr=PRIVATE | 0x20) + b"Routed hello\r\n\0"
    r3 = msg_header("Dan", "Me", "Ours", "14 Dec 26 08:01:00", orig=(250, 7),
                    dest=(250, 1)) + b"For us.\r"
    r4 = msg_header("Dan", "Ed", "FILE.ZIP", "14 Dec 26 08:02:00", orig=(250, 7),
                    dest=(250, 10), attr=FILE_ATTACHED) + b"See attached.\r"
    r5 = msg_header("Dan", "Ed", "Again", "14 Dec 26 08:03:00", orig=(250, 7),
                    dest=(250, 10)) + b"Routed again.\r"
    # The netmail directory as the MAIL_DIR area: sent on, then deleted (kill-sent) or
    # marked sent; one already sent stays as it is.
    n2h = dict(frm="Una", to="Vic", subject="Kill me", date="14 Dec 26 07:00:00",
               orig=(250, 1), dest=(251, 5))
    n2 = msg_header(**n2h, attr=PRIVATE | KILL_SENT | LOCAL) + b"Gone after sending.\r"
    n3h = dict(frm="Una", to="Wes", subject="Keep me", date="14 Dec 26 07:01:00",
               orig=(250, 1), dest=(250, 10))
    n3t = b"Kept and marked."
    n4 = msg_header("Una", "Wes", "Done", "14 Dec 26 07:02:00", orig=(250, 1),
                    dest=(250, 10), attr=LOCAL | SENT) + b"Sent before.\r"
    old_mark = dict(frm=HWM_NAME, to=HWM_NAME, subject="Old mark", orig=(-1, -1),
                    dest=(-1, -1), attr=PRIVATE | SENT)
    e1 = msg_header(date="Sun 13 Dec 26 23:59", **old_mark, reply=1,
                    written=(0x5D8D, 0xBF7D), arrived=(0x5D8D, 0xBF7D))
    e2h = msg_header("Eve", "All", "Packets", "14 Dec 26 08:30:00", orig=(250, 1), attr=LOCAL)
    e2t = b"Packet mode test."
    f2h = msg_header("Fay", "All", "Two", "14 Dec 26 08:31:00", orig=(250, 1), attr=LOCAL)
    f2t = b"Second area."
    g2h = msg_header("Gus", "All", "Three", "14 Dec 26 08:32:00", orig=(250, 1), attr=LOCAL)
    g2t = b"Third area."

    def echo_msg(dest):
        return packed_message(dest, KILL_SENT, "14 Dec 26 08:30:00", "All", "Eve", "Packets",
                              b"AREA:ECHO\r" + e2t + origin + seen_echo)

    routed = packed_message((250, 10), PRIVATE, "14 Dec 26 08:00:00", "Ed", "Dan", "Routed",
                            b"Routed hello\r\n\r\n")
    routed_again = packed_message((250, 10), 0, "14 Dec 26 08:03:00", "Ed", "Dan", "Again",
                                  b"Routed again.\r\n\r\n")
    mail_dir2 = packed_message((251, 5), PRIVATE | KILL_SENT, n2h["date"], "Vic", "Una",
                               "Kill me", b"Gone after sending.\r\n\r\n")
    mail_dir3 = packed_message((250, 10), PRIVATE, n3h["date"], "Wes", "Una", "Keep me",
                               n3t + b"\r\n\r\n")
    echo2 = packed_message((251, 5), KILL_SENT, "14 Dec 26 08:31:00", "All", "Fay", "Two",
                           b"AREA:ECHO2\r" + f2t + origin + seen_echo2)
    echo3 = packed_message((250, 10), KILL_SENT, "14 Dec 26 08:32:00", "All", "Gus", "Three",
                           b"AREA:ECHO3\r" + g2t + origin + seen_echo3)

    setup = {
        "CONFIG.DOG": config_dog(),
        "AREAS.BBS": "Packet Test Board\r\n"
                     "-PASSWORD=250/10 secret\r\n"
                     "-PASSWORD 251/5 first\r\n"
                     "-PASSWORD=251/5 Second9\r\n"
                     "ROUTE ROUTETHRU\r\n"
                     "ECHO ECHO 250/10 251/5 2:260/1\r\n"
                     "ECHO2 ECHO2 251/5\r\n"
                     "ECHO3 ECHO3 250/10\r\n"
                     "ECHO4 ECHO4 250/10\r\n"
                     "LONELY LONELY\r\n"
                     "NETMAIL MAIL_DIR\r\n",
        "ROUTE/2.MSG": r2, "ROUTE/3.MSG": r3, "ROUTE/4.MSG": r4, "ROUTE/5.MSG": r5,
        "NETMAIL/2.MSG": n2,
        "NETMAIL/3.MSG": msg_header(**n3h, attr=PRIVATE | LOCAL) + n3t + b"\r",
        "NETMAIL/4.MSG": n4,
        "ECHO/1.MSG": e1 + b"NOECHO old\r",
        "ECHO/2.MSG": e2h + e2t + b"\r",
        "ECHO2/2.MSG": f2h + f2t + b"\r",
        "ECHO3/2.MSG": g2h + g2t + b"\r",
        # The mark (9) is above the highest message: it is lowered, nothing is sent.
        "ECHO4/1.MSG": msg_header(date="Sun 13 Dec 26 23:00", **old_mark, reply=9) + HWM_TEXT,
        "ECHO4/2.MSG": g2h + b"Below the mark.\r",
        # No node but the own address: passed over without a word.
        "LONELY/2.MSG": g2h + b"Nobody to send to.\r",
    }
    after = dict(setup)
    del after["NETMAIL/2.MSG"]
    after.update({
        "ROUTE/1.MSG": new_high_water(5),
        "NETMAIL/1.MSG": new_high_water(4),
        "NETMAIL/3.MSG": msg_header(**n3h, attr=PRIVATE | SENT) + n3t + b"\r",
        "ECHO/1.MSG": msg_header(date=RUN_DATE, **old_mark, reply=2) + b"NOECHO old\r",
        "ECHO/2.MSG": e2h + e2t + origin + seen_echo,
        "ECHO2/1.MSG": new_high_water(2),
        "ECHO2/2.MSG": f2h + f2t + origin + seen_echo2,
        "ECHO3/1.MSG": new_high_water(2),
        "ECHO4/1.MSG": msg_header(date=RUN_DATE, **old_mark, reply=2) + HWM_TEXT,
        "ECHO3/2.MSG": g2h + g2t + origin + seen_echo3,
        "OUT/00fa000a.OUT": packet_header((250, 10), "SECRET") + routed + routed_again
        + echo_msg((250, 10)) + echo3 + mail_dir3 + END,
        "OUT/00fb0005.OUT": packet_header((251, 5), "SECOND9") + echo_msg((251, 5)) + echo2
        + mail_dir2 + END,
        "OUT.002/01040001.OUT": packet_header((260, 1)) + echo_msg((260, 1)) + END,
    })
    stdout = (BANNER + HEADING
              + "MAIL area 'NETMAIL' has highest message 4\n"
              + "Processing messages numbered 2-5 in message area 'ROUTETHRU'\n"
              + progress("ROUTETHRU", 2, 250, 10) + progress("ROUTETHRU", 5, 250, 10) + "\n"
              + "Processing messages numbered 2-2 in message area 'ECHO'\n"
              + progress("ECHO", 2, 250, 10) + progress("ECHO", 2, 251, 5)
              + progress("ECHO", 2, 260, 1) + "\n"
              + "Processing messages numbered 2-2 in message area 'ECHO2'\n"
              + progress("ECHO2", 2, 251, 5) + "\n"
              + "Processing messages numbered 2-2 in message area 'ECHO3'\n"
              + progress("ECHO3", 2, 250, 10) + "\n"
              + "No messages to process in message area 'ECHO4'\n"
              + "Processing messages numbered 2-4 in message area 'MAIL_DIR'\n"
              + progress("MAIL_DIR", 2, 251, 5) + progress("MAIL_DIR", 3, 250, 10) + "\n"
              + summary(9, 9))
    write_case("packet_out", args=["EXPORT", "AREAS.BBS", "-O", "OUT"], stdout=stdout,
               status=0, setup=setup, after=after,
               absent=["NETMAIL/2.MSG", "NETMAIL/5.MSG", "OUT/00fa0001.OUT",
                       "OUT/01040001.OUT", "LONELY/1.MSG"],
               dirs=["NETMAIL", "INBOUND", "OUT", "OUT.002"])


# ---------------------------------------------------------------------------
# ARCmail whose archiver fails: the .FS$ packets stay for the next run, so their bytes can be
# compared. Also -K (kludge AREA and SEEN-BY lines), -C (crash reaches netmail and attach
# messages only, not packed echomail) and the default sysop name.

def case_arcmail_archiver_fails():
    origin = area_origin("Arc Board")
    seen_by = b"\r\x01SEEN-BY: 250/1 10 251/5 \r\n\x01PATH: 250/1\r\n\r\n"
    h = msg_header("sysop", "All", "Kludges", "14 Dec 26 08:45:00", orig=(250, 1), attr=LOCAL)
    text = b"Kludge test."

    # 3: forwarded with a long SEEN-BY list: the first line is ended before the item that
    # would make it 70 characters long, and the next line starts with the full net/node.
    h3 = msg_header("Lee", "All", "Long", "13 Dec 26 16:00:00", orig=(30, 7))
    t3 = b"Long list.\r"
    far = b" * Origin: Far (1:30/7)\r"
    incoming = (b"\x01SEEN-BY: 30/1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22\r"
                b"\x01PATH: 30/7\r")
    long_seen_by = (b"\x01SEEN-BY: 30/1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 \r\n"
                    b"\x01SEEN-BY: 30/22 250/1 10 251/5 \r\n")

    def packet(dest, password=b""):
        return packet_header(dest, password) + packed_message(
            dest, KILL_SENT, "14 Dec 26 08:45:00", "All", "Sysop of 250/1", "Kludges",
            b"\x01AREA: ECHO\r" + text + origin + seen_by) + packed_message(
            dest, KILL_SENT, "13 Dec 26 16:00:00", "All", "Lee", "Long",
            b"\x01AREA: ECHO\r" + t3 + far + long_seen_by
            + b"\x01PATH: 30/7 250/1 \r\n\r\n") + END

    setup = {
        "CONFIG.DOG": config_dog(),
        "AREAS.BBS": "Arc Board\r\n-PASSWORD=251/5 pw\r\nECHO ECHO 250/10 251/5\r\n",
        "ECHO/2.MSG": h + text + b"\r\n",
        "ECHO/3.MSG": h3 + t3 + far + incoming,
    }
    after = dict(setup)
    after.update({
        "ECHO/1.MSG": new_high_water(3),
        "ECHO/2.MSG": h + text + origin + seen_by,
        "ECHO/3.MSG": h3 + t3 + far + long_seen_by + b"\x01PATH: 30/7 \r\n\r\n",
        "OUT/00fa000a.FS$": packet((250, 10)),
        "OUT/00fb0005.FS$": packet((251, 5), "PW"),
    })
    stdout = (BANNER + HEADING
              + "MAIL area 'NETMAIL' has highest message 0\n"
              + "Processing messages numbered 2-3 in message area 'ECHO'\n"
              + progress("ECHO", 2, 250, 10) + progress("ECHO", 2, 251, 5)
              + progress("ECHO", 3, 250, 10) + progress("ECHO", 3, 251, 5) + "\n"
              + "Scanning for old ARCmail\n"
              + "Zapping sent ARCmail to 0 length\n"
              + "ARCmailing to 250/10\n"
              + "Creating new archive '0000fff7.MO1'and new MAIL:0001.MSG\n"
              + "Errorlevel 1 for ARCmail of '00fa000a.FS$' - exiting\n")
    write_case("arcmail_archiver_fails",
               args=["EXPORT", "AREAS.BBS", "-K", "-C", "-P", "OUT", "-A", "false"],
               stdout=stdout, status=3, setup=setup, after=after,
               absent=["OUT/" + PKT_NAME, "NETMAIL/1.MSG", "0000fff7.MO1"],
               dirs=["NETMAIL", "INBOUND", "OUT"])


# ---------------------------------------------------------------------------
# ARCmail with attach messages and the bundled pkarc: a sent archive of another day is
# deleted, one of today is zapped and then replaced by the next sequence character, and a
# pending archive (its attach message still in the netmail directory) keeps its Sunday name
# and gets its attach message written again.

def case_arcmail_attach():
    h = msg_header("Hal", "All", "Bundled", "14 Dec 26 08:50:00", orig=(250, 1), attr=LOCAL)
    text = b"Off to the archive."
    origin = area_origin("Arc Board")
    seen_by = b"\r\nSEEN-BY: 250/1 10 251/5 \r\n\x01PATH: 250/1\r\n\r\n"
    setup = {
        "CONFIG.DOG": config_dog(),
        "AREAS.BBS": "Arc Board\r\nECHO ECHO 250/10 251/5\r\n",
        "ECHO/2.MSG": h + text + b"\r",
        "NETMAIL/1.MSG": msg_header("Ann", "Bob", "Hello", "13 Dec 26 10:00:00",
                                    orig=(250, 1), dest=(250, 10), attr=LOCAL) + b"Hi.\r",
        "NETMAIL/2.MSG": attach_message("FFFFFFFC.SU3", (251, 5), date="Sun 13 Dec 26 20:00"),
        "0000fff7.MO2": "sent this morning",
        "0000fff9.SU1": "sent yesterday",
        "fffffffc.SU3": small_zip("13200000.PKT", b"waiting since yesterday"),
    }
    after = {
        "ECHO/1.MSG": new_high_water(2),
        "ECHO/2.MSG": h + text + origin + seen_by,
        "NETMAIL/1.MSG": setup["NETMAIL/1.MSG"],
        "NETMAIL/2.MSG": attach_message("FFFFFFFC.SU3", (251, 5)),
        "NETMAIL/3.MSG": attach_message("0000FFF7.MO3", (250, 10)),
    }
    stdout = (BANNER + HEADING
              + "MAIL area 'NETMAIL' has highest message 2\n"
              + "Processing messages numbered 2-2 in message area 'ECHO'\n"
              + progress("ECHO", 2, 250, 10) + progress("ECHO", 2, 251, 5) + "\n"
              + "Scanning for old ARCmail\n"
              + "Zapping sent ARCmail to 0 length\n"
              + "Archive '0000fff9.SU1' to 250/8 sent, deleting\n"
              + "Archive '0000fff7.MO2' to 250/10 sent, zapping\n"
              + "ARCmailing to 250/10\n"
              + "Deleting SENT archive '0000fff7.MO2' creating new MAIL:0003.MSG\n"
              + "ARCmailing to 251/5\n"
              + "Adding to archive 'fffffffc.SU3' for node 251/5 (MAIL:0002.MSG)\n"
              + summary(1, 2, arcmail_line=True))
    write_case("arcmail_attach", args=["EXPORT", "AREAS.BBS", "-P", "OUT", "-A"],
               stdout=stdout, status=0, setup=setup, after=after,
               absent=["OUT/00fa000a.FS$", "OUT/00fb0005.FS$", "OUT/" + PKT_NAME,
                       "0000fff7.MO2", "0000fff9.SU1", "NETMAIL/4.MSG", "00fa000a.FLO"],
               dirs=["INBOUND", "OUT"])


# ---------------------------------------------------------------------------
# Attach mode with an archive directory (-D: the attach message names the full path, in
# upper case), crash (-C: on the attach message) and no PATH lines (-G).

def case_arcmail_attach_dir():
    h = msg_header("Mia", "All", "No path", "14 Dec 26 08:40:00", orig=(250, 1), attr=LOCAL)
    text = b"Without a PATH line."
    origin = area_origin("Dir Board")
    seen_by = b"\r\nSEEN-BY: 250/1 10 \r\n\r\n"
    setup = {
        "CONFIG.DOG": config_dog(),
        "AREAS.BBS": "Dir Board\r\nECHO ECHO 250/10\r\n",
        "ECHO/2.MSG": h + text + b"\r",
    }
    after = {
        "ECHO/1.MSG": new_high_water(2),
        "ECHO/2.MSG": h + text + origin + seen_by,
        "NETMAIL/1.MSG": attach_message("ARC/0000FFF7.MO1", (250, 10), attr=0x0191 | CRASH),
    }
    stdout = (BANNER + HEADING
              + "MAIL area 'NETMAIL' has highest message 0\n"
              + "Processing messages numbered 2-2 in message area 'ECHO'\n"
              + progress("ECHO", 2, 250, 10) + "\n"
              + "Scanning for old ARCmail\n"
              + "Zapping sent ARCmail to 0 length\n"
              + "ARCmailing to 250/10\n"
              + "Creating new archive 'ARC/0000fff7.MO1'and new MAIL:0001.MSG\n"
              + summary(1, 1, arcmail_line=True))
    write_case("arcmail_attach_dir",
               args=["EXPORT", "AREAS.BBS", "-G", "-C", "-D", "ARC", "-A"],
               stdout=stdout, status=0, setup=setup, after=after,
               absent=["00fa000a.FS$", PKT_NAME, "NETMAIL/2.MSG", "0000fff7.MO1"],
               dirs=["NETMAIL", "INBOUND", "ARC"])


# ---------------------------------------------------------------------------
# ARCmail with flow files (-O -D -I -A): packets wait as .FS$ in the -O directory, archives
# and flow files go to the -D directory and are named with their full path. A zero-length
# archive was sent: it is deleted and the next one listed; a non-empty one is still pending
# and listed already; a node without an archive gets a new one and a new flow file.

def case_arcmail_flow():
    h = msg_header("Ida", "All", "Flow", "14 Dec 26 08:55:00", orig=(250, 1), attr=LOCAL)
    text = b"Flow files."
    origin = area_origin("Flow Board")
    seen_by = b"\r\nSEEN-BY: 250/1 10 20 251/5 \r\n\x01PATH: 250/1\r\n\r\n"
    setup = {
        "CONFIG.DOG": config_dog(),
        "AREAS.BBS": "Flow Board\r\nECHO ECHO 250/10 250/20 251/5\r\n",
        "ECHO/2.MSG": h + text + b"\r",
        "ARC/0000fff7.MO1": "",
        "ARC/00fa000a.FLO": "#ARC/0000fff7.MO1\n",
        "ARC/0000ffed.WE1": small_zip("09120000.PKT", b"still waiting"),
        "ARC/00fa0014.FLO": "#ARC/0000ffed.WE1\n",
    }
    after = {
        "ECHO/1.MSG": new_high_water(2),
        "ECHO/2.MSG": h + text + origin + seen_by,
        "ARC/00fa000a.FLO": "#ARC/0000fff7.MO1\n#ARC/0000fff7.MO2\n",
        "ARC/00fa0014.FLO": "#ARC/0000ffed.WE1\n",
        "ARC/00fb0005.FLO": "#ARC/fffffffc.MO1\n",
    }
    stdout = (BANNER + HEADING
              + "MAIL area 'NETMAIL' has highest message 0\n"
              + "Processing messages numbered 2-2 in message area 'ECHO'\n"
              + "\n"
              + "ARCmailing to 250/10\n"
              + "Deleting SENT archive 'ARC/0000fff7.MO1'\n"
              + "ARCmailing to 250/20\n"
              + "Adding to archive 'ARC/0000ffed.WE1' for node 250/20\n"
              + "ARCmailing to 251/5\n"
              + "Creating new archive 'ARC/fffffffc.MO1'\n"
              + summary(1, 3))
    write_case("arcmail_flow",
               args=["EXPORT", "AREAS.BBS", "-Q", "-O", "OUT", "-D", "ARC", "-I", "-A"],
               stdout=stdout, status=0, setup=setup, after=after,
               absent=["OUT/00fa000a.FS$", "OUT/00fa0014.FS$", "OUT/00fb0005.FS$",
                       "OUT/00fa000a.OUT", "OUT/" + PKT_NAME, "ARC/0000fff7.MO1",
                       "NETMAIL/1.MSG"],
               dirs=["NETMAIL", "INBOUND", "OUT"])


# ---------------------------------------------------------------------------
# -! with -A -I: no area is scanned; a packet left waiting by an earlier run is archived and
# listed in a flow file named after the destination, the archive by its name alone.

def case_arcmail_only():
    waiting = packet_header((250, 10)) + END
    setup = {
        "CONFIG.DOG": config_dog(),
        "AREAS.BBS": "Arc Board\r\nECHO ECHO 250/10\r\n",
        "ECHO/2.MSG": msg_header("Jo", "All", "Later", "14 Dec 26 08:00:00", orig=(250, 1),
                                 attr=LOCAL) + b"Not scanned.\r",
        "00fa000a.FS$": waiting,
    }
    after = {"ECHO/2.MSG": setup["ECHO/2.MSG"], "00fa000a.FLO": "#0000fff7.MO1\n"}
    stdout = (BANNER + HEADING
              + "MAIL area 'NETMAIL' has highest message 0\n"
              + "ARCmailing to 250/10\n"
              + "Creating new archive '0000fff7.MO1'\n"
              + summary(0, 0, arcmail_line=True))
    write_case("arcmail_only", args=["EXPORT", "AREAS.BBS", "-!", "-I", "-A"],
               stdout=stdout, status=0, setup=setup, after=after,
               absent=["00fa000a.FS$", PKT_NAME, "ECHO/1.MSG"],
               dirs=["NETMAIL", "INBOUND"])


# ---------------------------------------------------------------------------
# Private replies (-R) on a point of 250/17 (-BOSSNODE=) in netmail mode with hold (-H), tiny SEEN-BY lines (-T) and the mark
# kept in the next-reply word (-1). One reply goes across zones (INTL and TOPT lines), one
# within the zone, one finds no message by its addressee and goes out as echomail after all.

def case_private_replies():
    origin = area_origin("Reply Board", "1:250/17.1")
    seen_by = b"\r\nSEEN-BY: 250/1 10 \r\n\x01PATH: 250/1\r\n\r\n"
    hold = 0x200
    old_mark = dict(frm=HWM_NAME, to=HWM_NAME, subject="Tarkel High Water Mark Stored Here",
                    orig=(-1, -1), dest=(-1, -1), attr=PRIVATE | SENT)
    m1 = msg_header(date="Sun 13 Dec 26 22:00", **old_mark, next_reply=3)
    m2 = msg_header("Zed", "All", "Question", "12 Dec 26 12:00:00", orig=(260, 1)) + \
        b"Who knows?\r--- Gate\r * Origin: Zone two (2:260/1.5)\rSEEN-BY: 250/1 10 260/1\r"
    m3 = msg_header("Yan", "All", "Hello", "12 Dec 26 13:00:00", orig=(250, 17)) + \
        b"Hi all.\r * Origin: Yan's place (1:250/17)\rSEEN-BY: 250/1 10 17\r"

    def reply(to, subject, reply_to, attr=PRIVATE | LOCAL, **kw):
        return msg_header("Me", to, subject, "14 Dec 26 08:10:00", orig=(250, 1), attr=attr,
                          reply=reply_to, **kw)

    t4, t5, t6 = b"Not me.", b"Hello Yan.", b"Anyone?"
    lead = b"Forwarded privately in response to a message in AREA:ECHO\r\r"
    h7 = dict(to="All", subject="Tiny", date="13 Dec 26 15:00:00")
    m7 = msg_header("Xu", **h7, orig=(300, 7))
    t7 = b"Tiny.\r"
    far = b" * Origin: Far (1:300/7)\r"

    setup = {
        "CONFIG.DOG": config_dog(),
        "AREAS.BBS": "Reply Board\r\n-BOSSNODE=250/17\r\nECHO ECHO 250/10\r\n",
        "ECHO/1.MSG": m1 + HWM_TEXT,
        "ECHO/2.MSG": m2,
        "ECHO/3.MSG": m3,
        "ECHO/4.MSG": reply("Zed", "Re: Question", 2) + t4 + b"\r",
        "ECHO/5.MSG": reply("Yan", "Re: Hello", 3) + t5 + b"\r",
        "ECHO/6.MSG": reply("Nobody", "Re: Hello", 3) + t6 + b"\r",
        "ECHO/7.MSG": m7 + t7 + far + b"SEEN-BY: 300/7 301/1\r\x01PATH: 300/7\r",
    }
    sent = PRIVATE | LOCAL | SENT
    after = dict(setup)
    after.update({
        "ECHO/1.MSG": msg_header(date=RUN_DATE, **old_mark, next_reply=7) + HWM_TEXT,
        "ECHO/4.MSG": reply("Zed", "Re: Question", 2, attr=sent) + t4 + b"\r",
        "ECHO/5.MSG": reply("Yan", "Re: Hello", 3, attr=sent) + t5 + b"\r",
        "ECHO/6.MSG": reply("Nobody", "Re: Hello", 3, attr=sent) + t6 + origin + seen_by,
        "ECHO/7.MSG": m7 + t7 + far
        + b"\nSEEN-BY: 250/1 10 300/7 301/1 \r\n\x01PATH: 300/7 \r\n\r\n",
        # Across zones: to the zone gate 1:1/2 of the own zone, with INTL and TOPT lines.
        "NETMAIL/1.MSG": reply("Zed", "Re: Question", 0, attr=PRIVATE | KILL_SENT | LOCAL,
                               dest=(1, 2))
        + lead + t4 + origin + b"\r\n" + b"\r\x01INTL 2:260/1 1:250/1" + b"\r\x01TOPT 5"
        + b"\r\n\r\n\0",
        "NETMAIL/2.MSG": reply("Yan", "Re: Hello", 0, attr=PRIVATE | KILL_SENT | LOCAL,
                               dest=(250, 17))
        + lead + t5 + origin + b"\r\n\r\n\0",
        "NETMAIL/3.MSG": reply("Nobody", "Re: Hello", 0, attr=PRIVATE | KILL_SENT | hold,
                               dest=(250, 10))
        + b"AREA:ECHO\r" + t6 + origin + seen_by,
        "NETMAIL/4.MSG": msg_header("Xu", **h7, orig=(250, 1), dest=(250, 10),
                                    attr=KILL_SENT | hold)
        + b"AREA:ECHO\r" + t7 + far
        + b"\nSEEN-BY: 250/1 10 \r\n\x01PATH: 300/7 250/1 \r\n\r\n",
    })
    stdout = (BANNER + HEADING
              + "MAIL area 'NETMAIL' has highest message 0\n"
              + "Processing messages numbered 4-7 in message area 'ECHO'\n"
              + "\rECHO:4.MSG -=>  MAIL:0001.MSG Forwarded to Zed\n"
              + "\rECHO:5.MSG -=>  MAIL:0002.MSG Forwarded to Yan\n"
              + "\rECHO:6.MSG -=>  MAIL:0003.MSG Forwarded to Nobody\n"
              + "\rECHO:6.MSG No valid recipient message for private reply - "
                "sent regular echomail\n"
              + progress("ECHO", 6, 250, 10) + " (MAIL:0003.MSG)"
              + progress("ECHO", 7, 250, 10) + " (MAIL:0004.MSG)"
              + "\n"
              + summary(4, 5))
    write_case("private_replies", args=["EXPORT", "AREAS.BBS", "-R", "-H", "-T", "-1"],
               stdout=stdout, status=0, setup=setup, after=after,
               absent=["NETMAIL/5.MSG"], dirs=["NETMAIL", "INBOUND"])


# ---------------------------------------------------------------------------
# The message limit (-M) stops the export after the first message, with exit status 1 and
# every packet finished, before the alias line of the same directory and the next area are
# looked at. Also: -S 0 (only the primary address joins the node lists), an own address
# listed as a node (never sent to), a zone gate with its own SEEN-BY list, a point net left
# out of outgoing SEEN-BY lines, and the alias's node getting the AREA line of its own tag.

def case_limit_and_seen_by_forms():
    origin = area_origin("Gate Board")
    stored = b"\r\nSEEN-BY: 250/1 2 10 30 99 999/3 \r\n\x01PATH: 250/1\r\n\r\n"
    filtered = b"\r\nSEEN-BY: 250/1 2 10 30 99 \r\n\x01PATH: 250/1\r\n\r\n"
    gate = b"\r\nSEEN-BY: 250/1 99 260/1 \r\n\x01PATH: 250/1\r\n\r\n"
    h = msg_header("Kim", "All", "Limits", "14 Dec 26 08:20:00", orig=(250, 1), attr=LOCAL)
    text = b"Only this one goes."

    def packet(dest, tag, block):
        return packet_header(dest) + packed_message(
            dest, KILL_SENT, "14 Dec 26 08:20:00", "All", "Kim", "Limits",
            b"AREA:" + b(tag) + b"\r" + text + origin + block) + END

    later = [msg_header("Kim", "All", "Later %d" % n, "14 Dec 26 08:2%d:00" % n,
                        orig=(250, 1), attr=LOCAL) + b"Stays here.\r" for n in (3, 4)]
    setup = {
        "CONFIG.DOG": config_dog("AKA 1:250/2\r\n"),
        "AREAS.BBS": "Gate Board\r\n"
                     "-ZONEGATE=250/99 250/1 99 260/1\r\n"
                     "-POINTNET=999\r\n"
                     "ECHO ECHO 250/10 250/99 999/3 3:250/2\r\n"
                     "ECHO ALIAS 250/30\r\n"
                     "NEXT NEXT 250/10\r\n",
        "ECHO/2.MSG": h + text + b"\r",
        "ECHO/3.MSG": later[0],
        "ECHO/4.MSG": later[1],
        "NEXT/2.MSG": msg_header("Lu", "All", "Next", "14 Dec 26 08:30:00", orig=(250, 1),
                                 attr=LOCAL) + b"Not reached.\r",
    }
    after = dict(setup)
    after.update({
        "ECHO/1.MSG": new_high_water(2),
        "ECHO/2.MSG": h + text + origin + stored,
        "OUT/00fa000a.OUT": packet((250, 10), "ECHO", filtered),
        "OUT/00fa001e.OUT": packet((250, 30), "ALIAS", filtered),
        "OUT/00fa0063.OUT": packet((250, 99), "ECHO", gate),
        "OUT/03e70003.OUT": packet((999, 3), "ECHO", filtered),
    })
    stdout = (BANNER + HEADING
              + "MAIL area 'NETMAIL' has highest message 0\n"
              + "Processing messages numbered 2-4 in message area 'ECHO'\n"
              + progress("ECHO", 2, 250, 10) + progress("ECHO", 2, 250, 30)
              + progress("ECHO", 2, 250, 99) + progress("ECHO", 2, 999, 3) + "\n"
              + "\nMaximum message count exceeded - exiting\n"
              + summary(1, 4))
    write_case("limit_and_seen_by_forms",
               args=["EXPORT", "AREAS.BBS", "-S", "0", "-M", "3", "-O", "OUT"],
               stdout=stdout, status=1, setup=setup, after=after,
               absent=["NEXT/1.MSG", "OUT/00fa0002.OUT", "OUT.003/00fa0002.OUT",
                       "OUT/00fa0001.OUT"],
               dirs=["NETMAIL", "INBOUND", "OUT"])


# ---------------------------------------------------------------------------
# Refusals: each ends the command with status 2 before any area is touched.

def case_refusals():
    base = {"CONFIG.DOG": config_dog(), "AREAS.BBS": "Board\r\nECHO ECHO 250/10\r\n",
            "ECHO/2.MSG": msg_header("Jo", "All", "Kept", "14 Dec 26 08:00:00",
                                     orig=(250, 1), attr=LOCAL) + b"Untouched.\r"}
    untouched = {"ECHO/2.MSG": base["ECHO/2.MSG"]}
    never = ["ECHO/1.MSG", "NETMAIL/1.MSG"]
    dirs = ["NETMAIL", "INBOUND"]
    # A second plain word after the areas file.
    write_case("usage_extra_word", args=["EXPORT", "AREAS.BBS", "EXTRA"],
               stdout=BANNER + HEADING + USAGE, status=2, setup=base, after=untouched,
               absent=never, dirs=dirs)
    # No areas file name: the default is announced, -Q and the -N forms are options, -2 is
    # not one.
    write_case("unknown_option", args=["scan", "-Q", "-np", "-NF", "-n", "-nx", "-2"],
               stdout=BANNER + HEADING + DEFAULT_AREAS + "Don't understand '-2'\n" + USAGE,
               status=2, setup=base, after=untouched, absent=never, dirs=dirs)
    # -I needs -A.
    write_case("flow_without_archiver", args=["EXPORT", "AREAS.BBS", "-I"],
               stdout=BANNER + HEADING + "Cannot use -I without -A - exiting\n", status=2,
               setup=base, after=untouched, absent=never, dirs=dirs)
    # An areas file that is not there.
    write_case("missing_areas_file", args=["FASTSCAN", "NONE.BBS"],
               stdout=BANNER + HEADING + "Could not process AREAS file\n", status=2,
               setup=base, after=untouched, absent=never, dirs=dirs)
    # No mailer configuration at all.
    no_config = {k: v for k, v in base.items() if k != "CONFIG.DOG"}
    write_case("no_configuration", args=["EXPORT", "AREAS.BBS"],
               stdout=BANNER + HEADING
               + "Can't find a SEAdog CONFIG.DOG, or a Fido MAIL.SYS file\n",
               status=2, setup=no_config, after=untouched, absent=never, dirs=dirs)


def main():
    case_netmail_mode()
    case_packet_out()
    case_arcmail_archiver_fails()
    case_arcmail_attach()
    case_arcmail_attach_dir()
    case_arcmail_flow()
    case_arcmail_only()
    case_private_replies()
    case_limit_and_seen_by_forms()
    case_refusals()


if __name__ == "__main__":
    main()

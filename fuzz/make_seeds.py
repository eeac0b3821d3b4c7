#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are small well-formed and damaged inputs, laid out here with
struct.pack, independently of the program's own writers. Run it again after
changing it; the fuzzers themselves never write into fuzz/corpus (fuzz/run-fuzz
works on a copy).
"""

import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def field(text, size):
    data = text.encode("latin-1") if isinstance(text, str) else text
    return data[:size].ljust(size, b"\0")


def b(text):
    return text.encode("latin-1")


# ---- packets -------------------------------------------------------------------------

def packet_header(orig=(200, 5), dest=(100, 1), password="", baud=0):
    return struct.pack("<hhHHHHHHHHhhBB", orig[1], dest[1], 2026, 11, 16, 5, 31, 17, baud, 2,
                       orig[0], dest[0], 1, 40) + field(password, 8) + \
        struct.pack("<hh", 1, 1) + bytes(16) + struct.pack("<HH", 0x30, 0)


def packed(text, date="16 Dec 26  05:31:17", to="All", frm="Joe User", subject="Hello",
           orig=(200, 5), dest=(100, 1), attr=0, cost=0, msgtype=2):
    return struct.pack("<Hhhhhhh", msgtype, orig[1], dest[1], orig[0], dest[0], attr, cost) + \
        b"\0".join([b(date), b(to), b(frm), b(subject), b(text)]) + b"\0"


ECHO_TEXT = "AREA:ECHO\r\x01MSGID: 1:200/5 12345678\rHello there\r\r--- Test\r" \
            " * Origin: Far away (1:200/5)\rSEEN-BY: 100/1 200/5 7\r\x01PATH: 200/5\r"


def packets():
    end = b"\0\0"
    good = packet_header() + packed(ECHO_TEXT) + \
        packed("Netmail for you\r", date="Thu 01 Jan 87 12:34", to="Sysop", attr=0x0181) + end
    return {
        "two_messages.pkt": good,
        "password.pkt": packet_header(password="secret") + packed(ECHO_TEXT) + end,
        "password_eight.pkt": packet_header(orig=(300, 7), password="abcdefgh") +
        packed(ECHO_TEXT, date="Mon 12 Jan 87 13:45") + end,
        "header_only.pkt": packet_header(),
        "short_header.pkt": packet_header()[:57],
        "empty_packet.pkt": packet_header() + end,
        "no_end_marker.pkt": packet_header() + packed(ECHO_TEXT),
        "type_three.pkt": packet_header() + packed(ECHO_TEXT) + b"\3\0" + packed("x"),
        "cut_in_string.pkt": good[:58 + 14 + 30],
        "long_to_name.pkt": packet_header() + packed(ECHO_TEXT, to="T" * 36) + end,
        "long_subject.pkt": packet_header() + packed(ECHO_TEXT, subject="S" * 72) + end,
        "dates.pkt": packet_header() + b"".join(
            packed("AREA:ECHO\rx\r", date=d) for d in
            ["", "12 Jan 87 13:45", "1 sept 26 1:2:3", "31 Foo 99 99:99:99", "Sat 5 Mar 88 14",
             "-5 Dec -1 -1:-1:-1", "99999 Jan 99999 9:9:9", "Re: Garbage!"]) + end,
        "long_text.pkt": packet_header() + packed("AREA:ECHO\r" + "Long line of text. " * 800) +
        end,
    }


# Baud-word bits that pick the run settings of the packet_toss target.
DATE_STYLE_1, SECURE, SMALL_DUPS, NO_DUPS, DROP_EMPTY, NO_PASSTHRU, NO_BAD, ARC_SENDER, \
    PASSWORDS = 0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x100


def tossed_packets():
    end = b"\0\0"

    def pkt(baud, *messages, **header):
        return packet_header(baud=baud, **header) + b"".join(messages) + end

    echo = packed(ECHO_TEXT)
    return {
        "netmail_and_echo.pkt": pkt(0, echo, packed("Netmail\r", to="Sysop")),
        "unknown_area.pkt": pkt(0, packed("AREA:NOWHERE\rWhere to?\r")),
        "unknown_area_no_passthru.pkt": pkt(NO_PASSTHRU, packed("AREA:NOWHERE\rx\r")),
        "not_for_us.pkt": pkt(0, packed(ECHO_TEXT, dest=(500, 3))),
        "secure_stranger.pkt": pkt(SECURE, packed(ECHO_TEXT, orig=(600, 6)), orig=(600, 6)),
        "secure_no_bad.pkt": pkt(SECURE | NO_BAD, packed(ECHO_TEXT, orig=(600, 6)), orig=(600, 6)),
        "password_wrong.pkt": pkt(PASSWORDS, echo, password="WRONG"),
        "password_right.pkt": pkt(PASSWORDS, echo, password="secret"),
        "alias_tag.pkt": pkt(SECURE | ARC_SENDER, packed("\x01 AREA:alias\rTo the alias\r",
                                                         orig=(400, 9))),
        "duplicates.pkt": pkt(SMALL_DUPS | DATE_STYLE_1, echo, echo,
                              packed(ECHO_TEXT, subject="Re: Hello"), echo),
        "no_dup_window.pkt": pkt(NO_DUPS, echo, echo),
        "empty_messages.pkt": pkt(DROP_EMPTY, packed(""), packed(" \r\n\x01"), packed("x")),
        "dates_style_1.pkt": pkt(DATE_STYLE_1, *[
            packed(ECHO_TEXT, date=d) for d in ["", "Thu 01 Jan 87 12:34", "31 Foo 99 99:99:99"]]),
        "long_text.pkt": pkt(0, packed("AREA:ECHO\r" + "Long line of text. " * 800)),
        "cut.pkt": pkt(0, echo, echo)[:58 + 2 * len(echo) - 20],
    }


# ---- stored messages -----------------------------------------------------------------

def stored_header(frm="Alice", to="All", subject="Test", date="16 Dec 26 10:00:00",
                  orig=(100, 1), dest=(0, 0), cost=0, attr=0x0100, reply_to=0, marker=0,
                  written=(0, 0), arrived=(0, 0)):
    date_field = bytearray(field(date, 20))
    date_field[19] = marker
    return field(frm, 36) + field(to, 36) + field(subject, 72) + bytes(date_field) + \
        struct.pack("<Hhhhhh", 0, dest[1], orig[1], cost, orig[0], dest[0]) + \
        struct.pack("<HHHH", written[0], written[1], arrived[0], arrived[1]) + \
        struct.pack("<hHh", reply_to, attr, 0)


# Cost bits that pick the run settings of the stored_message target.
KLUDGE, NO_PATH, TINY, POINT_NET, PRIVATE_REPLIES, NO_PRIVATE_ECHO, NO_FORWARDING = \
    0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40
PASSTHRU, ROUTETHRU, MAILDIR, BOSS, HIGH_WATER_FIELD, ALIAS_TAGS = \
    0x80, 0x100, 0x200, 0x400, 0x800, 0x1000

FORWARDED = "Hi all\r\r\n * Origin: Far (1:400/9)\rSEEN-BY: 300/1 400/9\r\x01PATH: 400/9\r\n"
MANY_SEEN_BY = "Text\r * Origin: x (1:1/1)\r" + "".join(
    "SEEN-BY: " + " ".join("%d/%d" % (net, n) for n in range(1, 40)) + "\r"
    for net in range(100, 115)) + "\x01PATH: " + " ".join("%d/1" % n for n in range(1, 200)) + "\r"


def stored_messages():
    return {
        "local.msg": stored_header() + b"Hello there\r\n",
        "local_sysop_kludge.msg": stored_header(frm="SYSOP", cost=KLUDGE | POINT_NET) +
        b"Hello\r\x01MSGID: 1:100/1 1\r",
        "forwarded.msg": stored_header(frm="Bob", orig=(400, 9), attr=0) + b(FORWARDED),
        "forwarded_tiny_nopath.msg": stored_header(frm="sysop", orig=(400, 9), attr=0,
                                                   cost=TINY | NO_PATH | BOSS) + b(FORWARDED),
        "forwarded_passthru.msg": stored_header(orig=(400, 9), attr=0, cost=PASSTHRU | ALIAS_TAGS)
        + b(FORWARDED),
        "seen_by_all.msg": stored_header(orig=(400, 9), attr=0) +
        b"x\r\n * Origin: y (1:400/9)\rSEEN-BY: 100/1 3 200/5 300/1 7\r",
        "many_seen_by.msg": stored_header(orig=(400, 9), attr=0) + b(MANY_SEEN_BY),
        "noecho.msg": stored_header() + b"\x01 NOECHO\rsecret\r",
        "private_reply.msg": stored_header(attr=0x0101, reply_to=2, cost=PRIVATE_REPLIES,
                                           subject="Re: Test") + b"Just for you\r",
        "private_reply_found.msg": stored_header(frm="Alice", to="Alice", attr=0x0101, reply_to=2,
                                                 cost=PRIVATE_REPLIES) +
        b"Reply\r\n * Origin: Home (1:250/17)\r",
        "private_reply_intl.msg": stored_header(frm="Alice", to="Alice", attr=0x0101, reply_to=2,
                                                cost=PRIVATE_REPLIES) +
        b"Reply\r\n * Origin: Far (2:260/1.5)\r",
        "private_noecho.msg": stored_header(attr=0x0001, cost=NO_PRIVATE_ECHO) + b"Private\r",
        "routed_netmail.msg": stored_header(dest=(500, 3), attr=0x0080, cost=ROUTETHRU) +
        b"Routed netmail\r",
        "maildir_netmail.msg": stored_header(dest=(500, 3), attr=0x0000, cost=MAILDIR) +
        b"Mail dir netmail\r",
        "stamped.msg": stored_header(marker=0xFF, written=(0x5D90, 0x50A3), cost=HIGH_WATER_FIELD)
        + b"Stamped\r",
        "no_forwarding.msg": stored_header(orig=(400, 9), attr=0, cost=NO_FORWARDING) +
        b(FORWARDED),
        "nuls_and_line_ends.msg": stored_header() + b"a\0b\r\n\x8d\x8a\0\r\n",
        "netmail_echo.msg": stored_header(orig=(200, 5), dest=(100, 1), attr=0) +
        b"AREA:ECHO\rHello from the netmail area\r * Origin: x (1:200/5)\rSEEN-BY: 200/5\r",
        "netmail_echo_unknown.msg": stored_header(orig=(200, 5), dest=(100, 2), attr=0) +
        b" \x01\rAREA:NOWHERE\rLost\r",
        "netmail_echo_not_ours.msg": stored_header(orig=(200, 5), dest=(100, 9), attr=0) +
        b"AREA:ECHO\rFor somebody else\r",
        "header_only.msg": stored_header(),
        "short.msg": stored_header()[:189],
        "too_big.msg": stored_header() + b"y" * 14400,
        "almost_too_big.msg": stored_header() + b"z" * 14250 + b"\r * Origin: Big (1:1/1)\r"
        b"SEEN-BY: 1/1\r",
    }


def control_texts():
    texts = {
        "local.txt": b"Hello there\r\n",
        "forwarded.txt": b(FORWARDED),
        "origin_only.txt": b"Text\r\n * Origin: Somewhere (1:2/3)\r",
        "origin_no_blank.txt": b"Text\r* Origin: Nowhere (1:2/3)\rSEEN-BY: 1/2\r",
        "seen_by_mid_line.txt": b"Text with SEEN-BY: 100/1 inside\rmore text here\r",
        "seen_by_kludge.txt": b"Text\r\x01SEEN-BY: 250/1 2 2 3\r\x01PATH: 250/1\r",
        "seen_by_lf.txt": b"Text\r\n\nSEEN-BY: 250/1 2 3 260/5\r\nPATH: 1/1 2/2\r\n",
        "bare_node_first.txt": b"x\rSEEN-BY: 5 250/1 -3 0/0 65535/70000\r",
        "high_bit_ends.txt": b"x\x8d\x8a * Origin: y (1:1/1)\x8dSEEN-BY: 1/1\x8d",
        "many_seen_by.txt": b(MANY_SEEN_BY),
        "zone_gate_nodes.txt": b"x\r * Origin: y (1:1/1)\rSEEN-BY: 50/1 100/3 200/5 300/9\r",
    }
    return texts


# ---- configuration files -------------------------------------------------------------

AREAS = [
    ("example.bbs", "My BBS ! Chief Sysop\r\n"
     "C:\\MSG\\ECHO\\ ECHO 1:100/5 7 200/9 9 bad 7\r\n"),
    ("aliases.bbs", "A!B!C\r\nA TAG_A 100/5 6\r\nA TAG_B 200/1 100/5\r\necho passthru 5\r\n"
     "ECHO routethru 7\r\nECHO BAD_MSGS\r\nECHO MAIL_DIR 1:2/3.4\r\n"),
    ("options.bbs", "; comment\r\n-ZONEGATE=100/1 2 3 200/4\r\n-zonegate=50/9 1\r\n"
     "-PASSWORD=5 secret\r\n-PASSWORD=200/9 12abcdefghij\r\n-PASSWORD=7\r\n-PICKUPDIR=x\r\n"
     "-POINTNET=10\r\n-BOSSNODE=5\r\n-BOSSNODE=100/5\r\n  -POINTNET=10\r\nOrigin\r\n"),
    ("fido_numbers.bbs", "Fido origin\n0 FIDO0 1\n7 FIDO7 2\n8 SHORT 3\n9 MISSING 4\n"
     "123 NOT_FIDO 5\n42 NO_FILE 6\nNOWHERE TAG 7\nECHO\n"),
    ("long_line.bbs", "Origin " + "x" * 300 + " ! " + "y" * 200 + "\r\nECHO LONG " +
     " ".join("%d/%d" % (n // 7 + 1, n) for n in range(150)) + "\r\n"),
    ("ctrl_z.bbs", "Origin\r\nECHO \x1a 1\r\n\x1a\r\n\rECHO TAG\r\n"),
]

SEADOG = [
    ("basic.dog", "; SEAdog configuration\r\nNET 100\r\nNODE 5 1:200/7 300/9\r\n"
     "MAIL c:\\msg\\net\\\r\nFILES C:\\FILES\\IN\\\r\nBAUD 2400\r\n"),
    ("lower_case.dog", "net 250\nnode 17\naka 2:250/1 250/2,3\nmail /srv/fido/netmail/\n"),
    ("many_akas.dog", "NET 1\r\nNODE 1\r\n" + "".join("AKA %d:%d/%d\r\n" % (i % 7, i, i)
                                                      for i in range(30))),
    ("odd_values.dog", "\tNODE\t-5/-6 x9 :3/ 1:/2 99999/99999\r\nNET\r\nMAIL\r\nFILES   \r\n"
     "MAIL " + "D" * 120 + "\r\n" + "NODE " + "7 " * 200 + "\r\n"),
]

COMMANDS = [
    ("imports.txt", "IMPORT -X\r\nexport %2 %3 %9\r\ntoss %0\r\n"),
    ("unknown_word.txt", "scan\nFROB %1\nIMPORT\n"),
    ("blank_line.txt", "IMPORT\n\nEXPORT\n"),
    ("ctrl_z.txt", "IMPORT\x1a-A\x1a\n\x1a"),
    ("long_line.txt", "EXPORT " + "%1 " * 60 + "\nIMPORT\n"),
    ("percent.txt", "IMPORT % %% %a %4\n"),
]


def mail_sys(node=1, net=100, alt=(100, 2), message_path="NETMAIL\\", file_path="C:\\INBOUND\\"):
    return struct.pack("<h", node) + bytes(6) + field(message_path, 80) + field(file_path, 80) + \
        struct.pack("<hhh", net, alt[1], alt[0])


def system_bbs(path):
    return bytes(4) + field(path, 202)


def fido_records():
    good = mail_sys()
    return {
        "good.bin": good + system_bbs("ECHO\\"),
        "drive_paths.bin": mail_sys(message_path="C:\\NETMAIL\\", alt=(0, 0)) +
        system_bbs("C:\\ECHO\\"),
        "missing_path.bin": mail_sys(message_path="NOWHERE\\") + system_bbs("NOWHERE\\"),
        "short_system.bin": good + system_bbs("ECHO\\")[:100],
        "short_mail_sys.bin": good[:173],
        "no_nul_paths.bin": mail_sys(message_path="N" * 80, file_path="F" * 80) +
        b"\xff" * 206,
        "empty_paths.bin": mail_sys(message_path="", file_path="") + system_bbs(""),
    }


DATES = [
    b"01 Jan 87  12:34:56", b"Thu 01 Jan 87 12:34", b"12 Jan 87 13:45", b"Mon 12 Jan 87 13:45",
    b"1 sept 26 1:2:3", b"31 Foo 99 99:99:99", b"-5 Dec -1 -1:-1:-1",
    b"99999999999 Jan 2147483648 0:0:0", b"Sat 5 Mar 88 14", b"",
    b"16 Dec 26 10:00:00\0\xff\x90\x5d\xa3\x50\x90\x5d\xa3\x50",
    b"garbage\0\0\0\0\0\0\0\0\0\0\0\0\xff\xff\xff\xff\xff\xff\xff\xff\xff",
    b"\t7\vDECEMBER\f26\r23:59:59",
]


def write(target, seeds):
    directory = os.path.join(CORPUS, target)
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    for name, data in seeds.items():
        if isinstance(data, str):
            data = b(data)
        with open(os.path.join(directory, name), "wb") as out:
            out.write(data)


def main():
    write("packet", packets())
    write("packet_toss", tossed_packets())
    write("message_date", {"date%02d" % i: d for i, d in enumerate(DATES)})
    write("stored_message", stored_messages())
    write("control_lines", control_texts())
    write("areas_file", dict(AREAS))
    write("seadog_config", dict(SEADOG))
    write("fido_config", fido_records())
    write("command_file", dict(COMMANDS))


if __name__ == "__main__":
    main()

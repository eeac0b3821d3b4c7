// Hostile input through the whole program: packets at and past every limit, empty, huge or cut
// off inside a string; areas files of ten thousand lines, binary garbage or one endless line;
// message files of 0 bytes, 190 bytes, a megabyte or all NULs; inbound names with blanks,
// non-ASCII bytes, format characters and backslashes. Each case must give its line (or a clear
// one), a sensible exit status, and no crash, no hang and no lost mail. Every run is under a
// time limit, so a hang fails its case instead of the whole test run.

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_support.h"
#include "msgbase/stored_message.h"

namespace tarkel::e2e {
namespace {

// Runs the program once per table entry on a small generated node and judges what it leaves
// behind. The four tests at the end each fetch a vector of Case from a builder and give it to
// RunCases, which makes a fresh Node, calls the case's setup, runs the program under timeout(1)
// with a fixed clock, then compares status, log lines and the case's own check. Packet contents
// come from Packets, which builds them together on first use and shares them between tests. Checks
// return complaint text, so several can be joined with + and an empty result means the case
// passed.
constexpr size_t kHeaderSize = StoredMessageHeader::kSize;
// Kept as text because it goes straight into the argument list of timeout(1) and into the failure
// message.
constexpr char kTimeLimitSeconds[] = "60";
// Stored() recognises the notice by this subject. It has to match the program's text exactly, or a
// case with a rejected packet would count the notice as one more stored message.
constexpr char kNoticeSubject[] = "Bad Packet(s) Encountered";

// ---- Input builders ----

std::string Json(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    // Needed where char is signed: 0xE9 would otherwise be negative, pass the test for control
    // characters and print as ffffffe9, which no longer fits the four-digit escape.
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += std::string("\\") + c;
    } else if (b < 0x20 || b >= 0x7F) {
      // Six characters of escape and the NUL take seven of the eight bytes, since an unsigned char
      // needs at most two of the four hex digits.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", b);  // make_pkt writes Latin-1
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The fields are set with designated initializers, which must follow the order of declaration, so
// a new or moved field has to fit the order used in Descriptions(). What is left out keeps the
// default given here: an ordinary echomail message for ECHOA.
struct Msg {
  std::string subject;
  std::string area = "ECHOA";  // empty: netmail
  std::string text = "Hello.\r";
  std::string to = "All", from = "Ann", date = "";  // date empty: make_pkt's default
  std::string orig = "", dest = "";                 // "net/node"; empty: the packet's
};

std::string MessageJson(const Msg& m) {
  // The first four keys are written even when their value is empty, while the keys below are left
  // out when empty, so that make_pkt falls back to its own choice. An empty string therefore
  // cannot ask for an empty date; bad_dates uses a marker byte for that.
  std::string j = "{\"subject\": " + Json(m.subject) + ", \"to\": " + Json(m.to) +
                  ", \"from\": " + Json(m.from) + ", \"text\": " + Json(m.text);
  if (!m.area.empty()) j += ", \"area\": " + Json(m.area);
  if (!m.date.empty()) j += ", \"date\": " + Json(m.date);
  if (!m.orig.empty()) j += ", \"orig\": " + Json(m.orig);
  if (!m.dest.empty()) j += ", \"dest\": " + Json(m.dest);
  return j + "}";
}

// A packet from 100/3 to us, 100/5, as tests/make_pkt.py lays it out.
std::string PacketJson(const std::vector<Msg>& messages, const std::string& extra = "") {
  // `extra` is spliced in unescaped between two keys, so it has to be valid JSON that starts with
  // a comma, as the type3 entry in Build() does.
  std::string j = "{\"orig\": \"1:100/3\", \"dest\": \"1:100/5\"" + extra + ", \"messages\": [";
  for (size_t i = 0; i < messages.size(); ++i) j += (i ? ", " : "") + MessageJson(messages[i]);
  return j + "]}";
}

// Every packet the cases use, laid out by one python run before the first case.
class Packets {
 public:
  // Returns a reference into a map that lives until the program ends, so callers may hold on to
  // it. A wrong name records a failure and gives an empty packet instead of stopping, which lets
  // the case go on and report its own complaints as well.
  static const std::string& Get(const std::string& name) {
    // A function-local static is initialized once, at the first call, so Python runs once however
    // many cases and tests ask for packets. That first call comes from the setup of a running
    // case, not from the building of the tables.
    static const std::map<std::string, std::string> all = Build();
    const auto it = all.find(name);
    if (it == all.end()) ADD_FAILURE() << "no packet " << name;
    static const std::string none;
    return it == all.end() ? none : it->second;
  }

 private:
  static std::map<std::string, std::vector<Msg>> Descriptions() {
    std::map<std::string, std::vector<Msg>> d;
    d["two"] = {{.subject = "one"}, {.subject = "two"}};
    // Every string at its longest: date 19, names 35, subject 71, text 14335 characters.
    Msg limits{.subject = std::string(70, 'S') + "L",
               .to = std::string(35, 'T'),
               .from = std::string(35, 'F'),
               .date = "14 Dec 26  09:07:00"};
    // "AREA:ECHOA\r" is 5 + 5 + 1 = 11 characters and is put before the text for a message with an
    // area, so 14324 x's bring the whole to 14335.
    limits.text = std::string(14335 - 11, 'x');  // "AREA:ECHOA\r" makes it 14335
    d["limits"] = {limits};
    // Each size is one more than the longest accepted string above: 20 against 19 for the date, 36
    // against 35 for the names, 72 against 71 for the subject. The bad message stands between two
    // good ones, so a check can tell what happened to the mail before and after it.
    for (const auto& [what, size] : std::vector<std::pair<std::string, int>>{
             {"date", 20}, {"to", 36}, {"from", 36}, {"subject", 72}}) {
      Msg over{.subject = "over"};
      const std::string text(static_cast<size_t>(size), 'Z');
      if (what == "date") over.date = text;
      if (what == "to") over.to = text;
      if (what == "from") over.from = text;
      if (what == "subject") over.subject = text;
      d["over_" + what] = {{.subject = "before"}, over, {.subject = "after"}};
    }
    // The closing CR is part of the text, so what should be stored is 100001 characters here and
    // 1048577 for the next packet.
    d["long_text"] = {{.subject = "long", .text = std::string(100000, 'L') + "\r"}};
    d["huge_text"] = {{.subject = "huge", .text = std::string(1 << 20, 'H') + "\r"}};
    std::vector<Msg> many;
    for (int i = 0; i < 2000; ++i) many.push_back({.subject = "many" + std::to_string(i)});
    d["many"] = many;
    // The ends of the signed 16-bit range and zero, as netmail, where the addresses matter for
    // each message. -1 and 32767 also show whether a value is treated as signed on its way to the
    // log.
    d["addresses"] = {{.subject = "extremes", .area = "", .orig = "-1/-1", .dest = "32767/-32768"},
                      {.subject = "zeros", .area = "", .orig = "0/0", .dest = "0/0"}};
    // Where `area` is empty the AREA line is written by hand in the text, because make_pkt would
    // otherwise produce a well-formed one. The control bytes are octal: an octal escape ends after
    // three digits, while "\x01A" would swallow the A as another hex digit.
    d["area_forms"] = {{.subject = "no name", .area = "", .text = "AREA:"},
                       {.subject = "blank name", .area = "", .text = "AREA: \r\r\r"},
                       {.subject = "long name", .area = std::string(300, 'N')},
                       {.subject = "soh name", .area = "", .text = "\001AREA:\001\001ECHOA\rx\r"},
                       {.subject = "lower", .area = "", .text = "area:ECHOA\rx\r"}};
    // "\001" asks for an empty date text: an empty `date` means make_pkt's default.
    d["bad_dates"] = {{.subject = "empty date", .date = "\001"},
                      {.subject = "words", .date = "99 Foo 99 99:99:99"},
                      {.subject = "second form", .date = "Mon 99 Jan 99 25:61"},
                      {.subject = "digits", .date = "9999999999999999999"},
                      {.subject = "blanks", .date = "                   "}};
    return d;
  }

  // Writes the descriptions to packets.json, lets one Python process turn each into a file of that
  // name in the temporary folder, and reads the files back before `dir` goes out of scope. The
  // script uses relative paths, so it must run with that folder as its working directory.
  static std::map<std::string, std::string> Build() {
    TempDir dir;
    std::string list = "[";
    const auto descriptions = Descriptions();
    for (const auto& [name, messages] : descriptions) {
      // The list starts as "[", one character long, so the size tells whether an entry came before
      // and a comma is due. The names are inserted without escaping and must therefore stay free
      // of quotes and backslashes.
      list += (list.size() > 1 ? ", " : "") + std::string("{\"path\": \"") + name +
              "\", \"desc\": " + PacketJson(messages) + "}";
    }
    // Built apart from the table because it needs packet keys that Msg does not have: no end
    // marker, and 0300 added where the next message's type word would stand.
    list += ", {\"path\": \"type3\", \"desc\": " +
            PacketJson({{.subject = "first"}}, ", \"end\": false, \"trailing\": \"0300\"") + "}";
    WriteFile(dir.Join("packets.json"), list + "]");
    // With -c, sys.argv[1] is the first argument after the script, here the tests folder, which
    // has to be on the module path before make_pkt can be imported.
    const std::string script =
        "import json, sys\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "import make_pkt\n"
        "for p in json.load(open('packets.json')):\n"
        "    d = p['desc']\n"
        "    for m in d['messages']:\n"
        "        if m.get('date') == '\\x01': m['date'] = ''\n"
        "    open(p['path'], 'wb').write(make_pkt.build(d))\n";
    const RunResult made =
        RunIn(dir.path(), {FindOnPath("python3"), "-c", script, SourceDir() + "/tests"},
              RunEnvironment(dir.path(), {}));
    EXPECT_EQ(0, made.status) << made.err;
    std::map<std::string, std::string> out;
    for (const auto& [name, messages] : descriptions)
      out[name] = ReadFile(dir.Join(name)).value_or("");
    out["type3"] = ReadFile(dir.Join("type3")).value_or("");
    // Followed by a message that must not be read.
    out["type3"] += out["two"].substr(58);
    return out;
  }
};

// Pseudo-random bytes, the same every run.
std::string Garbage(size_t size, uint32_t seed) {
  // A linear congruential generator in unsigned arithmetic, where overflow wraps by definition, so
  // a size and seed give the same bytes on each machine and a failure can be repeated.
  std::string out(size, '\0');
  for (char& c : out) {
    seed = seed * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the low bits of such a generator repeat after very few steps;
    // the lowest one merely alternates.
    c = static_cast<char>(seed >> 16);
  }
  return out;
}

// A stored message: the header laid out by hand, then `text`.
std::string StoredMessage(const std::string& subject, int orig_net, int orig_node, int dest_net,
                          int dest_node, int attributes, const std::string& text) {
  // Starting from zeros gives each short string its ending NUL. The replaced length equals the
  // length written, so the header keeps its size, but nothing clips a long string: a subject of 72
  // characters or more would lose its NUL or run into the date at 144.
  std::string m(kHeaderSize, '\0');
  auto put = [&](size_t at, const std::string& s) { m.replace(at, s.size(), s); };
  // Words are stored low byte first: 0x0100 at 186 becomes the bytes 00 01. Masking each half also
  // gives negative numbers their 16-bit form, so -1 becomes FF FF.
  auto word = [&](size_t at, int v) {
    m[at] = static_cast<char>(v & 0xFF);
    m[at + 1] = static_cast<char>((v >> 8) & 0xFF);
  };
  put(0, "Bob");
  put(36, "All");
  put(72, subject);
  put(144, "14 Dec 26 08:00:00");
  word(166, dest_node);
  word(168, orig_node);
  word(172, orig_net);
  word(174, dest_net);
  word(186, attributes);
  return m + text;
}

// ---- The node and what is in it afterwards ----

class Node {
 public:
  // The common starting point, which a case's setup may then overwrite: we are 1:100/5, the
  // packets come from 100/3, and ECHOA lists 100/3, so an unchanged node accepts the mail in the
  // packet "two".
  Node() {
    Put("CONFIG.DOG", "NET 100\r\nNODE 1:100/5\r\nMAIL NETMAIL\r\nFILES INBOUND\r\n");
    Put("AREAS.BBS", "Hostile Test Board ! Test Sysop\r\nECHOA ECHOA 100/3\r\n");
    for (const char* d : {"NETMAIL", "INBOUND", "ECHOA"}) fs::create_directories(dir_.Join(d));
  }
  // Const although it writes, because it changes files on disk and not the object. Setups can so
  // take the same const Node& that the checks get.
  void Put(const std::string& relative, std::string_view bytes) const {
    WriteFile(dir_.Join(relative), bytes);
  }
  std::string Path(const std::string& relative) const { return dir_.Join(relative); }
  const std::string& path() const { return dir_.path(); }

  // The stored messages of `area` (n.MSG, n > 1 in a conference area), by subject; the
  // bad-packet notice is left out.
  std::multimap<std::string, std::string> Stored(const std::string& area) const {
    std::multimap<std::string, std::string> out;
    for (const std::string& name : ListFiles(dir_.Join(area))) {
      // The length test comes first, as size() - 4 would wrap around for a shorter name. It also
      // drops a file called just ".MSG", which has no number.
      if (name.size() < 5 || name.substr(name.size() - 4) != ".MSG") continue;
      // Messages in a conference area start at 2.MSG, so 1.MSG there is not counted as one. In the
      // netmail area 1.MSG is an ordinary message.
      if (area != "NETMAIL" && name == "1.MSG") continue;
      const std::string bytes = ReadFile(dir_.Join(area + "/" + name)).value_or("");
      // Reads from offset 72 to the first NUL. c_str() guarantees one after the last byte, so a
      // file filled without NULs cannot lead past the buffer. A file shorter than a header is
      // still counted, under an empty subject.
      const std::string subject =
          bytes.size() >= kHeaderSize ? std::string(bytes.c_str() + 72) : "";
      if (subject != kNoticeSubject) out.emplace(subject, bytes);
    }
    return out;
  }
  // Adds both areas because refused echomail is kept as netmail: the sum tells whether mail was
  // lost, wherever it went.
  size_t CountStored() const { return Stored("ECHOA").size() + Stored("NETMAIL").size(); }
  std::vector<std::string> Inbound() const { return ListFiles(dir_.Join("INBOUND")); }

 private:
  TempDir dir_;
};

// ---- The cases ----

struct Case {
  // A bare pointer that is kept until the case runs, so it has to point to a string literal or
  // something that lives as long.
  const char* name = "";
  std::function<void(const Node&)> setup = {};
  std::vector<std::string> args = {"IMPORT", "AREAS.BBS"};
  // The exit statuses the case accepts. A case narrows the list when the outcome is certain and
  // adds 2 when the program may refuse its configuration.
  std::vector<int> statuses = {0, 1};
  std::vector<std::string> lines = {};  // each must appear in the log
  // What must hold afterwards; a complaint per fault, empty when all is well.
  std::function<std::string(const Node&, const RunResult&)> check = {};
  // Set for a case that shows a fault not mended yet: it runs only with TARKEL_KNOWN_FAULTS
  // set, so that the build stays green meanwhile.
  const char* known_fault = nullptr;
};

// Complains unless `n` messages are stored (ECHOA and NETMAIL together).
std::string StoredCount(const Node& node, size_t n) {
  const size_t got = node.CountStored();
  return got == n ? ""
                  : "stored " + std::to_string(got) + " messages, want " + std::to_string(n) + "\n";
}

// Complains unless the inbound directory holds exactly `names`.
std::string InboundIs(const Node& node, std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  const std::vector<std::string> got = node.Inbound();
  if (got == names) return "";
  std::string text = "inbound holds:";
  // The names can hold control or non-ASCII bytes, so they are escaped before they go into the
  // test output.
  for (const std::string& g : got) text += " '" + Escaped(g) + "'";
  return text + "\n";
}

std::function<void(const Node&)> Inbound(const std::string& name, const std::string& packet) {
  // Captures by copy, as the parameters are gone when the case runs. The packet is looked up
  // inside the lambda, so building a table does not yet start Python.
  return [=](const Node& node) { node.Put("INBOUND/" + name, Packets::Get(packet)); };
}

// The text a stored echomail message keeps: everything after its AREA line.
std::string Body(const std::string& stored) {
  // substr throws when the start lies past the end. Limiting it to the size makes a file shorter
  // than a header give an empty text, and the check then reports a mismatch.
  return stored.substr(std::min(stored.size(), kHeaderSize));
}

std::vector<Case> PacketCases() {
  std::vector<Case> cases;
  // The sizes walk over the edges of the 58-byte packet header and the two-byte end marker:
  // nothing, one byte short of a header, a header without a marker, and a complete packet with no
  // messages. The first three are called short; the last is tossed like a good one.
  for (const auto& [name, bytes, line] : std::vector<std::tuple<const char*, int, const char*>>{
           {"empty packet", 0, "Packet 'INBOUND/00000001.PKT' was a short packet\n"},
           {"57-byte packet", 57, "Packet 'INBOUND/00000001.PKT' was a short packet\n"},
           {"header alone", 58, "Packet 'INBOUND/00000001.PKT' was a short packet\n"},
           {"header and end marker", 60, "Tossing packet 'INBOUND/00000001.PKT'\n"}}) {
    const int size = bytes;
    cases.push_back({.name = name,
                     .setup =
                         [size](const Node& node) {
                           // The header of a good packet and a zero end marker make 60 bytes, and
                           // the case's size then cuts them: 57 loses the marker and one header
                           // byte, 58 just the marker.
                           std::string p = Packets::Get("two").substr(0, 58) + std::string(2, '\0');
                           node.Put("INBOUND/00000001.PKT", p.substr(0, static_cast<size_t>(size)));
                         },
                     .lines = {line},
                     .check =
                         [](const Node& node, const RunResult&) {
                           // Nothing in it, so nothing to keep.
                           return StoredCount(node, 0) + InboundIs(node, {});
                         }});
  }
  cases.push_back({.name = "every string at its limit",
                   .setup = Inbound("00000001.PKT", "limits"),
                   .lines = {"MAIL PKT INBOUND/00000001.PKT:MSG 1 -=> ECHOA:2.MSG\n"},
                   .check = [](const Node& node, const RunResult&) {
                     const auto stored = node.Stored("ECHOA");
                     // begin() below may be dereferenced only when there is an entry, so the check
                     // leaves here if ECHOA does not hold exactly one message.
                     if (stored.size() != 1) return StoredCount(node, 1);
                     const std::string& m = stored.begin()->second;
                     std::string c;
                     // The fields are read at 0, 36 and 72 up to their NUL. A field filled to its
                     // limit must still have that NUL: without it the string would run on into the
                     // next field and compare unequal.
                     if (std::string(m.c_str()) != std::string(35, 'F')) c += "from-name cut\n";
                     if (std::string(m.c_str() + 36) != std::string(35, 'T')) c += "to-name cut\n";
                     // The last of the 71 characters differs from the rest, so losing just that
                     // one is visible in the stored subject.
                     if (std::string(m.c_str() + 72) != std::string(70, 'S') + "L")
                       c += "subject cut\n";
                     // 14324 characters remain, as the 11 of the AREA line are taken off when
                     // echomail is stored. The exact comparison also catches anything added at the
                     // end.
                     if (Body(m) != std::string(14335 - 11, 'x')) c += "text not whole\n";
                     return c + InboundIs(node, {});
                   }});
  for (const char* what : {"date", "to", "from", "subject"}) {
    cases.push_back(
        {.name = what,  // one character past its limit
         .setup = Inbound("00000001.PKT", std::string("over_") + what),
         .lines = {"Packet 'INBOUND/00000001.PKT' contains invalid data - aborting packet\n"},
         .check = [](const Node& node, const RunResult&) {
           // The message before is stored; the packet stays for the operator, with
           // the one after it.
           std::string c = StoredCount(node, 1);
           // The count of 1 together with this subject shows that neither the oversized message
           // nor the one after it was stored.
           if (!node.Stored("ECHOA").count("before")) c += "'before' not stored\n";
           // The packet must be kept under the extension .BAD, which also means it is no longer
           // there as a .PKT.
           return c + InboundIs(node, {"00000001.BAD"});
         }});
  }
  cases.push_back({.name = "text past the text buffer",
                   .setup = Inbound("00000001.PKT", "long_text"),
                   .check = [](const Node& node, const RunResult&) {
                     const auto stored = node.Stored("ECHOA");
                     if (stored.size() != 1) return StoredCount(node, 1);
                     // Compared whole rather than by length, so a block dropped, repeated or
                     // swapped where the text crosses a buffer's edge would be noticed.
                     return std::string(Body(stored.begin()->second) ==
                                                std::string(100000, 'L') + "\r"
                                            ? ""
                                            : "long text not stored whole\n") +
                            InboundIs(node, {});
                   }});
  cases.push_back({.name = "a megabyte of text",
                   .setup = Inbound("00000001.PKT", "huge_text"),
                   .check = [](const Node& node, const RunResult&) {
                     const auto stored = node.Stored("ECHOA");
                     if (stored.size() != 1) return StoredCount(node, 1);
                     // 1048576 characters and the CR, 1048577 bytes in all. The length is enough
                     // to show a cut.
                     return std::string(Body(stored.begin()->second).size() == (1u << 20) + 1
                                            ? ""
                                            : "huge text not stored whole\n") +
                            InboundIs(node, {});
                   }});
  cases.push_back({.name = "two thousand messages",
                   .setup = Inbound("00000001.PKT", "many"),
                   .lines = {"MAIL PKT INBOUND/00000001.PKT:MSG 2000 -=> ECHOA:2001.MSG\n"},
                   .check = [](const Node& node, const RunResult&) {
                     return StoredCount(node, 2000) + InboundIs(node, {});
                   }});
  const std::string cut_line = "Packet 'INBOUND/00000001.PKT' was a short packet\n";
  // Where the packet "two" is cut: the second message's type word, then how far into it.
  for (const auto& [name, marker, into, whole] :
       std::vector<std::tuple<const char*, std::string, long, size_t>>{
           {"cut inside the second fixed part", "", 7, 1},
           {"cut inside the second subject", "two", 1, 1},
           {"cut inside the second text", "Hello", 2, 1},
           {"cut between messages", "", 0, 1},
           {"no end marker", "", -1, 2}}) {
    const std::string m = marker;
    const long at = into;
    const size_t stored = whole;
    // Offsets 7, 1 and 2 stop in the middle of a message and must leave a .BAD file. With 0 the
    // packet ends exactly after the first message and with -1 after the second, so no message is
    // broken and the packet is removed.
    const bool cut_inside = at > 0;
    cases.push_back(
        {.name = name,
         .setup =
             [m, at](const Node& node) {
               const std::string& two = Packets::Get("two");
               std::string cut = two.substr(0, two.size() - 2);  // no end marker
               if (at >= 0) {
                 // The search starts at the subject "one", past the header and the first type
                 // word, so the next 02 00 is the start of the second message. The explicit length
                 // 2 keeps the zero byte, at which a plain C string would end.
                 const size_t second = two.find(std::string("\x02\x00", 2), two.find("one"));
                 // Searching from `second` matters for "Hello", which stands in both messages.
                 // With offset 2 the packet then ends after the "He" of the second text.
                 const size_t from = m.empty() ? second : two.find(m, second);
                 cut = two.substr(0, from + static_cast<size_t>(at));
               }
               node.Put("INBOUND/00000001.PKT", cut);
             },
         .lines = {cut_line},
         .check =
             [cut_inside, stored](const Node& node, const RunResult&) {
               // Whole messages before the cut are stored; a packet cut inside a
               // message is kept, for it may yet be mended; one that merely ends
               // early is done.
               return StoredCount(node, stored) +
                      InboundIs(node, cut_inside ? std::vector<std::string>{"00000001.BAD"}
                                                 : std::vector<std::string>{});
             }});
  }
  cases.push_back({.name = "another type word ends the packet",
                   .setup = Inbound("00000001.PKT", "type3"),
                   .check = [](const Node& node, const RunResult&) {
                     // Just "first" is stored. The two good messages behind the foreign type word
                     // are ignored, and the packet counts as finished instead of being kept as
                     // .BAD.
                     return StoredCount(node, 1) + InboundIs(node, {});
                   }});
  cases.push_back({.name = "garbage after a good header",
                   .setup =
                       [](const Node& node) {
                         // A valid header and a message's type word come before the noise, so the
                         // program gets as far as reading it as a message instead of rejecting the
                         // packet at its header.
                         node.Put("INBOUND/00000001.PKT", Packets::Get("two").substr(0, 58) +
                                                              std::string("\x02\x00", 2) +
                                                              Garbage(20000, 7));
                       },
                   .check =
                       [](const Node& node, const RunResult& run) {
                         // Whatever it held, nothing is lost: it is tossed or kept.
                         if (node.CountStored() == 0 && node.Inbound().empty())
                           return std::string("packet gone, nothing stored\n");
                         (void)run;
                         // Returns std::string like the branch above, because a lambda without a
                         // stated return type needs the same type from each return.
                         return std::string();
                       }});
  // No outcome is demanded for pure noise. The case rests on what RunCases tests for each run: the
  // time limit, no crash, no sanitizer report, and status 0 or 1.
  cases.push_back(
      {.name = "garbage from the first byte",
       .setup = [](const Node& node) { node.Put("INBOUND/00000001.PKT", Garbage(65536, 11)); },
       .check = [](const Node&, const RunResult&) { return std::string(); }});
  cases.push_back({.name = "extreme and zero addresses",
                   .setup = Inbound("00000001.PKT", "addresses"),
                   .lines = {"-=> MAIL:1.MSG from -1/-1\n", "-=> MAIL:2.MSG from 0/0\n"},
                   .check = [](const Node& node, const RunResult&) {
                     return StoredCount(node, 2) + InboundIs(node, {});
                   }});
  cases.push_back({.name = "area names empty, blank, long, behind SOH, in lower case",
                   .setup = Inbound("00000001.PKT", "area_forms"),
                   .lines = {"Can't find the AREA name after the AREA: in message 1 in packet "
                             "'INBOUND/00000001.PKT'\n",
                             "Unknown Area Name '" + std::string(300, 'N') + "' in message 3"},
                   .check = [](const Node& node, const RunResult&) {
                     // Refused echomail goes to the netmail area: none is dropped.
                     std::string c = StoredCount(node, 5);
                     // Three control bytes stand around the AREA keyword here, and the message
                     // must still reach ECHOA. For the lower-case form the check leaves open which
                     // area takes it, as long as the total is 5.
                     if (node.Stored("ECHOA").count("soh name") != 1) c += "SOH form not tossed\n";
                     return c + InboundIs(node, {});
                   }});
  cases.push_back({.name = "dates empty, out of range, all digits, all blanks",
                   .setup = Inbound("00000001.PKT", "bad_dates"),
                   .check = [](const Node& node, const RunResult&) {
                     std::string c = StoredCount(node, 5);
                     for (const auto& [subject, bytes] : node.Stored("ECHOA")) {
                       // The date field stays within its 20 bytes, NUL-ended.
                       if (bytes.size() < kHeaderSize || bytes.find('\0', 144) >= 164) {
                         c += subject + ": date not ended inside its field\n";
                       }
                     }
                     return c + InboundIs(node, {});
                   }});
  return cases;
}

std::vector<Case> NameCases() {
  std::vector<Case> cases;
  // Each name tests another way of mishandling it: splitting at a blank, decoding bytes that are
  // not UTF-8, using the name as a format string, or taking it for an option. The UTF-8 one also
  // has its extension in lower case, which must be accepted too.
  for (const auto& [name, file] : std::vector<std::pair<const char*, std::string>>{
           {"blank in the name", "A B.PKT"},
           {"UTF-8 name", "\xC3\xA9t\xC3\xA9.pkt"},
           {"Latin-1 name, eight characters", "\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9.PKT"},
           {"format characters", "%s%n%x%d.PKT"},
           {"leading dash", "-A.PKT"},
           {"name of only the extension", ".PKT"}}) {
    const std::string n = file;
    cases.push_back({.name = name,
                     .setup = Inbound(n, "two"),
                     .lines = {"Tossing packet 'INBOUND/" + n + "'\n"},
                     .check = [](const Node& node, const RunResult&) {
                       return StoredCount(node, 2) + InboundIs(node, {});
                     }});
  }
  // A backslash separates path components in what the program is given; in a name that it
  // found in a directory it is a plain character.
  cases.push_back(
      {.name = "backslash in a name does not reach another directory",
       .setup =
           [](const Node& node) {
             // On a POSIX file system this is one file inside INBOUND, with backslashes in its
             // name. Were they turned into slashes, the path would become
             // INBOUND/../ECHOA/ROGUE.PKT and hit the decoy written next.
             node.Put("INBOUND/..\\ECHOA\\ROGUE.PKT", Packets::Get("two"));
             node.Put("ECHOA/ROGUE.PKT", "not a packet, and not the inbound's to touch");
           },
       .check =
           [](const Node& node, const RunResult&) {
             std::string c;
             // ReadFile gives no value for a file that is gone, and that also differs from the
             // expected text, so one comparison covers both removal and change.
             if (ReadFile(node.Path("ECHOA/ROGUE.PKT")) !=
                 std::optional<std::string>("not a packet, and not the inbound's to touch")) {
               c += "a file outside the inbound directory was tossed or removed\n";
             }
             // Two outcomes are accepted: both messages stored, or the packet still somewhere in
             // the inbound directory.
             if (node.CountStored() != 2 && node.Inbound().empty()) c += "packet lost\n";
             return c;
           }});
  cases.push_back(
      {.name = "directory named like a packet",
       .setup =
           [](const Node& node) {
             // The directory matches the packet pattern but cannot be read as a packet. The real
             // packet beside it must still be tossed, so one bad entry may not end the pass over
             // the inbound directory.
             fs::create_directories(node.Path("INBOUND/00000009.PKT"));
             node.Put("INBOUND/00000001.PKT", Packets::Get("two"));
           },
       .check = [](const Node& node,
                   const RunResult&) { return StoredCount(node, 2) + InboundIs(node, {}); }});
  return cases;
}

std::vector<Case> ConfigurationCases() {
  std::vector<Case> cases;
  cases.push_back(
      {.name = "ten thousand areas",
       .setup =
           [](const Node& node) {
             std::string areas = "Hostile Test Board ! Test Sysop\r\n";
             // 9999 filler areas and ECHOA as the last make ten thousand. Because the area needed
             // comes at the very end, a list cut short at some limit would show as an unknown
             // area.
             for (int i = 0; i < 9999; ++i) {
               areas += "AREA" + std::to_string(i) + " TAG" + std::to_string(i) + " 100/3\r\n";
             }
             node.Put("AREAS.BBS", areas + "ECHOA ECHOA 100/3\r\n");
             node.Put("INBOUND/00000001.PKT", Packets::Get("two"));
           },
       .statuses = {1},
       .check = [](const Node& node,
                   const RunResult&) { return StoredCount(node, 2) + InboundIs(node, {}); }});
  // Shared by the cases in which either refusing the areas file or finding ECHOA in it is
  // acceptable. What it rules out is the state between: status 2 with mail already stored or the
  // packet gone, or a normal end without both messages.
  const auto kept_or_stored = [](const Node& node, const RunResult& run) {
    // The areas file is no use: the packet waits for a good one. Or it still named ECHOA.
    if (run.status == 2) {
      return std::string(run.out.find("Could not process AREAS file\n") == std::string::npos
                             ? "status 2 without naming the areas file\n"
                             : "") +
             StoredCount(node, 0) + InboundIs(node, {"00000001.PKT"});
    }
    return node.CountStored() == 2 ? std::string() : StoredCount(node, 2);
  };
  cases.push_back({.name = "areas file of binary garbage",
                   .setup =
                       [](const Node& node) {
                         node.Put("AREAS.BBS", Garbage(100000, 3));
                         node.Put("INBOUND/00000001.PKT", Packets::Get("two"));
                       },
                   .statuses = {0, 1, 2},
                   .check = kept_or_stored});
  cases.push_back(
      {.name = "areas file with an endless line",
       .setup =
           [](const Node& node) {
             // The good ECHOA line comes before 2097152 X's with no line end, so the program must
             // be able to use what it has read. That is why the case insists on status 1 and both
             // messages, and does not accept a refusal.
             node.Put("AREAS.BBS", "Hostile Test Board ! Test Sysop\r\nECHOA ECHOA 100/3\r\n" +
                                       std::string(2 << 20, 'X'));
             node.Put("INBOUND/00000001.PKT", Packets::Get("two"));
           },
       .statuses = {1},
       .check = [](const Node& node,
                   const RunResult&) { return StoredCount(node, 2) + InboundIs(node, {}); }});
  cases.push_back(
      {.name = "areas file with an endless node list",
       .setup =
           [](const Node& node) {
             std::string line = "ECHOA ECHOA";
             while (line.size() < (1u << 20)) line += " 100/" + std::to_string(line.size() % 30000);
             node.Put("AREAS.BBS", "Hostile Test Board ! Test Sysop\r\n" + line + " 100/3\r\n");
             node.Put("INBOUND/00000001.PKT", Packets::Get("two"));
           },
       .statuses = {1},
       .check = [](const Node& node,
                   const RunResult&) { return StoredCount(node, 2) + InboundIs(node, {}); }});
  cases.push_back({.name = "areas file with NULs and Ctrl-Z",
                   .setup =
                       [](const Node& node) {
                         // The first part is given with its length, 36 bytes up to and including
                         // the Ctrl-Z, because its NULs would end a plain C string after "Board".
                         // A good ECHOA line follows the Ctrl-Z, and the check accepts both a
                         // reader that stops there and one that goes on.
                         node.Put("AREAS.BBS",
                                  std::string("Board\0! Sysop\r\nEC\0HOA ECHOA 100/3\r\n\x1A", 36) +
                                      "ECHOA ECHOA 100/3\r\n");
                         node.Put("INBOUND/00000001.PKT", Packets::Get("two"));
                       },
                   .statuses = {0, 1, 2},
                   .check = kept_or_stored});
  cases.push_back({.name = "areas file that is a directory",
                   .setup =
                       [](const Node& node) {
                         // The file that Node's constructor wrote has to go first, since a
                         // directory cannot be created under a name that a file holds.
                         fs::remove(node.Path("AREAS.BBS"));
                         fs::create_directories(node.Path("AREAS.BBS"));
                         node.Put("INBOUND/00000001.PKT", Packets::Get("two"));
                       },
                   .statuses = {2},
                   .lines = {"Could not process AREAS file\n"},
                   .check = kept_or_stored});
  // Status 0 and 1 are in the list so that a wrong success is reported by the check, with a
  // message that says what went wrong. A run passes with status 2 alone.
  cases.push_back({.name = "mailer configuration of binary garbage",
                   .setup =
                       [](const Node& node) {
                         node.Put("CONFIG.DOG", Garbage(50000, 5));
                         node.Put("INBOUND/00000001.PKT", Packets::Get("two"));
                       },
                   .statuses = {0, 1, 2},
                   .check =
                       [](const Node& node, const RunResult& run) {
                         // Without a usable configuration nothing is read from the inbound.
                         if (run.status == 2)
                           return StoredCount(node, 0) + InboundIs(node, {"00000001.PKT"});
                         return std::string("garbage taken for a configuration\n");
                       }});
  cases.push_back({.name = "mailer configuration without MAIL and FILES lines",
                   .setup =
                       [](const Node& node) {
                         // Our address is valid, so the run gets past it and fails for the missing
                         // directories. The packet must lie untouched in INBOUND, although this
                         // configuration does not name that folder.
                         node.Put("CONFIG.DOG", "NET 100\r\nNODE 1:100/5\r\n");
                         node.Put("INBOUND/00000001.PKT", Packets::Get("two"));
                       },
                   .statuses = {2},
                   .lines = {"The mailer's configuration gives no netmail directory\n"},
                   .check =
                       [](const Node& node, const RunResult&) {
                         return StoredCount(node, 0) + InboundIs(node, {"00000001.PKT"});
                       }});
  cases.push_back({.name = "empty areas file",
                   .setup =
                       [](const Node& node) {
                         // Unlike kept_or_stored, the check below does not ask for a log line when
                         // the status is 2; it looks at where the mail is.
                         node.Put("AREAS.BBS", "");
                         node.Put("INBOUND/00000001.PKT", Packets::Get("two"));
                       },
                   .statuses = {0, 1, 2},
                   .check =
                       [](const Node& node, const RunResult& run) {
                         // No area: the echomail is kept as netmail, or the packet waits.
                         if (run.status == 2)
                           return StoredCount(node, 0) + InboundIs(node, {"00000001.PKT"});
                         return StoredCount(node, 2);
                       }});
  return cases;
}

// Message files: in the netmail area for IMPORT's pass over it, in a conference area for EXPORT.
std::vector<Case> MessageFileCases() {
  std::vector<Case> cases;
  // Echomail in stored form, from 100/3 to us, as it would lie in the netmail area. The AREA line
  // makes IMPORT move it to ECHOA, and the text after it is a megabyte plus a CR.
  const std::string huge_echo = StoredMessage("huge echo", 100, 3, 100, 5, 0,
                                              "AREA:ECHOA\r" + std::string(1 << 20, 'E') + "\r");
  cases.push_back(
      {.name = "netmail area: 0 bytes, 190 bytes, a megabyte of echomail, all NULs",
       .setup =
           [huge_echo](const Node& node) {
             // The three useless files surround the good one by number, so the pass has to step
             // over two of them before it reaches 3.MSG and over another after it.
             node.Put("NETMAIL/1.MSG", "");
             node.Put("NETMAIL/2.MSG", std::string(kHeaderSize, 'h'));
             node.Put("NETMAIL/3.MSG", huge_echo);
             node.Put("NETMAIL/4.MSG", std::string(1000, '\0'));
           },
       .statuses = {1},
       .lines = {"MAIL:3.MSG -=> ECHOA:2.MSG\n"},
       .check =
           [](const Node& node, const RunResult&) {
             std::string c;
             const auto moved = node.Stored("ECHOA");
             // The text must arrive without its AREA line and otherwise complete.
             if (moved.size() != 1 ||
                 Body(moved.begin()->second) != std::string(1 << 20, 'E') + "\r") {
               c += "the megabyte of echomail was not moved whole\n";
             }
             // Files that hold no message must stay with their old length. A missing file gives no
             // value and is reported as changed too.
             for (const auto& [name, size] :
                  std::vector<std::pair<const char*, size_t>>{{"NETMAIL/1.MSG", 0},
                                                              {"NETMAIL/2.MSG", kHeaderSize},
                                                              {"NETMAIL/4.MSG", 1000}}) {
               const auto bytes = ReadFile(node.Path(name));
               if (!bytes || bytes->size() != size) c += std::string(name) + " changed\n";
             }
             // Moving means the original goes once the copy is stored; if it stayed, the next pass
             // over the netmail area would find the same echomail again.
             if (fs::exists(node.Path("NETMAIL/3.MSG"))) c += "NETMAIL/3.MSG not removed\n";
             return c;
           }});
  // Written at our own node, 100/5, with attribute 0x0100, so EXPORT has a message to send to
  // 100/3.
  const std::string good = StoredMessage("good", 100, 5, 0, 0, 0x0100, "Written here.\r");
  cases.push_back(
      {.name = "area: 0 bytes, 190 bytes, past the largest message, all NULs, odd names",
       .setup =
           [good](const Node& node) {
             node.Put("ECHOA/2.MSG", "");
             node.Put("ECHOA/3.MSG", std::string(kHeaderSize, 'h'));
             // 4194304 bytes of text, twice the length of the longest line and four times the
             // largest message that other cases require to be accepted. It has a proper header, so
             // its size is the reason to refuse it.
             node.Put("ECHOA/4.MSG",
                      StoredMessage("big", 100, 5, 0, 0, 0x0100, std::string(4 << 20, 'B')));
             node.Put("ECHOA/5.MSG", std::string(1000, '\0'));
             node.Put("ECHOA/6.MSG", good);
             // These hold the same good message under names that are not valid message numbers:
             // letters, a number past 32767, a negative one, one with a blank, and none. If one
             // were exported, the check would find a second copy of "good".
             for (const char* odd : {"abc.MSG", "99999.MSG", "-5.MSG", "7 .MSG", ".MSG"}) {
               node.Put(std::string("ECHOA/") + odd, good);
             }
           },
       .args = {"EXPORT", "AREAS.BBS", "-Q"},
       .statuses = {0},
       .lines = {"ECHOA/2.MSG is a null message - continuing\n",
                 "ECHOA/3.MSG is a null message - continuing\n",
                 "ECHOA/4.MSG is too big a message - continuing\n",
                 "ECHOA/5.MSG is a null message - continuing\n"},
       .check =
           [](const Node& node, const RunResult&) {
             // The one good message goes to 100/3 once; nothing else goes out.
             const auto copies = node.Stored("NETMAIL");
             std::string c;
             // Testing the total as well as the subject catches both a repeated export of 6.MSG
             // and a copy made from one of the bad files.
             if (copies.size() != 1 || copies.count("good") != 1) {
               c += "want one copy of 'good', got " + std::to_string(copies.size()) + "\n";
             }
             for (const auto& [name, size] : std::vector<std::pair<const char*, size_t>>{
                      {"ECHOA/2.MSG", 0},
                      {"ECHOA/3.MSG", kHeaderSize},
                      {"ECHOA/4.MSG", kHeaderSize + (4u << 20)},
                      {"ECHOA/5.MSG", 1000}}) {
               const auto bytes = ReadFile(node.Path(name));
               if (!bytes || bytes->size() != size) c += std::string(name) + " changed\n";
             }
             return c;
           }});
  // Message numbers end at 32767: a message that cannot get a number must not get a negative
  // one (-32768.MSG), which nothing ever lists again.
  cases.push_back(
      {.name = "directories whose highest message is 32767",
       .setup =
           [](const Node& node) {
             // Both areas are filled to the last number, and the two packets bring netmail and
             // echomail, so each directory is asked for a number past its end. In signed 16 bits,
             // 32767 + 1 becomes -32768.
             node.Put("NETMAIL/32767.MSG", StoredMessage("last", 100, 3, 100, 5, 0, "x\r"));
             node.Put("ECHOA/32767.MSG", StoredMessage("last", 100, 3, 0, 0, 0, "x\r"));
             node.Put("INBOUND/00000001.PKT", Packets::Get("addresses"));
             node.Put("INBOUND/00000002.PKT", Packets::Get("two"));
           },
       .statuses = {0, 1, 2},
       .check =
           [](const Node& node, const RunResult&) {
             std::string c;
             for (const char* dir : {"NETMAIL", "ECHOA"}) {
               for (const std::string& name : ListFiles(node.Path(dir))) {
                 if (name[0] == '-') c += std::string(dir) + "/" + name + " written\n";
               }
             }
             // Nothing could be stored: both packets wait.
             return c + InboundIs(node, {"00000001.PKT", "00000002.PKT"});
           }});
  // SEEN-BY lines that fill nearly all of the room a message has: the lines rebuilt with the
  // area's nodes merged in must find room somewhere, never past the message buffer.
  std::string seen_by;
  // The counter runs on across the lines, so no node is repeated. A line starts at 200/1 with 14
  // characters and grows until it has at least 70; lines are added until the text reaches 13500,
  // close to the 14335 that a message text may have.
  for (int node = 1; seen_by.size() < 13500;) {
    std::string line = "SEEN-BY: 200/" + std::to_string(node++);
    while (line.size() < 70) line += " " + std::to_string(node++);
    seen_by += line + "\r";
  }
  // It comes from 200/1 and lacks the local attribute, so EXPORT handles it as mail passing
  // through and must extend the existing SEEN-BY and PATH lines.
  const std::string crowded =
      StoredMessage("crowded", 200, 1, 0, 0, 0,
                    "Seen by many.\r * Origin: Far (1:200/1)\r" + seen_by + "\001PATH: 200/1\r");
  cases.push_back({.name = "forwarded message whose SEEN-BY lines fill the message buffer",
                   .setup = [crowded](const Node& node) { node.Put("ECHOA/2.MSG", crowded); },
                   .args = {"EXPORT", "AREAS.BBS", "-Q"},
                   .statuses = {0},
                   .check =
                       [](const Node& node, const RunResult&) {
                         const auto copies = node.Stored("NETMAIL");
                         if (copies.size() != 1)
                           return std::string("want one copy, got ") +
                                  std::to_string(copies.size()) + "\n";
                         const std::string& copy = copies.begin()->second;
                         // The text, the nodes added here and the path reach the copy. (SEEN-BY
                         // lines are read up to their first 450 nodes.)
                         std::string c;
                         // Nodes are merged in order of net: the link 100/3 and our own 100/5 come
                         // before 200/1, with the net written once, hence "100/3 5". Our address
                         // is appended to the path. The line end after 450 shows where the rebuilt
                         // list stops.
                         for (const char* must : {"Seen by many.\r", "SEEN-BY: 100/3 5 200/1 2 3 ",
                                                  " 449 450 \r\n", "PATH: 200/1 100/5 \r\n"}) {
                           if (copy.find(must) == std::string::npos)
                             c += std::string("copy lacks '") + Escaped(must) + "'\n";
                         }
                         return c;
                       }});
  return cases;
}

// Runs the program under a time limit: a hang ends with status 124 from timeout(1).
RunResult RunLimited(const Node& node, const std::vector<std::string>& args) {
  // timeout stands outside faketime, so it measures real time while the program sees the fixed
  // clock. It sends TERM after 60 seconds and KILL five seconds later if that did not help.
  std::vector<std::string> argv = {FindOnPath("timeout"), "-k", "5",       kTimeLimitSeconds,
                                   FaketimePath(),        "-f", kFakeTime, TarkelPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunIn(node.path(), argv, RunEnvironment(node.path(), {}));
}

// The last lines of a log, to show where a run ended.
std::string Tail(const std::string& log, size_t lines = 15) {
  // Steps back one line end at a time, one more than `lines`, because the last line has a line end
  // of its own. For "a\nb\n" and one line, `at` goes 4, 3, 1, and the result is "b\n". Running out
  // of line ends gives the whole log.
  size_t at = log.size();
  for (size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n)
    at = log.rfind('\n', at - 1);
  return at == std::string::npos ? log : log.substr(at + 1);
}

// The ASSERTs return from this function and so end the rest of the table; they are kept for a hang
// or a crash, after which the other results mean little. The EXPECTs record a failure and let the
// next case run.
void RunCases(const std::vector<Case>& cases) {
  std::string known;
  for (const Case& c : cases) {
    if (c.known_fault != nullptr && EnvOr("TARKEL_KNOWN_FAULTS", "").empty()) {
      known += std::string("\n  ") + c.name + ": " + c.known_fault;
      continue;
    }
    SCOPED_TRACE(std::string("case: ") + c.name);
    // A new node per case, so no files or message numbers carry over and the order of the table
    // does not matter.
    Node node;
    c.setup(node);
    const RunResult run = RunLimited(node, c.args);
    // timeout(1) ends with 124 when the time is up, with 128 + n when the program died of
    // signal n.
    ASSERT_NE(124, run.status) << "still running after " << kTimeLimitSeconds << " seconds";
    // Also catches 125 to 127, with which timeout(1) reports that it failed itself or could not
    // start the command, and 137, which it gives after it had to use KILL.
    ASSERT_LT(run.status, 124) << "crashed:\n" << Escaped(Tail(run.out)) << run.err;
    EXPECT_FALSE(run.signaled) << run.err;
    // A sanitized build reports memory and undefined-behaviour faults here.
    EXPECT_EQ(std::string::npos, run.err.find("Sanitizer")) << run.err;
    // The undefined-behaviour sanitizer writes "runtime error" and by default lets the program go
    // on, so the exit status alone would not show it.
    EXPECT_EQ(std::string::npos, run.err.find("runtime error")) << run.err;
    EXPECT_NE(c.statuses.end(), std::find(c.statuses.begin(), c.statuses.end(), run.status))
        << "status " << run.status << "\n"
        << Escaped(Tail(run.out));
    for (const std::string& line : c.lines) {
      EXPECT_NE(std::string::npos, run.out.find(line)) << "no line '" << Escaped(line) << "' in:\n"
                                                       << Escaped(Tail(run.out, 40));
    }
    EXPECT_EQ("", c.check(node, run)) << Escaped(Tail(run.out));
  }
  // Skipping marks the test as not fully run, so known faults stay visible in the summary. It is
  // done at the end, after the other cases had their turn, and not when one of them failed.
  if (!known.empty() && !::testing::Test::HasFailure()) {
    GTEST_SKIP() << "the other cases pass; known faults (set TARKEL_KNOWN_FAULTS=1 to run):"
                 << known;
  }
}

// A macro and not a function, because FAIL and GTEST_SKIP work by returning from the function they
// stand in; from a helper they would leave the test running. The do/while wrapper makes it one
// statement that takes a semicolon.
#define TARKEL_HOSTILE_REQUIRE_TOOLS()                     \
  do {                                                     \
    TARKEL_E2E_REQUIRE_FAKETIME();                         \
    for (const char* tool : {"timeout", "python3"}) {      \
      if (FindOnPath(tool).empty()) {                      \
        if (InCi()) FAIL() << tool << " is not installed"; \
        GTEST_SKIP() << tool << " is not installed";       \
      }                                                    \
    }                                                      \
  } while (0)

// Each table has a test of its own, so a hang or crash that stops one table leaves the other three
// to run.
TEST(HostileInputTest, Packets) {
  TARKEL_HOSTILE_REQUIRE_TOOLS();
  RunCases(PacketCases());
}

TEST(HostileInputTest, InboundNames) {
  TARKEL_HOSTILE_REQUIRE_TOOLS();
  RunCases(NameCases());
}

TEST(HostileInputTest, AreasAndMailerFiles) {
  TARKEL_HOSTILE_REQUIRE_TOOLS();
  RunCases(ConfigurationCases());
}

// Python is needed here as well, since the case with the highest message numbers takes two packets
// from Packets.
TEST(HostileInputTest, MessageFiles) {
  TARKEL_HOSTILE_REQUIRE_TOOLS();
  RunCases(MessageFileCases());
}

}  // namespace
}  // namespace tarkel::e2e

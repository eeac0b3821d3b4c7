// EXPORT against real peers: Debian's crashmail tosses the packets that EXPORT -O writes,
// Debian's arc opens the bundles that EXPORT -A makes with pkarc, and a message travels from
// one Tarkel node through a second one (IMPORT, then EXPORT) to a third.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_support.h"

namespace tarkel::e2e {
namespace {

using namespace std::string_literals;

// Skips the current test when `program` is missing, or fails it under CI; gives its path.
#define TARKEL_E2E_REQUIRE_TOOL(path_var, program, package)                         \
  const std::string path_var = ::tarkel::e2e::FindOnPath(program);                  \
  do {                                                                               \
    if (path_var.empty()) {                                                          \
      if (::tarkel::e2e::InCi()) FAIL() << program " is not installed";              \
      GTEST_SKIP() << program " is not installed (Debian package " package ")";      \
    }                                                                                \
  } while (0)

// Writes the low byte first, so 0x0100 becomes the bytes 00 01. The masks keep just the low 16
// bits of a larger or negative value.
void PutLe16(std::string& out, int value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

// Reads a signed word, low byte first: the bytes FF FF give -1, not 65535. Nothing is checked
// here, so callers must make sure that `at` + 1 is still inside `in`.
int GetLe16(std::string_view in, size_t at) {
  return static_cast<int16_t>(static_cast<uint8_t>(in[at]) |
                              static_cast<uint8_t>(in[at + 1]) << 8);
}

// Cuts `text` to `size` - 1 characters and fills up with NULs, so the field ends in at least one
// NUL. Field("Ann", 36) gives three letters and 33 NULs.
std::string Field(std::string_view text, size_t size) {
  std::string out(text.substr(0, size - 1));
  out.resize(size, '\0');
  return out;
}

// A stored message: the 190-byte header, laid out by hand, then `text`.
struct StoredMessage {
  // The default date has 18 characters, so it fits its 20-byte field uncut. Tests set members with
  // designated initializers, which must follow the order of declaration: a new member has to go
  // where existing uses stay in order.
  std::string from, to, subject, date = "14 Dec 26 08:00:00";
  int orig_net = 250, orig_node = 1, dest_net = 0, dest_node = 0;
  int attributes = 0x0100;  // local
  std::string text;

  std::string Bytes() const {
    // The four text fields take 36 + 36 + 72 + 20 = 164 bytes. The 13 words that follow add 26,
    // which makes the 190 bytes that StoredText skips.
    std::string out = Field(from, 36) + Field(to, 36) + Field(subject, 72) + Field(date, 20);
    // The words start at offset 164, so the destination node lies at 166, the origin node at 168,
    // the two nets at 172 and 174, and the attributes at 186. The position in this list is the
    // layout: adding or dropping an entry shifts the ones behind it.
    for (const int word : {0, dest_node, orig_node, 0, orig_net, dest_net, 0, 0, 0, 0, 0,
                           attributes, 0}) {
      PutLe16(out, word);
    }
    // The text is added without a closing NUL; it simply runs to the end of the file.
    return out + text;
  }
};

// The text of a stored message file: everything after the header up to a NUL.
std::string StoredText(const std::string& file) {
  // A file that holds no more than a header has no text. The test also keeps substr(190) from
  // throwing on a shorter or empty file, such as the "" that callers pass for a file they could
  // not read.
  if (file.size() <= 190) return "";
  const std::string text = file.substr(190);
  // Without a NUL, find gives npos and the whole rest counts as text.
  return text.substr(0, text.find('\0'));
}

// One message as it lies in a packet. Net and node numbers are signed, as GetLe16 reads them; the
// attributes are kept as 0 to 65535.
struct PackedMessage {
  int orig_net = 0, orig_node = 0, dest_net = 0, dest_node = 0, attributes = 0;
  std::string date, to, from, subject, text;
};

// The packet header fields the tests look at, and the messages in packet order. `ends_with_marker`
// must be checked separately, because ParsePacket also returns a packet whose messages are
// followed by something else.
struct Packet {
  int orig_net = 0, orig_node = 0, dest_net = 0, dest_node = 0, year = 0, hour = 0,
      minute = 0;
  std::string password;
  std::vector<PackedMessage> messages;
  bool ends_with_marker = false;
};

// Reads a type-2 packet; nullopt when it is not one.
std::optional<Packet> ParsePacket(std::string_view bytes) {
  // The fixed header has 58 bytes, and the word at 18 holds the packet type. Checking the size
  // first keeps the header reads below inside the buffer.
  if (bytes.size() < 58 || GetLe16(bytes, 18) != 2) return std::nullopt;
  Packet p;
  p.orig_node = GetLe16(bytes, 0);
  p.dest_node = GetLe16(bytes, 2);
  p.year = GetLe16(bytes, 4);
  p.hour = GetLe16(bytes, 10);
  p.minute = GetLe16(bytes, 12);
  p.orig_net = GetLe16(bytes, 20);
  p.dest_net = GetLe16(bytes, 22);
  // The password field has 8 bytes, padded with NULs. A password that fills it has no NUL, and
  // then all 8 characters stay; "OTHER" is cut at its first NUL, after 5.
  p.password = std::string(bytes.substr(26, 8));
  p.password.resize(p.password.find('\0') == std::string::npos ? 8 : p.password.find('\0'));
  size_t at = 58;
  while (at + 2 <= bytes.size()) {
    // A message begins with the word 2, and whatever else stands here ends the list. It counts as
    // the end marker just when it is 0 and forms the last two bytes, so trailing bytes leave the
    // flag false although the packet is returned.
    if (GetLe16(bytes, at) != 2) {
      p.ends_with_marker = GetLe16(bytes, at) == 0 && at + 2 == bytes.size();
      return p;
    }
    // The fixed part of a message has 14 bytes, its leading type word included. GetLe16 checks no
    // bounds, so a packet cut off inside this part has to be refused before the reads.
    if (at + 14 > bytes.size()) return std::nullopt;
    PackedMessage m;
    m.orig_node = GetLe16(bytes, at + 2);
    m.dest_node = GetLe16(bytes, at + 4);
    m.orig_net = GetLe16(bytes, at + 6);
    m.dest_net = GetLe16(bytes, at + 8);
    // The mask undoes the sign of GetLe16: with the top bit set, 0x8000 stays 32768 and does not
    // become -32768.
    m.attributes = GetLe16(bytes, at + 10) & 0xFFFF;
    at += 14;
    // Five NUL-terminated strings follow in exactly this order, with the addressee before the
    // sender. One without its NUL means that the packet is cut off, so the whole packet is
    // refused.
    for (std::string* s : {&m.date, &m.to, &m.from, &m.subject, &m.text}) {
      const size_t nul = bytes.find('\0', at);
      if (nul == std::string_view::npos) return std::nullopt;
      *s = std::string(bytes.substr(at, nul - at));
      // Steps over the NUL to the next string or, after the text, to the next type word.
      at = nul + 1;
    }
    p.messages.push_back(m);
  }
  return std::nullopt;  // no end marker
}

// Mailer configuration of a node 1:250/<node> with its netmail and inbound directories.
void WriteNodeConfig(const std::string& dir, int node) {
  // The net and zone are fixed, so the nodes of a test differ just in `node`. The paths in the
  // file are relative and rely on the program running in `dir`.
  WriteFile(dir + "/CONFIG.DOG",
            "NET 250\r\nNODE 1:250/" + std::to_string(node) + "\r\nMAIL NETMAIL\r\nFILES INBOUND\r\n");
  fs::create_directories(dir + "/NETMAIL");
  fs::create_directories(dir + "/INBOUND");
  fs::create_directories(dir + "/OUT");
}

// The clock is set for each run because packets carry the time in their headers, and in bundles
// also in their names. Two runs with the same `time` can therefore be compared byte for byte.
RunResult Tarkel(const std::string& dir, std::vector<std::string> args,
                 const std::string& time = kFakeTime) {
  RunOptions options;
  options.args = std::move(args);
  options.fake_time_text = time;
  return RunTarkel(dir, options);
}

// A directory with a short absolute path (crashmail cuts longer paths), removed at the end.
class ShortDir {
 public:
  ShortDir() {
    // mkdtemp writes the chosen name over the six X, so the pattern must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/tkcm-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      // A constructor cannot use the ASSERT macros, which return from the function. The failure is
      // noted and the path stays empty, so tests must check path() before they build on it.
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
      return;
    }
    path_ = pattern;
  }
  ~ShortDir() {
    std::error_code ec;
    // An empty path means that nothing was created, so nothing may be removed. Setting
    // TARKEL_KEEP_TEMP to a non-empty value keeps the directory for a look at it. The error code
    // overload keeps a failed removal from throwing out of the destructor.
    if (!path_.empty() && EnvOr("TARKEL_KEEP_TEMP", "").empty()) fs::remove_all(path_, ec);
  }
  // A copy would remove the directory at its own end, while the first object still uses it.
  ShortDir(const ShortDir&) = delete;
  ShortDir& operator=(const ShortDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The texts of all stored messages crashmail wrote into `dir`.
std::vector<std::string> CrashmailTexts(const std::string& dir) {
  std::vector<std::string> texts;
  for (const std::string& name : ListFiles(dir)) {
    // The comparison minds letter case: it takes the lower-case names crashmail gives its
    // messages, not the .MSG names that Tarkel writes. The length test excludes a file called just
    // ".msg".
    if (name.size() > 4 && name.substr(name.size() - 4) == ".msg") {
      texts.push_back(StoredText(ReadFile(dir + "/" + name).value_or("")));
    }
  }
  return texts;
}

// The result points into `texts`, so the vector must outlive it and stay unchanged. When several
// texts match, the first one is given.
const std::string* FindText(const std::vector<std::string>& texts, std::string_view needle) {
  for (const std::string& t : texts) {
    if (t.find(needle) != std::string::npos) return &t;
  }
  return nullptr;
}

// Node 250/1 exports a message of its own and one that is passing through, and crashmail plays the
// receiving node 250/10. The two stored texts then show what EXPORT adds to local mail and what it
// must leave alone in forwarded mail.
TEST(ExportPeerTest, CrashmailTossesDirectPackets) {
  TARKEL_E2E_REQUIRE_TOOL(crashmail, "crashmail", "crashmail");
  TempDir a;
  WriteNodeConfig(a.path(), 1);
  WriteFile(a.Join("AREAS.BBS"),
            "Node A Board\r\n-PASSWORD=250/10 secret\r\nECHO ECHO 250/10 250/20\r\n");
  WriteFile(a.Join("ECHO/2.MSG"),
            StoredMessage{.from = "Ann", .to = "All", .subject = "Local",
                          .text = "Hello from node A.\rSecond line.\r"}
                .Bytes());
  // This one is not local (attributes 0) and brings its own origin, SEEN-BY and PATH lines, so
  // EXPORT has to extend these lists instead of starting new ones.
  WriteFile(a.Join("ECHO/3.MSG"),
            StoredMessage{.from = "Carl", .to = "All", .subject = "Passing by",
                          .orig_net = 300, .orig_node = 7, .attributes = 0,
                          .text = "Forwarded text.\r * Origin: Far Away (1:300/7)\r"
                                  "SEEN-BY: 300/7\r\x01PATH: 300/7\r"}
                .Bytes());
  const RunResult exported = Tarkel(a.path(), {"EXPORT", "AREAS.BBS", "-O", "OUT"});
  ASSERT_EQ(0, exported.status) << exported.out << exported.err;
  // The name is the destination's net and node in hexadecimal, four digits each: 250 is 00fa and
  // 10 is 000a.
  const std::optional<std::string> packet = ReadFile(a.Join("OUT/00fa000a.OUT"));
  ASSERT_TRUE(packet.has_value()) << exported.out;

  // Crashmail as node 1:250/10, expecting the password SECRET from 1:250/1.
  ShortDir cm;
  ASSERT_FALSE(cm.path().empty());
  const std::string root = cm.path();
  for (const char* sub : {"in", "out", "tmp", "pkt", "net", "bad", "echo"}) {
    fs::create_directories(root + "/" + sub);
  }
  WriteFile(root + "/in/00fa000a.pkt", *packet);
  // The packet password in the NODE line must agree with AREAS.BBS. IMPORTSEENBY makes crashmail
  // keep the SEEN-BY lines in the stored texts, which the checks below search for.
  WriteFile(root + "/crashmail.prefs",
            "SYSOP \"Test\"\n"
            "LOGFILE \"" + root + "/log\"\n"
            "LOGLEVEL 6\n"
            "DUPEFILE \"" + root + "/dupes\" 200\n"
            "STATSFILE \"" + root + "/stats\"\n"
            "DEFAULTZONE 1\n"
            "INBOUND \"" + root + "/in\"\n"
            "OUTBOUND \"" + root + "/out\"\n"
            "TEMPDIR \"" + root + "/tmp\"\n"
            "CREATEPKTDIR \"" + root + "/tmp\"\n"
            "PACKETDIR \"" + root + "/pkt\"\n"
            "IMPORTSEENBY\n"
            "AKA 1:250/10\n"
            "NODE 1:250/1 \"\" \"SECRET\"\n"
            "NETMAIL \"NETMAIL\" 1:250/10 MSG \"" + root + "/net\"\n"
            "AREA \"BAD\" 1:250/10 MSG \"" + root + "/bad\"\n"
            "AREA \"ECHO\" 1:250/10 MSG \"" + root + "/echo\"\n"
            "EXPORT 1:250/1\n");
  const RunResult tossed =
      RunIn(root, {crashmail, "SETTINGS", root + "/crashmail.prefs", "TOSS"},
            RunEnvironment(root, {}));
  ASSERT_EQ(0, tossed.status) << tossed.out << tossed.err;
  EXPECT_TRUE(ListFiles(root + "/in").empty()) << "packet not tossed (bad password?)\n"
                                               << tossed.out;
  // Mail that crashmail cannot place would end up in this area, so it must stay empty for the toss
  // to count.
  EXPECT_TRUE(ListFiles(root + "/bad").empty()) << tossed.out;

  const std::vector<std::string> texts = CrashmailTexts(root + "/echo");
  ASSERT_EQ(2u, texts.size()) << tossed.out;
  const std::string* local = FindText(texts, "Hello from node A.\rSecond line.");
  ASSERT_NE(nullptr, local);
  EXPECT_NE(std::string::npos, local->find("--- Tarkel[OS/2] V4.00")) << Escaped(*local);
  EXPECT_NE(std::string::npos, local->find(" * Origin: Node A Board (1:250/1)"))
      << Escaped(*local);
  // The sender and both links are listed, and the net is written once for the nodes that share it:
  // 250/1, 250/10 and 250/20 become "250/1 10 20".
  EXPECT_NE(std::string::npos, local->find("SEEN-BY: 250/1 10 20")) << Escaped(*local);
  // Crashmail adds itself to the PATH that Tarkel started.
  EXPECT_NE(std::string::npos, local->find("\x01PATH: 250/1 10")) << Escaped(*local);

  const std::string* forwarded = FindText(texts, "Forwarded text.");
  ASSERT_NE(nullptr, forwarded);
  EXPECT_NE(std::string::npos, forwarded->find(" * Origin: Far Away (1:300/7)"))
      << Escaped(*forwarded);
  // A message that already has an origin line must not get Tarkel's tear line.
  EXPECT_EQ(std::string::npos, forwarded->find("--- Tarkel")) << Escaped(*forwarded);
  EXPECT_NE(std::string::npos, forwarded->find("SEEN-BY: 250/1 10 20 300/7"))
      << Escaped(*forwarded);
  // The PATH keeps the order of travel: 300/7 comes first here, while the sorted SEEN-BY list
  // above has it last.
  EXPECT_NE(std::string::npos, forwarded->find("\x01PATH: 300/7 250/1 10"))
      << Escaped(*forwarded);
}

// One area linked to 250/10 and 251/5, with one local message.
void WriteArcNode(const std::string& dir) {
  // The two links lie in different nets, so the export makes two packets or two bundles, and the
  // bundle names cover a difference in the net as well as in the node.
  WriteNodeConfig(dir, 1);
  WriteFile(dir + "/AREAS.BBS", "Arc Board\r\nECHO ECHO 250/10 251/5\r\n");
  WriteFile(dir + "/ECHO/2.MSG",
            StoredMessage{.from = "Ann", .to = "All", .subject = "Bundled",
                          .text = "Into the archive.\r"}
                .Bytes());
}

// `arc l` of the archive, and the bytes `arc x` extracts for `member`.
struct ArcLook {
  // The listing is kept with its status and output for the failure messages. `member` stays empty
  // when the extraction fails.
  RunResult list;
  std::optional<std::string> member;
};

ArcLook LookIntoArc(const std::string& arc, const std::string& archive,
                    const std::string& member, const std::string& scratch) {
  ArcLook look;
  look.list = RunIn(fs::path(archive).parent_path().string(), {arc, "l", archive},
                    RunEnvironment(scratch, {}));
  // The test uses one scratch directory for several looks. Without clearing it, a member left by
  // an earlier look could pass for one extracted now.
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  const RunResult extracted = RunIn(scratch, {arc, "x", archive, member},
                                    RunEnvironment(scratch, {}));
  if (extracted.status == 0) look.member = ReadFile(scratch + "/" + member);
  return look;
}

TEST(ExportPeerTest, ArcOpensBundlesMadeByPkarc) {
  TARKEL_E2E_REQUIRE_FAKETIME();
  TARKEL_E2E_REQUIRE_TOOL(arc, "arc", "arc");
  // The same node exported twice: once with packets left as they are (-O), once bundled
  // (-A): the bundle must hold exactly the packet bytes of the first.
  TempDir direct, bundled;
  WriteArcNode(direct.path());
  WriteArcNode(bundled.path());
  // Both exports run at the same clock time, because a packet header holds the time and the bytes
  // are compared below.
  const RunResult d = Tarkel(direct.path(), {"EXPORT", "AREAS.BBS", "-O", "OUT"});
  ASSERT_EQ(0, d.status) << d.out << d.err;
  const RunResult b = Tarkel(bundled.path(), {"EXPORT", "AREAS.BBS", "-P", "OUT", "-A"});
  ASSERT_EQ(0, b.status) << b.out << b.err;

  struct Bundle {
    const char* archive;
    const char* packet;
  };
  // Archive names hold our net and node minus the destination's, as 16-bit hexadecimal. From 250/1
  // to 250/10 that is 0 and -9, so 0000fff7; to 251/5 it is -1 and -4, so fffffffc. The packet
  // inside is named after day and time: the 14th, 09:07:00, gives 14090700.PKT.
  for (const Bundle& one : {Bundle{"0000fff7.MO1", "OUT/00fa000a.OUT"},
                            Bundle{"fffffffc.MO1", "OUT/00fb0005.OUT"}}) {
    SCOPED_TRACE(one.archive);
    const std::optional<std::string> want = ReadFile(direct.Join(one.packet));
    ASSERT_TRUE(want.has_value());
    ArcLook look = LookIntoArc(arc, bundled.Join(one.archive), "14090700.PKT",
                               bundled.Join("x"));
    EXPECT_EQ(0, look.list.status) << look.list.out << look.list.err;
    EXPECT_NE(std::string::npos, look.list.out.find("14090700.PKT")) << look.list.out;
    ASSERT_TRUE(look.member.has_value()) << "arc x found no 14090700.PKT";
    EXPECT_TRUE(SameBytes(*want, *look.member));
  }

  // Later the same day a second message goes into the archive still waiting to be sent
  // (its attach message is still there): arc lists both packets.
  ASSERT_TRUE(fs::exists(bundled.Join("NETMAIL/1.MSG")));
  WriteFile(bundled.Join("ECHO/3.MSG"),
            StoredMessage{.from = "Bob", .to = "All", .subject = "More",
                          .text = "A second bundle member.\r"}
                .Bytes());
  // The clock moves on within the same day: the archive name stays the same, while the new packet
  // becomes 14103000.PKT and cannot clash with the first.
  const RunResult again =
      Tarkel(bundled.path(), {"EXPORT", "AREAS.BBS", "-P", "OUT", "-A"}, "2026-12-14 10:30:00");
  ASSERT_EQ(0, again.status) << again.out << again.err;
  EXPECT_NE(std::string::npos,
            again.out.find("Adding to archive '0000fff7.MO1' for node 250/10 (MAIL:0001.MSG)\n"))
      << again.out;
  ArcLook look = LookIntoArc(arc, bundled.Join("0000fff7.MO1"), "14103000.PKT",
                             bundled.Join("x"));
  // The earlier packet must still be listed, which shows that the archive was added to and not
  // made anew.
  EXPECT_NE(std::string::npos, look.list.out.find("14090700.PKT")) << look.list.out;
  EXPECT_NE(std::string::npos, look.list.out.find("14103000.PKT")) << look.list.out;
  ASSERT_TRUE(look.member.has_value());
  const std::optional<Packet> second = ParsePacket(*look.member);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(2026, second->year);
  EXPECT_EQ(10, second->hour);
  EXPECT_EQ(30, second->minute);
  // One message means that the first export's message was not sent a second time.
  ASSERT_EQ(1u, second->messages.size());
  EXPECT_EQ(0u, second->messages[0].text.find("AREA:ECHO\rA second bundle member.\r\n"))
      << Escaped(second->messages[0].text);
}

// The message passes through IMPORT and EXPORT at B, so this checks that what one Tarkel node
// writes is understood by another, and that the SEEN-BY list keeps it from going back.
TEST(ExportPeerTest, MessageTravelsThroughASecondNode) {
  TARKEL_E2E_REQUIRE_FAKETIME();
  // A (250/1) -> B (250/10) -> C (250/20).
  TempDir a, b;
  WriteNodeConfig(a.path(), 1);
  WriteFile(a.Join("AREAS.BBS"), "Node A\r\n-PASSWORD=250/10 secret\r\nECHO ECHO 250/10\r\n");
  WriteFile(a.Join("ECHO/2.MSG"),
            StoredMessage{.from = "Ann", .to = "All", .subject = "Travels",
                          .text = "Round trip text.\r"}
                .Bytes());
  const RunResult a_out = Tarkel(a.path(), {"EXPORT", "AREAS.BBS", "-O", "OUT"});
  ASSERT_EQ(0, a_out.status) << a_out.out << a_out.err;
  const std::optional<std::string> to_b = ReadFile(a.Join("OUT/00fa000a.OUT"));
  ASSERT_TRUE(to_b.has_value()) << a_out.out;

  WriteNodeConfig(b.path(), 10);
  WriteFile(b.Join("AREAS.BBS"),
            "Node B\r\n-PASSWORD=250/1 SECRET\r\n-PASSWORD=250/20 other\r\n"
            "ECHO ECHO 250/1 250/20\r\n");
  // B starts without messages, so its area directory has to be made by hand.
  fs::create_directories(b.Join("ECHO"));
  // B has exported before, so its area holds its high-water mark.
  const RunResult b_first = Tarkel(b.path(), {"EXPORT", "AREAS.BBS", "-O", "OUT"});
  ASSERT_EQ(0, b_first.status) << b_first.out << b_first.err;
  // The mark is kept in 1.MSG, so the imported message gets the number 2.
  ASSERT_TRUE(fs::exists(b.Join("ECHO/1.MSG"))) << b_first.out;

  // The mailer hands A's packet to B.
  WriteFile(b.Join("INBOUND/00fa000a.PKT"), *to_b);
  const RunResult b_in = Tarkel(b.path(), {"IMPORT", "AREAS.BBS"});
  // IMPORT is expected to end with status 1 here, where it tossed mail; the EXPORT runs of this
  // test end with 0.
  ASSERT_EQ(1, b_in.status) << b_in.out << b_in.err;
  ASSERT_TRUE(fs::exists(b.Join("ECHO/2.MSG"))) << b_in.out;

  const RunResult b_out = Tarkel(b.path(), {"EXPORT", "AREAS.BBS", "-O", "OUT"});
  ASSERT_EQ(0, b_out.status) << b_out.out << b_out.err;
  EXPECT_NE(std::string::npos,
            b_out.out.find("\nExporting 1 messages created 1 outbound messages and took"))
      << b_out.out;
  // A is in the SEEN-BY list already: nothing goes back to it.
  EXPECT_TRUE(NoneExist(b.path(), {"OUT/00fa0001.OUT"}));
  // Node 20 is 14 in hexadecimal, hence 00fa0014 for C.
  const std::optional<std::string> to_c = ReadFile(b.Join("OUT/00fa0014.OUT"));
  ASSERT_TRUE(to_c.has_value()) << b_out.out;
  const std::optional<Packet> packet = ParsePacket(*to_c);
  ASSERT_TRUE(packet.has_value()) << Escaped(*to_c);
  EXPECT_EQ(250, packet->orig_net);
  EXPECT_EQ(10, packet->orig_node);
  EXPECT_EQ(20, packet->dest_node);
  EXPECT_EQ(2026, packet->year);
  // B's AREAS.BBS has the password as "other"; the packet must carry it in capitals.
  EXPECT_EQ("OTHER", packet->password);
  EXPECT_TRUE(packet->ends_with_marker);
  ASSERT_EQ(1u, packet->messages.size());
  const PackedMessage& m = packet->messages[0];
  // The message header names B as the origin node although Ann wrote at A. A remains visible in
  // the origin line and the PATH.
  EXPECT_EQ(10, m.orig_node);
  EXPECT_EQ(20, m.dest_node);
  EXPECT_EQ("Ann", m.from);
  EXPECT_EQ("Travels", m.subject);
  // Compared with the stored text checked next, the copy for C has the AREA line in front and B's
  // own node 10 at the end of the PATH.
  EXPECT_TRUE(SameBytes(
      "AREA:ECHO\r"
      "Round trip text.\r\n\r\n--- Tarkel[OS/2] V4.00\r\n * Origin: Node A (1:250/1)\r"
      "\nSEEN-BY: 250/1 10 20 \r\n\x01PATH: 250/1 10 \r\n\r\n"s,
      m.text));
  // B keeps the merged SEEN-BY list and the PATH as it arrived.
  const std::string stored = StoredText(ReadFile(b.Join("ECHO/2.MSG")).value_or(""));
  EXPECT_TRUE(SameBytes(
      "Round trip text.\r\n\r\n--- Tarkel[OS/2] V4.00\r\n * Origin: Node A (1:250/1)\r"
      "\nSEEN-BY: 250/1 10 20 \r\n\x01PATH: 250/1 \r\n\r\n"s,
      stored));

  // A second export at B finds nothing new and sends nothing.
  const RunResult b_again = Tarkel(b.path(), {"EXPORT", "AREAS.BBS", "-O", "OUT"});
  ASSERT_EQ(0, b_again.status) << b_again.out << b_again.err;
  EXPECT_NE(std::string::npos,
            b_again.out.find("No messages to process in message area 'ECHO'\n"))
      << b_again.out;
  EXPECT_NE(std::string::npos,
            b_again.out.find("\nExporting 0 messages created 0 outbound messages and took"))
      << b_again.out;
  // The packet still waiting for C must stay exactly as it was, neither written again nor added
  // to.
  EXPECT_TRUE(SameBytes(*to_c, ReadFile(b.Join("OUT/00fa0014.OUT")).value_or("")));
  EXPECT_EQ((std::vector<std::string>{"00fa0014.OUT"}), ListFiles(b.Join("OUT")));
}

// Two areas, both linked to the nodes 250/10 to 250/39, two local messages in each.
void WriteCrowdedNode(const std::string& dir) {
  WriteNodeConfig(dir, 1);
  std::string nodes;
  for (int node = 10; node < 40; ++node) nodes += " 250/" + std::to_string(node);
  // Both areas have the same 30 links, nodes 10 to 39, so the second area needs the same packets
  // again after the first has used them all.
  WriteFile(dir + "/AREAS.BBS", "Crowded\r\nECHO ECHO" + nodes + "\r\nECHO2 ECHO2" + nodes + "\r\n");
  for (const char* area : {"ECHO", "ECHO2"}) {
    for (const int number : {2, 3}) {
      WriteFile(dir + "/" + area + "/" + std::to_string(number) + ".MSG",
                StoredMessage{.from = "Ann", .to = "All", .subject = "Crowd",
                              .text = "Message " + std::to_string(number) + " in " + area + ".\r"}
                    .Bytes());
    }
  }
}

TEST(ExportPeerTest, FewFileHandlesGiveTheSamePackets) {
  TARKEL_E2E_REQUIRE_FAKETIME();
  // With 30 packets open at once and far fewer file handles, packets are finished and
  // reopened to make room; the outcome must be the same as with handles to spare.
  TempDir roomy, crowded;
  WriteCrowdedNode(roomy.path());
  WriteCrowdedNode(crowded.path());
  const std::vector<std::string> args = {"EXPORT", "AREAS.BBS", "-Q", "-O", "OUT"};
  const RunResult want = Tarkel(roomy.path(), args);
  ASSERT_EQ(0, want.status) << want.out << want.err;

  // The shell lowers its own limit and then replaces itself with faketime, so the limit passes on
  // to Tarkel. The "sh" after the script only fills $0; the arguments behind it become "$@". Of
  // the 20 handles, standard input, output and error already use three.
  std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -n 20 && exec \"$@\"", "sh",
                                   FaketimePath(), "-f", kFakeTime, TarkelPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult got = RunIn(crowded.path(), argv, RunEnvironment(crowded.path(), {}));
  EXPECT_EQ(0, got.status) << got.err;
  EXPECT_TRUE(SameBytes(want.out, got.out));
  EXPECT_EQ(30u, ListFiles(roomy.Join("OUT")).size());
  EXPECT_EQ(ListFiles(roomy.Join("OUT")), ListFiles(crowded.Join("OUT")));
  // A sample of the first, a middle and the last node (0a is 10, 17 is 23, 27 is 39), along with
  // the high-water marks and a stored message of both areas.
  for (const std::string& name :
       {"OUT/00fa000a.OUT"s, "OUT/00fa0017.OUT"s, "OUT/00fa0027.OUT"s, "ECHO/1.MSG"s,
        "ECHO/3.MSG"s, "ECHO2/1.MSG"s, "ECHO2/3.MSG"s}) {
    SCOPED_TRACE(name);
    const std::optional<std::string> w = ReadFile(roomy.Join(name));
    ASSERT_TRUE(w.has_value());
    EXPECT_TRUE(SameBytes(*w, ReadFile(crowded.Join(name)).value_or("(missing)")));
  }
}

// A long post (200 KB, as a FidoNews issue or a nodelist segment) tossed into node A goes on
// whole: to node B, a second Tarkel node that tosses it and sends it on as a netmail copy, and
// to crashmail, which tosses it too. Nothing of it is cut or left behind.
TEST(ExportPeerTest, LongPostTravelsWholeThroughTwoNodesAndCrashmail) {
  TARKEL_E2E_REQUIRE_FAKETIME();
  TARKEL_E2E_REQUIRE_TOOL(crashmail, "crashmail", "crashmail");
  std::string body, json_body;
  // A line has 57 characters and a carriage return. 3531 lines make 204798 bytes, just under the
  // limit of 204800, so the loop ends after 3532 lines with 204856. The line numbers make a lost
  // or repeated piece show up.
  for (int line = 1; body.size() < 200 * 1024; ++line) {
    char text[96];
    std::snprintf(text, sizeof text, "Line %05d of the long post, every line of which arrives.",
                  line);
    body += std::string(text) + "\r";
    // The same text for the JSON description, where a carriage return must be written as a
    // backslash and an r, since JSON strings may not hold raw control characters.
    json_body += std::string(text) + "\\r";
  }
  // A (250/1) takes the post from 250/5 and passes it to B (250/10) and crashmail (250/20).
  TempDir a, b;
  WriteNodeConfig(a.path(), 1);
  WriteFile(a.Join("AREAS.BBS"), "Node A\r\nECHO ECHO 250/5 250/10 250/20\r\n");
  fs::create_directories(a.Join("ECHO"));
  // This export on the empty area comes before the post arrives, so that the later one starts from
  // an existing high-water mark.
  ASSERT_EQ(0, Tarkel(a.path(), {"EXPORT", "AREAS.BBS", "-O", "OUT"}).status);
  MakePackets(a.path(),
              R"([{"path": "INBOUND/00fa0005.PKT", "desc": {"orig": "1:250/5", "dest": "1:250/1",
                  "messages": [{"area": "ECHO", "from": "Editor", "subject": "FidoNews",
                  "text": ")" + json_body +
                  R"( * Origin: Far (1:250/5)\rSEEN-BY: 250/5\r\u0001PATH: 250/5\r"}]}}])");
  const RunResult a_in = Tarkel(a.path(), {"IMPORT", "AREAS.BBS"});
  ASSERT_EQ(1, a_in.status) << a_in.out << a_in.err;
  const RunResult a_out = Tarkel(a.path(), {"EXPORT", "AREAS.BBS", "-O", "OUT"});
  ASSERT_EQ(0, a_out.status) << a_out.out << a_out.err;
  EXPECT_EQ(std::string::npos, a_out.out.find("too big")) << a_out.out;
  for (const char* name : {"OUT/00fa000a.OUT", "OUT/00fa0014.OUT"}) {
    SCOPED_TRACE(name);
    const std::optional<Packet> packet = ParsePacket(ReadFile(a.Join(name)).value_or(""));
    ASSERT_TRUE(packet.has_value());
    ASSERT_EQ(1u, packet->messages.size());
    // The origin line must follow the body directly, so a cut anywhere in the text or at its end
    // fails here.
    EXPECT_EQ(0u, packet->messages[0].text.find("AREA:ECHO\r" + body + " * Origin: Far"));
  }

  // B tosses it whole, and sends it on whole as a netmail copy for 250/30.
  WriteNodeConfig(b.path(), 10);
  WriteFile(b.Join("AREAS.BBS"), "Node B\r\nECHO ECHO 250/1 250/30\r\n");
  fs::create_directories(b.Join("ECHO"));
  ASSERT_EQ(0, Tarkel(b.path(), {"EXPORT", "AREAS.BBS"}).status);
  WriteFile(b.Join("INBOUND/00fa000a.PKT"), ReadFile(a.Join("OUT/00fa000a.OUT")).value_or(""));
  const RunResult b_in = Tarkel(b.path(), {"IMPORT", "AREAS.BBS"});
  ASSERT_EQ(1, b_in.status) << b_in.out << b_in.err;
  EXPECT_EQ(0u, StoredText(ReadFile(b.Join("ECHO/2.MSG")).value_or("")).find(body));
  // Without -O the export stores the copy for 250/30 as a message in NETMAIL instead of writing a
  // packet.
  const RunResult b_out = Tarkel(b.path(), {"EXPORT", "AREAS.BBS", "-Q"});
  ASSERT_EQ(0, b_out.status) << b_out.out << b_out.err;
  const std::string copy = StoredText(ReadFile(b.Join("NETMAIL/1.MSG")).value_or(""));
  EXPECT_EQ(0u, copy.find("AREA:ECHO\r" + body + " * Origin: Far (1:250/5)\r")) << b_out.out;
  // The list has grown at both stations: 5 came with the post, A added itself with 10 and 20, and
  // B added 30.
  EXPECT_NE(std::string::npos, copy.find("SEEN-BY: 250/1 5 10 20 30"))
      << Escaped(copy.substr(body.size()));

  // Crashmail as 1:250/20 tosses A's packet and stores the whole text.
  ShortDir cm;
  ASSERT_FALSE(cm.path().empty());
  const std::string root = cm.path();
  for (const char* sub : {"in", "out", "tmp", "pkt", "net", "bad", "echo"}) {
    fs::create_directories(root + "/" + sub);
  }
  WriteFile(root + "/in/00fa0014.pkt", ReadFile(a.Join("OUT/00fa0014.OUT")).value_or(""));
  // No packet password this time: A's AREAS.BBS sets none, and the NODE line has an empty one to
  // match.
  WriteFile(root + "/crashmail.prefs",
            "SYSOP \"Test\"\nLOGFILE \"" + root + "/log\"\nLOGLEVEL 6\n"
            "DUPEFILE \"" + root + "/dupes\" 200\nSTATSFILE \"" + root + "/stats\"\n"
            "DEFAULTZONE 1\nINBOUND \"" + root + "/in\"\nOUTBOUND \"" + root + "/out\"\n"
            "TEMPDIR \"" + root + "/tmp\"\nCREATEPKTDIR \"" + root + "/tmp\"\n"
            "PACKETDIR \"" + root + "/pkt\"\nIMPORTSEENBY\nAKA 1:250/20\n"
            "NODE 1:250/1 \"\" \"\"\n"
            "NETMAIL \"NETMAIL\" 1:250/20 MSG \"" + root + "/net\"\n"
            "AREA \"BAD\" 1:250/20 MSG \"" + root + "/bad\"\n"
            "AREA \"ECHO\" 1:250/20 MSG \"" + root + "/echo\"\nEXPORT 1:250/1\n");
  const RunResult tossed =
      RunIn(root, {crashmail, "SETTINGS", root + "/crashmail.prefs", "TOSS"},
            RunEnvironment(root, {}));
  ASSERT_EQ(0, tossed.status) << tossed.out << tossed.err;
  EXPECT_TRUE(ListFiles(root + "/bad").empty()) << tossed.out;
  const std::vector<std::string> texts = CrashmailTexts(root + "/echo");
  ASSERT_EQ(1u, texts.size()) << tossed.out;
  EXPECT_EQ(0u, texts[0].find(body)) << texts[0].size();
  // The search starts behind the body, so the origin line is found just where it belongs, after
  // the whole text.
  EXPECT_NE(std::string::npos, texts[0].find(" * Origin: Far (1:250/5)", body.size()));
}

}  // namespace
}  // namespace tarkel::e2e

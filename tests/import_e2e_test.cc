// IMPORT against input made by other FidoNet software: packets written by crashwrite, and
// ARCmail bundles packed by the real arc and zip programs and unpacked through pkxarc.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_support.h"

namespace tarkel::e2e {
namespace {

// Skips the test when one of `programs` is not on PATH, or fails it under CI.
#define TARKEL_E2E_REQUIRE_PROGRAMS(...)                                                   \
  do {                                                                                     \
    for (const std::string& program : std::vector<std::string>{__VA_ARGS__}) {             \
      if (::tarkel::e2e::FindOnPath(program).empty()) {                                    \
        if (::tarkel::e2e::InCi()) FAIL() << program << " is not installed";               \
        GTEST_SKIP() << program << " is not installed";                                    \
      }                                                                                    \
    }                                                                                      \
  } while (0)

constexpr size_t kStoredHeaderSize = 190;

// Our node is 1:100/5; its peers are 100/3 and 100/6.
void WriteNode(const TempDir& node, const std::string& areas) {
  WriteFile(node.Join("CONFIG.DOG"),
            "NET 100\r\nNODE 1:100/5\r\nMAIL NETMAIL\r\nFILES INBOUND\r\n");
  WriteFile(node.Join("AREAS.BBS"), areas);
  for (const char* dir : {"NETMAIL", "INBOUND", "ECHOA", "ECHOB"}) {
    fs::create_directories(node.Join(dir));
  }
}

// A NUL-terminated text field of a stored message file.
std::string HeaderText(const std::string& message, size_t offset) {
  if (message.size() < kStoredHeaderSize) return "(short message)";
  return std::string(message.c_str() + offset);
}

std::string Body(const std::string& message) {
  return message.size() < kStoredHeaderSize ? "" : message.substr(kStoredHeaderSize);
}

RunOptions WithArgs(std::vector<std::string> args) {
  RunOptions options;
  options.args = std::move(args);
  return options;
}

RunResult RunProgram(const std::string& cwd, std::vector<std::string> argv) {
  argv[0] = FindOnPath(argv[0]);
  return RunIn(cwd, argv, RunEnvironment(cwd, {}));
}

// One crashwrite run writes one message into a new packet of an empty directory; the
// packet is moved into the inbound directory as `inbound_name`. (crashwrite names packets
// from the clock, so each run gets its own directory rather than a wait for the next second.)
void CrashWrite(const TempDir& node, const std::string& inbound_name,
                const std::vector<std::string>& message_words, const std::string& text,
                const std::string& password) {
  static int serial = 0;
  const std::string dir = node.Join("cw" + std::to_string(++serial));
  // crashwrite cuts paths of 80 characters and more without a word.
  ASSERT_LT(dir.size() + 12, 80u) << "temporary directory too deep for crashwrite: " << dir;
  WriteFile(dir + "/text.txt", text);
  std::vector<std::string> argv = {"crashwrite", "DIR", dir, "FROMADDR", "1:100/3", "TOADDR",
                                   "1:100/5", "TEXT", dir + "/text.txt", "PKTFROMADDR",
                                   "1:100/3", "PKTTOADDR", "1:100/5", "PASSWORD", password};
  argv.insert(argv.end(), message_words.begin(), message_words.end());
  const RunResult run = RunProgram(dir, argv);
  ASSERT_EQ(0, run.status) << run.out << run.err;
  fs::remove(dir + "/text.txt");
  const std::vector<std::string> written = ListFiles(dir);
  ASSERT_EQ(1u, written.size());
  fs::rename(dir + "/" + written[0], node.Join("INBOUND/" + inbound_name));
  fs::remove(dir);
}

TEST(ImportInteropTest, TossesPacketsWrittenByCrashwrite) {
  TARKEL_E2E_REQUIRE_PROGRAMS("crashwrite");
  TempDir node;
  WriteNode(node,
            "Crash Test Board ! Test Sysop\r\n"
            "-PASSWORD=100/3 pw\r\n"
            "ECHOA ECHOA 100/3\r\n"
            "ECHOB ECHOB 100/3\r\n");
  // Lower-case names, as crashwrite writes them; the password in lower case too.
  const struct {
    const char* name;
    std::vector<std::string> words;
    const char* text;
    const char* password;
  } packets[] = {
      {"00000001.pkt",
       {"FROMNAME", "Ann Author", "TONAME", "All", "SUBJECT", "Telescope", "AREA", "ECHOA"},
       "The telescope is up.\nClear skies tonight.\n", "pw"},
      {"00000002.pkt",
       {"FROMNAME", "Ann Author", "TONAME", "All", "SUBJECT", "Parts", "AREA", "ECHOB"},
       "The parts arrived.\n", "pw"},
      {"00000003.pkt",
       {"FROMNAME", "Ann Author", "TONAME", "Test Sysop", "SUBJECT", "Node entry"},
       "Please update my node entry.\n", "pw"},
      {"00000004.pkt",
       {"FROMNAME", "Mallory", "TONAME", "All", "SUBJECT", "Let me in", "AREA", "ECHOA"},
       "Wrong password.\n", "nope"},
  };
  for (const auto& p : packets) {
    ASSERT_NO_FATAL_FAILURE(CrashWrite(node, p.name, p.words, p.text, p.password));
  }

  const RunResult run = RunTarkel(node.path(), WithArgs({"IMPORT", "AREAS.BBS"}));
  ASSERT_FALSE(run.signaled) << run.err;
  EXPECT_EQ(1, run.status) << run.out;
  EXPECT_NE(std::string::npos,
            run.out.find("Packet 'INBOUND/00000004.pkt' does not have proper password for node "
                         "100/3\nProblem with packet 'INBOUND/00000004.pkt' renamed "
                         "'INBOUND/00000004.BAD'\n"))
      << run.out;

  // Each message in its place, the area line taken off echomail, crashwrite's kludges,
  // tear and origin lines kept, its "\n" line ends turned into "\r" by crashwrite.
  EXPECT_EQ((std::vector<std::string>{"2.MSG", "TARKDUPS.DAT"}), ListFiles(node.Join("ECHOA")));
  EXPECT_EQ((std::vector<std::string>{"2.MSG", "TARKDUPS.DAT"}), ListFiles(node.Join("ECHOB")));
  EXPECT_EQ((std::vector<std::string>{"1.MSG", "2.MSG"}), ListFiles(node.Join("NETMAIL")));
  const std::string echo_a = ReadFile(node.Join("ECHOA/2.MSG")).value_or("");
  EXPECT_EQ("Ann Author", HeaderText(echo_a, 0));
  EXPECT_EQ("All", HeaderText(echo_a, 36));
  EXPECT_EQ("Telescope", HeaderText(echo_a, 72));
  const std::string body_a = Body(echo_a);
  EXPECT_EQ(0u, body_a.find("\001MSGID: 1:100/3")) << Escaped(body_a);
  EXPECT_NE(std::string::npos, body_a.find("\rThe telescope is up.\rClear skies tonight.\r"))
      << Escaped(body_a);
  EXPECT_NE(std::string::npos, body_a.find(" * Origin: ")) << Escaped(body_a);
  EXPECT_EQ(std::string::npos, body_a.find("Wrong password")) << Escaped(body_a);
  EXPECT_NE(std::string::npos, Body(ReadFile(node.Join("ECHOB/2.MSG")).value_or(""))
                                   .find("The parts arrived.\r"));
  const std::string netmail = ReadFile(node.Join("NETMAIL/1.MSG")).value_or("");
  EXPECT_EQ("Test Sysop", HeaderText(netmail, 36));
  EXPECT_NE(std::string::npos, Body(netmail).find("Please update my node entry.\r"));
  // The notice about the rejected packet follows the netmail.
  EXPECT_EQ("Bad Packet(s) Encountered",
            HeaderText(ReadFile(node.Join("NETMAIL/2.MSG")).value_or(""), 72));

  EXPECT_EQ((std::vector<std::string>{"00000004.BAD"}), ListFiles(node.Join("INBOUND")));
}

// A packet from make_pkt.py into `path`: one message from 100/99 (the header does not name
// the archive's sender), echomail when `area` is not empty.
void MakePacket(const TempDir& node, const std::string& path, const std::string& area,
                const std::string& text) {
  std::string message = R"({"from": "Ann Author", "to": "All", "subject": "Bundled", "text": [")" +
                        text + "\"]";
  if (!area.empty()) message += R"(, "area": ")" + area + "\"";
  message += "}";
  const RunResult run =
      RunProgram(node.path(), {"python3", SourceDir() + "/tests/make_pkt.py", "--orig", "1:100/99",
                               "--dest", "1:100/5", "-m", message, path});
  ASSERT_EQ(0, run.status) << run.err;
}

TEST(ImportInteropTest, UnpacksArcAndZipBundlesThroughPkxarc) {
  TARKEL_E2E_REQUIRE_FAKETIME();
  TARKEL_E2E_REQUIRE_PROGRAMS("arc", "zip", "unzip", "python3");
  TempDir node;
  // -S: each area takes echomail only from its linked node, which only the archive's name
  // tells (the packets inside say 100/99).
  WriteNode(node,
            "Bundle Test Board ! Test Sysop\r\n"
            "ECHOA ECHOA 100/3\r\n"
            "ECHOB ECHOB 100/6\r\n");
  fs::create_directories(node.Join("pack"));
  const struct {
    const char* path;
    const char* area;
    const char* text;
  } packets[] = {{"pack/5A3B0001.PKT", "ECHOA", "From the ARC bundle."},
                 {"pack/5A3B0002.PKT", "", "Netmail from the ARC bundle."},
                 {"pack/6C000001.PKT", "ECHOB", "From the ZIP bundle."}};
  for (const auto& p : packets) ASSERT_NO_FATAL_FAILURE(MakePacket(node, p.path, p.area, p.text));
  // 0000fffe.mo1: from net 100 + 0, node 5 - 2; 00000001.TU0: node 5 + 1.
  for (const char* member : {"5A3B0001.PKT", "5A3B0002.PKT"}) {
    const RunResult arc =
        RunProgram(node.Join("pack"), {"arc", "a", "../INBOUND/0000fffe.mo1", member});
    ASSERT_EQ(0, arc.status) << arc.out << arc.err;
  }
  const RunResult zip =
      RunProgram(node.Join("pack"), {"zip", "-j", "-q", "../INBOUND/00000001.TU0", "6C000001.PKT"});
  ASSERT_EQ(0, zip.status) << zip.out << zip.err;
  // Not an ARCmail name (G is no hexadecimal digit): left alone.
  fs::copy_file(node.Join("INBOUND/00000001.TU0"), node.Join("INBOUND/0000000G.MO1"));
  fs::remove_all(node.Join("pack"));

  const RunResult run = RunTarkel(node.path(), WithArgs({"IMPORT", "AREAS.BBS", "-S", "-A"}));
  EXPECT_TRUE(SameBytes(
      "Tarkel - Revision: 4.00\n"
      "\n"
      "Importing Messages to Tarkel System:\n"
      "\n"
      "No messages to process\n"
      "Unpacking packet 'INBOUND/0000fffe.mo1' from 100/3\n"
      "Tossing packet './5A3B0001.PKT'\n"
      "Found 0 messages in area ECHOA\n"
      "MAIL PKT ./5A3B0001.PKT:MSG 1 -=> ECHOA:2.MSG\n"
      "Tossing packet './5A3B0002.PKT'\n"
      "MAIL PKT ./5A3B0002.PKT:MSG 1 -=> MAIL:1.MSG from 100/99\n"
      "\n"
      "Tossing successful - deleting ARCmail packet 'INBOUND/0000fffe.mo1'\n"
      "Unpacking packet 'INBOUND/00000001.TU0' from 100/6\n"
      "Tossing packet './6C000001.PKT'\n"
      "Found 0 messages in area ECHOB\n"
      "MAIL PKT ./6C000001.PKT:MSG 1 -=> ECHOB:2.MSG\n"
      "\n"
      "Tossing successful - deleting ARCmail packet 'INBOUND/00000001.TU0'\n"
      "\n"
      "Importing 3 messages with 0 dups took 00:00:00\n",
      run.out))
      << run.err;
  EXPECT_EQ(1, run.status);
  EXPECT_EQ((std::vector<std::string>{"0000000G.MO1"}), ListFiles(node.Join("INBOUND")));
  EXPECT_TRUE(NoneExist(node.path(), {"5A3B0001.PKT", "5A3B0002.PKT", "6C000001.PKT"}));
  EXPECT_EQ("From the ARC bundle.\r", Body(ReadFile(node.Join("ECHOA/2.MSG")).value_or("")));
  EXPECT_EQ("From the ZIP bundle.\r", Body(ReadFile(node.Join("ECHOB/2.MSG")).value_or("")));
  EXPECT_EQ("Netmail from the ARC bundle.\r",
            Body(ReadFile(node.Join("NETMAIL/1.MSG")).value_or("")));
}

}  // namespace
}  // namespace tarkel::e2e

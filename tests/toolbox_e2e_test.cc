// The node's toolbox on real folders: build/tarkmaint purging and packing areas (by count, by
// age, both; reply chains and the high-water mark in either word; the netmail folder), and
// build/tarkpost writing messages that EXPORT sends to a second Tarkel node and to crashmail.
// A full round (toss, scan, upkeep, toss and scan again) shows that the upkeep neither resends
// nor loses anything.
#include <sys/wait.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_support.h"
#include "msgbase/stored_message.h"

namespace tarkel::e2e {
namespace {

// Builds small nodes in temporary folders, runs the real programs on them as child processes, and
// compares exit status, output and stored bytes. Msg and MarkMessage lay message files out by byte
// offset, and Messages, FieldAt and WordAt read them back by the same offsets, so writer and
// checks must change together. A node's configuration, areas file and folders have to exist before
// RunTool or Tarkel is called on it. The last test joins two nodes and crashmail by carrying
// packets between their folders, with TakePacket counting what each packet holds.
constexpr size_t kHeaderSize = StoredMessageHeader::kSize;

// Stores the low byte first: Word(100) gives the bytes 64 00 in hex. Only the lower 16 bits of the
// value survive.
std::string Word(int v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
// The inverse of Word, read as a signed 16-bit value, so bytes FF FF come back as -1. A position
// beyond the end makes at() throw, which fails the test instead of reading stray memory.
int WordAt(const std::string& bytes, size_t at) {
  return static_cast<int16_t>(static_cast<uint8_t>(bytes.at(at)) |
                              static_cast<uint8_t>(bytes.at(at + 1)) << 8);
}
// Cuts the field at its first NUL. A field filled to the last byte has none; find then returns
// npos and the whole field is returned.
std::string FieldAt(const std::string& bytes, size_t at, size_t size) {
  const std::string field = bytes.substr(at, size);
  return field.substr(0, field.find('\0'));
}

// A stored message laid out by hand: from Ann at 100/2 to All.
struct Msg {
  // Callers name these fields in designated initializers, which C++ accepts only in declaration
  // order, so reordering the fields breaks those calls.
  std::string subject;
  std::string date = "14 Dec 26 09:00:00";
  int reply_to = 0, next_reply = 0, attributes = 0;
  std::string text = "Some text.\r";
  // Each replace overwrites exactly as many bytes as it inserts, so the header keeps its length
  // and later offsets stay true. Nothing is clipped: a subject longer than 72 bytes would run on
  // into the date at 144. Whatever is not set here stays zero.
  std::string Bytes() const {
    std::string h(kHeaderSize, '\0');
    h.replace(0, 3, "Ann");
    h.replace(36, 3, "All");
    h.replace(72, subject.size(), subject);
    h.replace(144, date.size(), date);
    h.replace(168, 2, Word(2));
    h.replace(172, 2, Word(100));
    h.replace(184, 2, Word(reply_to));
    h.replace(186, 2, Word(attributes));
    h.replace(188, 2, Word(next_reply));
    return h + text;
  }
};

// A high-water-mark message holding `mark` in the reply-to word (field 0) or next-reply word.
std::string MarkMessage(int mark, int field = 0) {
  // The subject matters beyond the tools under test: Subjects drops messages by this exact text,
  // so the two strings must stay the same.
  Msg m{.subject = "Tarkel High Water Mark Stored Here", .attributes = 9,
        .text = "NOECHO\r\n\r\nIgnore this message!\r\r"};
  (field == 0 ? m.reply_to : m.next_reply) = mark;
  return m.Bytes();
}

// Our node 1:100/1: the conference ECHO linked to 100/2, the netmail folder NETMAIL.
void WriteNode(const std::string& dir, const std::string& extra_areas = "") {
  // The node number 100/1 comes back in the checks, as the origin words 168 and 172 of a posted
  // message and as the origin in the INTL line.
  WriteFile(dir + "/CONFIG.DOG", "NET 100\r\nNODE 1:100/1\r\nMAIL NETMAIL\r\nFILES INBOUND\r\n");
  // Lines in extra_areas follow ECHO, and their folders are not made here: a test that adds the
  // area OTHER has to create that folder itself.
  WriteFile(dir + "/AREAS.BBS", "Toolbox Test Board ! Jane Sysop\r\nECHO ECHO 100/2\r\n" + extra_areas);
  for (const char* sub : {"NETMAIL", "INBOUND", "ECHO", "OUT"}) fs::create_directories(dir + "/" + sub);
}

RunResult RunTool(const std::string& dir, const std::string& tool, std::vector<std::string> args,
                  const std::string& time = kFakeTime) {
  std::vector<std::string> argv;
  const std::string faketime = FaketimePath();
  if (!faketime.empty()) argv = {faketime, "-f", time};
  argv.push_back(BinaryDir() + "/" + tool);
  argv.insert(argv.end(), args.begin(), args.end());
  return RunIn(dir, argv, RunEnvironment(dir, {}));
}

RunResult Tarkel(const std::string& dir, std::vector<std::string> args) {
  RunOptions options;
  options.args = std::move(args);
  return RunTarkel(dir, options);
}

// The message files of a folder: number -> bytes.
std::map<int, std::string> Messages(const std::string& folder) {
  // Keyed by number, so 10 follows 9, where sorting by file name would put it before 2.
  std::map<int, std::string> out;
  for (const std::string& name : ListFiles(folder)) {
    // Both spellings of the extension count, and other files in the folder are passed over.
    if (name.size() > 4 && (name.substr(name.size() - 4) == ".MSG" || name.substr(name.size() - 4) == ".msg")) {
      // stoi reads the leading digits and stops at the dot, so "12.MSG" gives 12. A message file
      // whose name does not start with a number would throw.
      out[std::stoi(name)] = ReadFile(folder + "/" + name).value_or("");
    }
  }
  return out;
}

// Turns a folder into one comparable string, such as "1 9 10 11", so a failed check shows at once
// which messages are left.
std::string Numbers(const std::map<int, std::string>& messages) {
  std::string out;
  for (const auto& [n, bytes] : messages) out += (out.empty() ? "" : " ") + std::to_string(n);
  return out;
}

// ECHO holds 2..11; message n was written 12 - n days before the run (at 09:00, the run is at
// 09:07), message 5 has a date no one can read; the mark is 8, so 9, 10 and 11 wait for EXPORT.
void WriteAgedArea(const std::string& dir) {
  WriteFile(dir + "/ECHO/1.MSG", MarkMessage(8));
  for (int n = 2; n <= 11; ++n) {
    // Comes to n + 2: message 2 is dated 4 December and message 11 is dated 13 December. Message 7
    // falls on the 9th, five days and seven minutes before the run at 09:07 on the 14th, just past
    // a limit of five days.
    const int day = 14 - (12 - n);
    Msg m{.subject = "s" + std::to_string(n)};
    // The leading zero keeps the day two digits wide, as in "04 Dec 26 09:00:00".
    m.date = n == 5 ? "sometime" : (day < 10 ? "0" : "") + std::to_string(day) + " Dec 26 09:00:00";
    WriteFile(dir + "/ECHO/" + std::to_string(n) + ".MSG", m.Bytes());
  }
}

// Each case starts from a fresh node, since a purge deletes files. With the mark at 8, messages 9
// to 11 must outlive every rule. For "-k 2 -d 3", the count keeps 10 and 11, the mark keeps 9
// although it is over three days old, and 5 stays because its date cannot be judged.
TEST(TarkmaintTest, PurgesByCountByAgeOrBothNeverAboveTheMark) {
  TARKEL_E2E_REQUIRE_FAKETIME();
  const struct {
    std::vector<std::string> args;
    const char* kept;
    const char* why;
  } cases[] = {
      {{"-k", "3"}, "1 9 10 11", "the newest three, which the mark keeps anyway"},
      {{"-k", "0"}, "1 9 10 11", "nothing by count: what EXPORT has yet to send stays"},
      {{"-d", "5"}, "1 5 8 9 10 11",
       "five days back to the minute (7, five days and seven minutes old, goes); an unreadable "
       "date stays"},
      {{"-k", "2", "-d", "3"}, "1 5 9 10 11", "either rule keeps a message"},
      {{"-k", "6"}, "1 6 7 8 9 10 11", "the newest six"},
      {{}, "1 2 3 4 5 6 7 8 9 10 11", "without -k and -d nothing goes"},
      {{"-k", "0", "-a", "OTHER"}, "1 2 3 4 5 6 7 8 9 10 11", "-a leaves the other areas alone"},
      {{"-k", "0", "-n"}, "1 2 3 4 5 6 7 8 9 10 11", "-n changes nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir node;
    WriteNode(node.path(), "OTHER OTHER 100/2\r\n");
    fs::create_directories(node.Join("OTHER"));
    WriteAgedArea(node.path());
    std::vector<std::string> args = {"AREAS.BBS"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = RunTool(node.path(), "tarkmaint", args);
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ(c.kept, Numbers(Messages(node.Join("ECHO")))) << run.out;
    for (const auto& [n, bytes] : Messages(node.Join("ECHO"))) {
      // Without -p the survivors keep their numbers, so file n must still hold subject "s" plus n.
      // 1.MSG is the mark message and has a subject of its own.
      if (n > 1) {
        EXPECT_EQ("s" + std::to_string(n), FieldAt(bytes, 72, 72));
      }
    }
  }
}

// The dry run must print the very report of the real one, down to the new numbers, while the
// folder stays as it was. The mark message is not counted: of 2 to 11, messages 5, 9, 10 and 11
// are kept and the other six go, and packing makes the four 2 to 5.
TEST(TarkmaintTest, ReportsEachAreaAndTheTotalAlsoWithoutChanging) {
  TARKEL_E2E_REQUIRE_FAKETIME();
  for (const bool dry : {true, false}) {
    SCOPED_TRACE(dry ? "-n" : "for real");
    TempDir node;
    WriteNode(node.path(), "OTHER OTHER 100/2\r\n");
    fs::create_directories(node.Join("OTHER"));
    WriteAgedArea(node.path());
    // No areas file is named here, unlike in the other purge test, so this also covers the run
    // finding AREAS.BBS without being told.
    std::vector<std::string> args = {"-k", "2", "-d", "3", "-p"};
    if (dry) args.push_back("-n");
    const RunResult run = RunTool(node.path(), "tarkmaint", args);
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("ECHO: 10 messages, 6 removed, 4 kept, numbers 2-5\n"
              "OTHER: 0 messages, 0 removed, 0 kept\n"
              "Total: 10 messages, 6 removed, 4 kept in 2 areas\n",
              run.out);
    EXPECT_EQ(dry ? "1 2 3 4 5 6 7 8 9 10 11" : "1 2 3 4 5", Numbers(Messages(node.Join("ECHO"))));
  }
}

// ECHO holds 2, 3, 5, 8, 9, 12 and 15 with reply chains 3 <- 5 <- 8 <- 12 (next-reply links
// the other way) and 15 replying to 9. -k 5 -p keeps 5, 8, 9, 12 and 15 as 2 to 6.
TEST(TarkmaintTest, PackRenumbersLinksAndTheMarkInEitherWord) {
  TARKEL_E2E_REQUIRE_FAKETIME();
  struct Link {
    int number, reply_to, next_reply;
    const char* subject;
  };
  // The links use the old numbers. Messages 2 and 3 fall outside the newest five, so the link from
  // 5 back to 3 loses its target.
  const std::vector<Link> before = {{2, 0, 0, "s2"},   {3, 0, 5, "s3"},  {5, 3, 8, "s5"},
                                    {8, 5, 12, "s8"},  {9, 0, 15, "s9"}, {12, 8, 0, "s12"},
                                    {15, 9, 0, "s15"}};
  // The expected result of mapping 5, 8, 9, 12, 15 to 2, 3, 4, 5, 6. For s8, reply-to 5 becomes 2
  // and next-reply 12 becomes 5; for s5, reply-to 3 becomes 0 because message 3 is gone.
  const std::vector<Link> after = {{2, 0, 3, "s5"},  {3, 2, 5, "s8"},  {4, 0, 6, "s9"},
                                   {5, 3, 0, "s12"}, {6, 4, 0, "s15"}};
  const struct {
    int field, mark, new_mark;
    const char* why;
  } cases[] = {
      {0, 9, 4, "the mark named a kept message (reply-to word)"},
      {1, 9, 4, "the same in the next-reply word (-1)"},
      {0, 10, 4, "a mark between two messages: the highest kept below it"},
      {1, 20, 6, "a mark above every message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir node;
    WriteNode(node.path());
    std::string mark = MarkMessage(c.mark, c.field);
    // The other word of 1.MSG is a reply link like any other: 12 follows its message.
    mark.replace(c.field == 0 ? 188 : 184, 2, Word(12));
    WriteFile(node.Join("ECHO/1.MSG"), mark);
    for (const Link& l : before) {
      WriteFile(node.Join("ECHO/" + std::to_string(l.number) + ".MSG"),
                Msg{.subject = l.subject, .reply_to = l.reply_to, .next_reply = l.next_reply,
                    .text = "Text of " + std::string(l.subject) + "\r"}
                    .Bytes());
    }
    std::vector<std::string> args = {"-k", "5", "-p"};
    // Tells the tool that the mark is in the next-reply word. Without it, the 12 in the reply-to
    // word would be the value in the mark's place.
    if (c.field == 1) args.push_back("-1");
    const RunResult run = RunTool(node.path(), "tarkmaint", args);
    ASSERT_EQ(0, run.status) << run.out;
    const auto got = Messages(node.Join("ECHO"));
    EXPECT_EQ("1 2 3 4 5 6", Numbers(got));
    for (const Link& l : after) {
      SCOPED_TRACE(l.subject);
      const std::string& bytes = got.at(l.number);
      EXPECT_EQ(l.subject, FieldAt(bytes, 72, 72));
      EXPECT_EQ("Text of " + std::string(l.subject) + "\r", bytes.substr(kHeaderSize));
      EXPECT_EQ(l.reply_to, WordAt(bytes, 184));
      EXPECT_EQ(l.next_reply, WordAt(bytes, 188));
    }
    const std::string& hwm = got.at(1);
    // A mark of 10 names no message; the highest kept one not above it is 9, which is now 4. Were
    // the mark left at 10, posts numbered from 7 on would count as already exported.
    EXPECT_EQ(c.new_mark, WordAt(hwm, c.field == 0 ? 184 : 188));
    EXPECT_EQ(5, WordAt(hwm, c.field == 0 ? 188 : 184));
    // The pack's work files must be gone once it has finished.
    EXPECT_TRUE(NoneExist(node.Join("ECHO"), {"TARKPACK.$$$", "TARKPACK.NEW"}));
    // Packing again changes nothing.
    const RunResult again = RunTool(node.path(), "tarkmaint", args);
    EXPECT_EQ(0, again.status);
    EXPECT_EQ(got, Messages(node.Join("ECHO")));
  }
}

// Even "-k 0" may take only netmail whose attribute word has 0x0008 or 0x0004 set, so the waiting
// message survives. 1.MSG carries 0x0008 as well but is neither removed, renumbered nor counted,
// hence "3 messages" for a folder of four.
TEST(TarkmaintTest, NetmailOnlyWithDashNAndOnlySentOrReceived) {
  TARKEL_E2E_REQUIRE_FAKETIME();
  for (const bool with_n : {false, true}) {
    SCOPED_TRACE(with_n ? "-N" : "without -N");
    TempDir node;
    WriteNode(node.path());
    WriteFile(node.Join("NETMAIL/1.MSG"), Msg{.subject = "first", .attributes = 0x0008}.Bytes());
    WriteFile(node.Join("NETMAIL/3.MSG"), Msg{.subject = "sent", .attributes = 0x0008}.Bytes());
    WriteFile(node.Join("NETMAIL/4.MSG"), Msg{.subject = "waiting", .attributes = 0x0100}.Bytes());
    WriteFile(node.Join("NETMAIL/6.MSG"), Msg{.subject = "received", .attributes = 0x0004}.Bytes());
    std::vector<std::string> args = {"-k", "0", "-p"};
    if (with_n) args.push_back("-N");
    const RunResult run = RunTool(node.path(), "tarkmaint", args);
    ASSERT_EQ(0, run.status) << run.out;
    const auto got = Messages(node.Join("NETMAIL"));
    // Without -N the gaps in the numbering must remain too: the folder is neither purged nor
    // packed.
    if (!with_n) {
      EXPECT_EQ("1 3 4 6", Numbers(got));
      continue;
    }
    EXPECT_EQ("1 2", Numbers(got));
    EXPECT_EQ("first", FieldAt(got.at(1), 72, 72));
    EXPECT_EQ("waiting", FieldAt(got.at(2), 72, 72));
    EXPECT_NE(std::string::npos, run.out.find("NETMAIL: 3 messages, 2 removed, 1 kept, numbers 2-2"))
        << run.out;
  }
}

// A message cut short (4.MSG) is left alone, and its area not packed, whenever the run reads
// it: to judge its date, or to renumber it. What -k alone removes goes by its number, unread.
TEST(TarkmaintTest, LeavesAMessageItReadsAndFindsCutShortAndDoesNotPackAroundIt) {
  TARKEL_E2E_REQUIRE_FAKETIME();
  const struct {
    std::vector<std::string> args;
    const char* kept;
    bool reported;
    const char* why;
  } cases[] = {
      {{"-d", "30", "-p"}, "1 4 9", true, "read for its date: it stays"},
      {{"-k", "1", "-d", "30", "-p"}, "1 4 9", true, "-d with -k still reads what may go"},
      {{"-k", "3", "-p"}, "1 4 5 9", true, "kept, and read for the pack"},
      {{"-k", "3"}, "1 4 5 9", false, "kept, and nothing reads it"},
      {{"-k", "1", "-p"}, "1 2", false, "removed by its number, unopened"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir node;
    WriteNode(node.path());
    // The mark equals the highest number, so nothing is held back for EXPORT and the options alone
    // decide what goes.
    WriteFile(node.Join("ECHO/1.MSG"), MarkMessage(9));
    for (int n : {3, 5, 9}) {
      // The run is on 14 December, so with "-d 30" message 9 is recent, while 3 and 5 are months
      // too old.
      const std::string date = n == 9 ? "10 Dec 26 09:00:00" : "01 Jan 26 09:00:00";
      WriteFile(node.Join("ECHO/" + std::to_string(n) + ".MSG"), Msg{.subject = "s", .date = date}.Bytes());
    }
    // Shorter than a header, so neither its date nor its links can be read, yet its file name
    // still gives it a number. That number is enough for -k to count it: "-k 3" keeps 4, 5 and 9.
    WriteFile(node.Join("ECHO/4.MSG"), std::string(100, 'x'));  // cut short
    std::vector<std::string> args = {"AREAS.BBS"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = RunTool(node.path(), "tarkmaint", args);
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ(c.kept, Numbers(Messages(node.Join("ECHO")))) << run.out;
    EXPECT_EQ(c.reported, run.out.find("ECHO/4.MSG cannot be read whole - left alone") !=
                              std::string::npos) << run.out;
    // True whenever the refusal line is absent, so also for the case that never asked for a pack.
    // The two reports have to appear together or not at all.
    const bool packed = run.out.find("ECHO: not packed - a message cannot be read whole") ==
                        std::string::npos;
    EXPECT_EQ(c.reported, !packed) << run.out;
  }
}

// Status 4 stands for a command line that makes no sense, status 2 for one that is well formed but
// names something that cannot be used. For tarkpost, -d is required with NETMAIL and refused with
// an echo area.
TEST(ToolboxTest, BadCommandLinesGiveTheUsageAndStatus4UnknownTagsStatus2) {
  TempDir node;
  WriteNode(node.path());
  WriteFile(node.Join("text"), "Hello\n");
  const struct {
    const char* tool;
    std::vector<std::string> args;
    int status;
    const char* line;
  } cases[] = {
      {"tarkmaint", {"-x"}, 4, "Usage: tarkmaint"},
      {"tarkmaint", {"-k"}, 4, "Usage: tarkmaint"},
      {"tarkmaint", {"-k", "ten"}, 4, "Usage: tarkmaint"},
      {"tarkmaint", {"-d", "-1"}, 4, "Usage: tarkmaint"},
      {"tarkmaint", {"-k", "1", "-a", "NOPE"}, 2, "Unknown area tag 'NOPE' - exiting"},
      {"tarkmaint", {"MISSING.BBS", "-k", "1"}, 2, "Could not process AREAS file"},
      {"tarkpost", {"ECHO"}, 4, "Usage: tarkpost"},
      {"tarkpost", {"-s", "x"}, 4, "Usage: tarkpost"},
      {"tarkpost", {"-s", "x", "NETMAIL"}, 4, "Usage: tarkpost"},
      {"tarkpost", {"-s", "x", "-d", "1:100/2", "ECHO"}, 4, "Usage: tarkpost"},
      {"tarkpost", {"-s", "x", "-d", "100/2", "NETMAIL"}, 4, "Not an address: '100/2'"},
      {"tarkpost", {"-s", "x", "-i", "text", "NOPE"}, 2, "Unknown area tag 'NOPE' - nothing written"},
      {"tarkpost", {"-s", "x", "-i", "missing", "ECHO"}, 2, "Could not read 'missing' - exiting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + (c.args.empty() ? "" : c.args[0]) + " " + c.line);
    const RunResult run = RunTool(node.path(), c.tool, c.args);
    EXPECT_EQ(c.status, run.status);
    EXPECT_NE(std::string::npos, run.out.find(c.line)) << run.out;
  }
  // All cases share one node, so this single check after the loop shows that none of the refused
  // commands stored a message.
  EXPECT_TRUE(Messages(node.Join("ECHO")).empty());
  EXPECT_TRUE(Messages(node.Join("NETMAIL")).empty());

  // An IMPORT that was killed finishes its work on the message numbers it wrote down first.
  WriteFile(node.Join("TARKTOSS.$$$"), "TARKJRN1");
  for (const char* tool : {"tarkmaint", "tarkpost"}) {
    SCOPED_TRACE(tool);
    // These command lines are complete and name existing things, so the refusal can come only from
    // the journal file.
    const std::vector<std::string> args = std::string(tool) == "tarkmaint"
                                              ? std::vector<std::string>{"-k", "1"}
                                              : std::vector<std::string>{"-s", "x", "-i", "text", "ECHO"};
    const RunResult refused = RunTool(node.path(), tool, args);
    EXPECT_EQ(2, refused.status);
    EXPECT_EQ("An IMPORT was cut short (TARKTOSS.$$$ is there): run IMPORT first - exiting\n",
              refused.out);
  }
  EXPECT_TRUE(Messages(node.Join("ECHO")).empty());
}

TEST(TarkpostTest, StoresALocalMessageUnderTheNextNumber) {
  TARKEL_E2E_REQUIRE_FAKETIME();
  TempDir node;
  WriteNode(node.path());
  // Covers each line ending: LF and CR LF both become one CR, a lone CR stays, and the bytes E9
  // pass through unconverted. The stored text ends with a NUL.
  WriteFile(node.Join("text"), "Line one\nLine two\r\nA lone \r stays\n\xE9t\xE9\n");
  // The tag is given in lower case and must still find ECHO. In the empty folder the first post
  // becomes 2, since number 1 is left for the mark message.
  const RunResult first = RunTool(node.path(), "tarkpost", {"-s", "Hello", "-i", "text", "echo"});
  ASSERT_EQ(0, first.status) << first.out;
  EXPECT_EQ("Wrote ECHO/2.MSG\n", first.out);
  // A message with a lower-case extension must count when the next number is chosen: after 7.msg
  // comes 8. Otherwise the post would become 3.
  WriteFile(node.Join("ECHO/7.msg"), Msg{.subject = "crashmail's"}.Bytes());
  const RunResult second = RunTool(node.path(), "tarkpost",
                                   {"-s", "Private", "-f", "Bob", "-t", "Jane", "-p", "-i", "text", "ECHO"});
  ASSERT_EQ(0, second.status) << second.out;
  EXPECT_EQ("Wrote ECHO/8.MSG\n", second.out);

  const auto got = Messages(node.Join("ECHO"));
  const std::string& m = got.at(2);
  EXPECT_EQ("Jane Sysop", FieldAt(m, 0, 36));  // the sysop of the areas file
  EXPECT_EQ("All", FieldAt(m, 36, 36));
  EXPECT_EQ("Hello", FieldAt(m, 72, 72));
  EXPECT_EQ("14 Dec 26 09:07:00", FieldAt(m, 144, 20));
  EXPECT_EQ(1, WordAt(m, 168));    // from 100/1
  EXPECT_EQ(100, WordAt(m, 172));
  EXPECT_EQ(0x0100, WordAt(m, 186));
  // Packed as year since 1980, month and day: 46 * 512 + 12 * 32 + 14 = 0x5D8E.
  EXPECT_EQ(0x5D8E, static_cast<uint16_t>(WordAt(m, 176)));  // 14 Dec 2026
  // Packed as hour, minute and half seconds: 9 * 2048 + 7 * 32 + 0 = 0x48E0.
  EXPECT_EQ(0x48E0, static_cast<uint16_t>(WordAt(m, 178)));  // 09:07:00
  EXPECT_TRUE(SameBytes(std::string("Line one\rLine two\rA lone \r stays\r\xE9t\xE9\r") + '\0',
                        m.substr(kHeaderSize)));
  const std::string& p = got.at(8);
  EXPECT_EQ("Bob", FieldAt(p, 0, 36));
  EXPECT_EQ("Jane", FieldAt(p, 36, 36));
  // In tarkpost, -p adds the bit 0x0001 to the usual 0x0100; it has nothing to do with the -p of
  // tarkmaint, which packs.
  EXPECT_EQ(0x0101, WordAt(p, 186));
  EXPECT_TRUE(NoneExist(node.Join("ECHO"), {"TARKPOST.$$$"}));
}

// Crashmail as node 1:100/3 in a short folder (it cuts long paths), linked to us with SECRET.
struct CrashmailNode {
  // The folder must exist before Write is called, and Write must run before Toss. The struct does
  // not remove it; the test that made it does.
  std::string root;
  std::string crashmail;
  void Write() const {
    for (const char* sub : {"in", "out", "tmp", "pkt", "net", "bad", "echo"}) fs::create_directories(root + "/" + sub);
    // Every path is absolute and lies under root. The password set for 1:100/1 must match the one
    // that node A's areas file gives for 100/3.
    WriteFile(root + "/crashmail.prefs",
              "SYSOP \"Test\"\nLOGFILE \"" + root + "/log\"\nLOGLEVEL 6\nDUPEFILE \"" + root +
                  "/dupes\" 200\nSTATSFILE \"" + root + "/stats\"\nDEFAULTZONE 1\nINBOUND \"" +
                  root + "/in\"\nOUTBOUND \"" + root + "/out\"\nTEMPDIR \"" + root +
                  "/tmp\"\nCREATEPKTDIR \"" + root + "/tmp\"\nPACKETDIR \"" + root +
                  "/pkt\"\nIMPORTSEENBY\nAKA 1:100/3\nNODE 1:100/1 \"\" \"SECRET\"\n"
                  "NETMAIL \"NETMAIL\" 1:100/3 MSG \"" + root + "/net\"\n"
                  "AREA \"BAD\" 1:100/3 MSG \"" + root + "/bad\"\n"
                  "AREA \"ECHO\" 1:100/3 MSG \"" + root + "/echo\"\nEXPORT 1:100/1\n");
  }
  // Tosses the packet `bytes` and returns crashmail's output.
  std::string Toss(const std::string& bytes, const std::string& name) const {
    WriteFile(root + "/in/" + name, bytes);
    const RunResult tossed = RunIn(root, {crashmail, "SETTINGS", root + "/crashmail.prefs", "TOSS"},
                                   RunEnvironment(root, {}));
    EXPECT_EQ(0, tossed.status) << tossed.out << tossed.err;
    // Mail that crashmail cannot place in an area goes to its BAD area, so a file there means the
    // packet was not accepted in full.
    EXPECT_TRUE(ListFiles(root + "/bad").empty()) << tossed.out;
    return tossed.out;
  }
};

// Sorts by subject, so folders compare equal whatever their numbering, while a message stored
// twice still shows up twice. A file too short for a header yields an empty subject, which spoils
// the comparison instead of throwing.
std::vector<std::string> Subjects(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& [n, bytes] : Messages(folder)) {
    const std::string subject = bytes.size() >= kHeaderSize ? FieldAt(bytes, 72, 72) : "";
    if (subject != "Tarkel High Water Mark Stored Here") out.push_back(subject);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Takes the packet EXPORT left in `out` for 100/`node` away, counting the subjects it carries
// in `sent`.
std::optional<std::string> TakePacket(const std::string& out, int node, std::map<std::string, int>& sent) {
  char name[16];
  // The name is net and node in four hex digits each: 0064 is net 100, so node 2 gives
  // 00640002.OUT.
  std::snprintf(name, sizeof name, "0064%04x.OUT", node);
  const std::optional<std::string> bytes = ReadFile(out + "/" + name);
  if (!bytes) return std::nullopt;
  // Must go before the next EXPORT, or its messages would be counted and delivered a second time.
  fs::remove(out + "/" + name);
  const auto messages = ParsePacket(*bytes);
  EXPECT_TRUE(messages.has_value()) << name << " is no whole packet";
  for (const Packed& m : messages.value_or(std::vector<Packed>{})) ++sent[m.subject];
  return bytes;
}

// Eight hex digits, so serial 10 gives 0000000A.PKT or 0000000a.pkt. The caller raises the serial
// for each packet, so no name is used twice.
std::string PacketName(int serial, bool lower) {
  char name[16];
  std::snprintf(name, sizeof name, lower ? "%08x.pkt" : "%08X.PKT", serial);
  return name;
}

// Node A (1:100/1) is linked to a second Tarkel node B (1:100/2) and to crashmail (1:100/3).
// A posts echomail and netmail with tarkpost, exports, and B and crashmail toss what came.
// Then, over two rounds, B's mail is tossed at A, A exports, purges and packs, posts again and
// exports: every message reaches each peer exactly once.
TEST(ToolboxRoundTest, PostedMailReachesBothPeersAndUpkeepResendsAndLosesNothing) {
  TARKEL_E2E_REQUIRE_FAKETIME();
  const std::string crashmail = FindOnPath("crashmail");
  if (crashmail.empty()) {
    // On the CI machines a missing crashmail is a failure, so the test cannot drop out unnoticed
    // there; elsewhere it is skipped.
    if (InCi()) FAIL() << "crashmail is not installed";
    GTEST_SKIP() << "crashmail is not installed (Debian package crashmail)";
  }
  TempDir a, b;
  char pattern[] = "/tmp/tkpo-XXXXXX";
  // mkdtemp writes the final name into the array it is given, so pattern must be writable, and it
  // holds the real path only after this call.
  ASSERT_NE(nullptr, ::mkdtemp(pattern));
  const CrashmailNode cm{pattern, crashmail};
  cm.Write();
  WriteFile(a.Join("CONFIG.DOG"), "NET 100\r\nNODE 1:100/1\r\nMAIL NETMAIL\r\nFILES INBOUND\r\n");
  // A is the hub: ECHO is linked to both peers, so what B writes reaches crashmail only through A.
  WriteFile(a.Join("AREAS.BBS"), "Node A ! Jane Sysop\r\n-PASSWORD=100/3 SECRET\r\n"
                                 "ECHO ECHO 100/2 100/3\r\nNETMAIL MAIL_DIR\r\n");
  WriteFile(b.Join("CONFIG.DOG"), "NET 100\r\nNODE 1:100/2\r\nMAIL NETMAIL\r\nFILES INBOUND\r\n");
  WriteFile(b.Join("AREAS.BBS"), "Node B ! Bob Sysop\r\nECHO ECHO 100/1\r\n");
  for (const TempDir* d : {&a, &b}) {
    for (const char* sub : {"NETMAIL", "INBOUND", "ECHO", "OUT"}) fs::create_directories(d->Join(sub));
    ASSERT_EQ(0, Tarkel(d->path(), {"EXPORT", "AREAS.BBS", "-O", "OUT"}).status);
  }

  // Netmail for B and for crashmail, with a point and without.
  WriteFile(a.Join("text"), "Please link me to ECHO.\n");
  ASSERT_EQ(0, RunTool(a.path(), "tarkpost", {"-s", "link", "-t", "Bob", "-i", "text", "-d", "1:100/2", "NETMAIL"}).status);
  ASSERT_EQ(0, RunTool(a.path(), "tarkpost", {"-s", "-ECHO", "-t", "Areafix", "-i", "text", "-k", "-d", "1:100/3", "NETMAIL"}).status);
  ASSERT_EQ(0, RunTool(a.path(), "tarkpost", {"-s", "to a point", "-i", "text", "-d", "1:100/2.7", "NETMAIL"}).status);
  // The three netmails became 2, 3 and 4, so this is the one to the point. If it were missing,
  // substr would throw on the empty string.
  const std::string intl = ReadFile(a.Join("NETMAIL/4.MSG")).value_or("").substr(kHeaderSize);
  // The point number is not part of the INTL address, which names the destination before the
  // origin; it travels in a TOPT line of its own.
  EXPECT_TRUE(SameBytes(std::string("\x01INTL 1:100/2 1:100/1\r\x01TOPT 7\rPlease link me to ECHO.\r") + '\0', intl));

  int serial = 1;
  std::map<std::string, int> posted;  // echomail subjects written anywhere
  std::map<std::string, int> sent_to_a, sent_to_b, sent_to_cm;  // subjects in packets
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int i = 0; i < 4; ++i) {
      const std::string subject = "A" + std::to_string(round) + "." + std::to_string(i);
      WriteFile(a.Join("text"), "Text of " + subject + "\n");
      ASSERT_EQ(0, RunTool(a.path(), "tarkpost", {"-s", subject, "-i", "text", "ECHO"}).status);
      ++posted[subject];
      const std::string from_b = "B" + std::to_string(round) + "." + std::to_string(i);
      WriteFile(b.Join("text"), "Text of " + from_b + "\n");
      ASSERT_EQ(0, RunTool(b.path(), "tarkpost", {"-s", from_b, "-i", "text", "ECHO"}).status);
      ++posted[from_b];
    }
    // B sends its posts to A; A tosses, sends on, keeps only its two newest, and posts again.
    ASSERT_EQ(0, Tarkel(b.path(), {"EXPORT", "AREAS.BBS", "-O", "OUT"}).status);
    const auto from_b_packet = TakePacket(b.Join("OUT"), 1, sent_to_a);
    ASSERT_TRUE(from_b_packet.has_value());
    WriteFile(a.Join("INBOUND/" + PacketName(serial++, false)), *from_b_packet);
    ASSERT_EQ(1, Tarkel(a.path(), {"IMPORT", "AREAS.BBS"}).status);
    if (round > 0) {
      // At this moment A's four new posts and B's four just tossed have not been exported. The
      // mark must protect all eight although -k asks for two, and packing must move the mark along
      // with them.
      const RunResult kept = RunTool(a.path(), "tarkmaint", {"-k", "2", "-p", "-N"});
      ASSERT_EQ(0, kept.status) << kept.out;
    }
    WriteFile(a.Join("text"), "Late post\n");
    const std::string late = "late" + std::to_string(round);
    // Posted after the pack, so its number follows the renumbered messages and must lie above the
    // moved mark to be exported.
    ASSERT_EQ(0, RunTool(a.path(), "tarkpost", {"-s", late, "-i", "text", "ECHO"}).status);
    ++posted[late];
    ASSERT_EQ(0, Tarkel(a.path(), {"EXPORT", "AREAS.BBS", "-O", "OUT"}).status);
    // Upkeep straight after an export, when nothing is waiting: one message is left and
    // renumbered, and a second EXPORT must find nothing new. The packets are taken only
    // afterwards, so the counts cover both exports.
    if (round == 1) {
      const RunResult kept = RunTool(a.path(), "tarkmaint", {"-k", "1", "-p", "-N"});
      ASSERT_EQ(0, kept.status) << kept.out;
      ASSERT_EQ(0, Tarkel(a.path(), {"EXPORT", "AREAS.BBS", "-O", "OUT"}).status);
    }
    if (const auto to_b = TakePacket(a.Join("OUT"), 2, sent_to_b)) {
      WriteFile(b.Join("INBOUND/" + PacketName(serial++, false)), *to_b);
      const RunResult tossed = Tarkel(b.path(), {"IMPORT", "AREAS.BBS"});
      EXPECT_TRUE(tossed.status == 0 || tossed.status == 1) << tossed.out;
      // A message sent again in a later round would show up here as a duplicate.
      EXPECT_EQ(std::string::npos, tossed.out.find("DUPLICATE")) << tossed.out;
    }
    if (const auto to_cm = TakePacket(a.Join("OUT"), 3, sent_to_cm)) cm.Toss(*to_cm, PacketName(serial++, true));
  }
  // What every node holds in ECHO: each posted message exactly once (B has its own posts as
  // written, A's through EXPORT); crashmail all of them.
  std::vector<std::string> want;
  std::map<std::string, int> want_at_b = {{"link", 1}, {"to a point", 1}};
  std::map<std::string, int> want_at_cm = {{"-ECHO", 1}};
  // The map hands out subjects in ascending order, so want is already sorted the way Subjects
  // sorts its result.
  for (const auto& [subject, count] : posted) {
    want.push_back(subject);
    want_at_cm[subject] = 1;
    // B's own posts must not come back to it, so only A's posts and the late ones are expected in
    // its packets.
    if (subject[0] != 'B') want_at_b[subject] = 1;
  }
  // Every message went to each peer once: nothing resent, nothing held back.
  EXPECT_EQ(want_at_b, sent_to_b);
  // Comparing whole maps catches both faults: a resent message has a count of 2, and a lost one
  // has no entry.
  EXPECT_EQ(want_at_cm, sent_to_cm);
  EXPECT_EQ(want, Subjects(b.Join("ECHO")));
  EXPECT_EQ(want, Subjects(cm.root + "/echo"));
  EXPECT_EQ((std::vector<std::string>{"link", "to a point"}), Subjects(b.Join("NETMAIL")));
  std::vector<std::string> cm_net = Subjects(cm.root + "/net");
  EXPECT_EQ((std::vector<std::string>{"-ECHO"}), cm_net);
  // With an error code, a failed clean-up does not throw and so does not fail the test.
  std::error_code ec;
  fs::remove_all(cm.root, ec);
}

}  // namespace
}  // namespace tarkel::e2e

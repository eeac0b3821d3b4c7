// EXPORT and its ARCmail bundling in the situations a working hub meets: two runs in one
// second, a link the mailer keeps busy, nodes of two zones with one packet name, a relative
// archive folder with flow files, and a netmail copy whose name is taken.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_support.h"
#include "msgbase/stored_message.h"

namespace tarkel::e2e {
namespace {

constexpr size_t kHeaderSize = StoredMessageHeader::kSize;

std::string Word(int v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}

// A local message laid out by hand: from Ann at 250/1, with `subject` and `text`.
std::string LocalMessage(const std::string& subject, const std::string& text) {
  std::string m(kHeaderSize, '\0');
  auto put = [&](size_t at, const std::string& s) { m.replace(at, s.size(), s); };
  put(0, "Ann");
  put(36, "All");
  put(72, subject);
  put(144, "14 Dec 26 08:00:00");
  put(168, Word(1));       // origin node
  put(172, Word(250));     // origin net
  put(186, Word(0x0100));  // local
  return m + text;
}

// Node 1:250/1 with the given areas file lines after its board name.
void WriteHub(const TempDir& node, const std::string& areas) {
  WriteFile(node.Join("CONFIG.DOG"),
            "NET 250\r\nNODE 1:250/1\r\nMAIL NETMAIL\r\nFILES INBOUND\r\n");
  fs::create_directories(node.Join("NETMAIL"));
  fs::create_directories(node.Join("INBOUND"));
  fs::create_directories(node.Join("OUT"));
  fs::create_directories(node.Join("PKTS"));
  WriteFile(node.Join("AREAS.BBS"), "Hub\r\n" + areas);
}

RunResult Tarkel(const TempDir& node, const std::vector<std::string>& args,
                 const std::string& time = kFakeTime) {
  RunOptions options;
  options.args = args;
  options.fake_time_text = time;
  return RunTarkel(node.path(), options);
}

// The subjects of the messages of every packet in `archive`, extracted by our pkxarc into a
// fresh folder `scratch`, in member order; the member names in `members`.
std::vector<std::string> ArchivedSubjects(const std::string& archive, const std::string& scratch,
                                          std::vector<std::string>& members) {
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  const RunResult x = RunIn(scratch, {BinaryDir() + "/pkxarc", archive, "*.PKT"},
                            RunEnvironment(scratch, {}));
  EXPECT_EQ(0, x.status) << x.err;
  std::vector<std::string> subjects;
  members = ListFiles(scratch);
  for (const std::string& name : members) {
    const std::optional<std::vector<Packed>> packet =
        ParsePacket(ReadFile(scratch + "/" + name).value_or(""));
    EXPECT_TRUE(packet.has_value()) << name;
    if (!packet) continue;
    for (const Packed& m : *packet) subjects.push_back(m.subject);
  }
  return subjects;
}

// Two runs in the same second name their packets alike; the second packet must join the
// archive beside the first, not in its place, in either way of announcing the archive.
TEST(FieldExportTest, TwoRunsInOneSecondKeepBothPackets) {
  TARKEL_E2E_REQUIRE_FAKETIME();
  const struct {
    std::vector<std::string> args;
    const char* archive;
    const char* why;
  } cases[] = {
      {{"EXPORT", "AREAS.BBS", "-Q", "-P", "PKTS", "-A"}, "0000fff7.MO1", "attach messages"},
      {{"EXPORT", "AREAS.BBS", "-Q", "-P", "PKTS", "-D", "OUT", "-I", "-A"}, "OUT/0000fff7.MO1",
       "flow files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir node;
    WriteHub(node, "ECHO ECHO 250/10\r\n");
    WriteFile(node.Join("ECHO/2.MSG"), LocalMessage("First", "The first run's message.\r"));
    const RunResult first = Tarkel(node, c.args);
    ASSERT_EQ(0, first.status) << first.out;
    WriteFile(node.Join("ECHO/3.MSG"), LocalMessage("Second", "The second run's message.\r"));
    const RunResult second = Tarkel(node, c.args);  // the same second by the clock
    ASSERT_EQ(0, second.status) << second.out;
    EXPECT_NE(std::string::npos, second.out.find("Adding to archive")) << second.out;

    std::vector<std::string> members;
    EXPECT_EQ((std::vector<std::string>{"First", "Second"}),
              ArchivedSubjects(node.Join(c.archive), node.Join("x"), members));
    EXPECT_EQ((std::vector<std::string>{"14090700.PKT", "14090701.PKT"}), members);
    EXPECT_TRUE(ListFiles(node.Join("PKTS")).empty());
  }
}

// Nodes 1:250/12 and 2:250/12 of one area share the packet name where no zone folder parts
// them: both copies go into the one packet, in the archive they share.
TEST(FieldExportTest, NodesOfTwoZonesWithOnePacketNameShareThePacket) {
  TARKEL_E2E_REQUIRE_FAKETIME();
  TempDir node;
  WriteHub(node, "ECHO ECHO 1:250/12 2:250/12 250/13\r\nECHO2 ECHO2 1:250/12 2:250/12\r\n");
  WriteFile(node.Join("ECHO/2.MSG"), LocalMessage("One", "For both zones.\r"));
  WriteFile(node.Join("ECHO2/2.MSG"), LocalMessage("Two", "In the next area too.\r"));
  const RunResult run = Tarkel(node, {"EXPORT", "AREAS.BBS", "-P", "PKTS", "-A"});
  ASSERT_EQ(0, run.status) << run.out;
  EXPECT_NE(std::string::npos,
            run.out.find("Exporting 2 messages created 5 outbound messages")) << run.out;
  std::vector<std::string> members;
  EXPECT_EQ((std::vector<std::string>{"One", "One", "Two", "Two"}),
            ArchivedSubjects(node.Join("0000fff5.MO1"), node.Join("x"), members));
  EXPECT_EQ(1u, members.size());
  EXPECT_EQ((std::vector<std::string>{"One"}),
            ArchivedSubjects(node.Join("0000fff4.MO1"), node.Join("x"), members));
}

// While the mailer holds a link's busy flag, only that link's mail waits (aside, where the
// mailer does not take it); every other link and area goes on, and the run ends as usual.
// A later run hands the waiting mail to the link, once and whole.
TEST(FieldExportTest, BusyLinkWaitsAndTheRestGoesOn) {
  TARKEL_E2E_REQUIRE_FAKETIME();
  TempDir node;
  WriteHub(node, "ECHO ECHO 250/10 250/20\r\nECHO2 ECHO2 250/20\r\nECHO3 ECHO3 250/10\r\n");
  WriteFile(node.Join("ECHO/2.MSG"), LocalMessage("A", "Area one.\r"));
  WriteFile(node.Join("ECHO2/2.MSG"), LocalMessage("B", "Area two.\r"));
  WriteFile(node.Join("ECHO3/2.MSG"), LocalMessage("C", "Area three.\r"));
  WriteFile(node.Join("OUT/00fa000a.bsy"), "4711\n");  // the mailer's
  const RunResult busy = Tarkel(node, {"EXPORT", "AREAS.BBS", "-Q", "-O", "OUT"});
  EXPECT_EQ(0, busy.status) << busy.out;
  EXPECT_EQ(1u, [&] {
    size_t n = 0;
    for (size_t at = 0; (at = busy.out.find("Node 250/10 is busy", at)) != std::string::npos;
         ++at) {
      ++n;
    }
    return n;
  }()) << busy.out;
  EXPECT_NE(std::string::npos,
            busy.out.find("\nNode 250/10 is busy - its mail waits for the next run\n"))
      << busy.out;
  EXPECT_NE(std::string::npos, busy.out.find("message area 'ECHO3'")) << busy.out;
  EXPECT_EQ((std::vector<std::string>{"00fa000a.WT$", "00fa000a.bsy", "00fa0014.OUT"}),
            ListFiles(node.Join("OUT")));
  const auto subjects = [&](const std::string& name) {
    std::vector<std::string> out;
    for (const Packed& m : ParsePacket(ReadFile(node.Join(name)).value_or("")).value_or(
             std::vector<Packed>{})) {
      out.push_back(m.subject);
    }
    return out;
  };
  EXPECT_EQ((std::vector<std::string>{"A", "B"}), subjects("OUT/00fa0014.OUT"));
  EXPECT_EQ((std::vector<std::string>{"A", "C"}), subjects("OUT/00fa000a.WT$"));

  // The mailer lets go: the next run gives the link what waited, and nothing twice.
  fs::remove(node.Join("OUT/00fa000a.bsy"));
  const RunResult free = Tarkel(node, {"EXPORT", "AREAS.BBS", "-Q", "-O", "OUT"});
  EXPECT_EQ(0, free.status) << free.out;
  EXPECT_EQ((std::vector<std::string>{"00fa000a.OUT", "00fa0014.OUT"}),
            ListFiles(node.Join("OUT")));
  EXPECT_EQ((std::vector<std::string>{"A", "C"}), subjects("OUT/00fa000a.OUT"));
  EXPECT_EQ((std::vector<std::string>{"A", "B"}), subjects("OUT/00fa0014.OUT"));

  // With flow files: the busy link's packet keeps waiting, the other link's is bundled.
  WriteFile(node.Join("ECHO/3.MSG"), LocalMessage("D", "Bundled for one link only.\r"));
  WriteFile(node.Join("OUT/00fa000a.bsy"), "4711\n");
  const RunResult flow =
      Tarkel(node, {"EXPORT", "AREAS.BBS", "-Q", "-P", "PKTS", "-D", "OUT", "-I", "-A"});
  EXPECT_EQ(0, flow.status) << flow.out;
  EXPECT_NE(std::string::npos,
            flow.out.find("ARCmailing to 250/10\nNode 250/10 is busy - its mail waits for the "
                          "next run\nARCmailing to 250/20\n"))
      << flow.out;
  EXPECT_EQ((std::vector<std::string>{"00fa000a.FS$"}), ListFiles(node.Join("PKTS")));
  EXPECT_TRUE(fs::exists(node.Join("OUT/0000ffed.MO1")));
  EXPECT_TRUE(fs::exists(node.Join("OUT/00fa0014.FLO")));
  EXPECT_FALSE(fs::exists(node.Join("OUT/00fa000a.FLO")));
}

// A relative -D with flow files: the lines name the archive absolutely, so a mailer running
// elsewhere finds it; an archive that a line names elsewhere (the mailer cannot follow it)
// gets a line of its own once, not one per run.
TEST(FieldExportTest, FlowLinesNameArchivesAbsolutely) {
  TARKEL_E2E_REQUIRE_FAKETIME();
  TempDir node;
  WriteHub(node, "ECHO ECHO 250/10\r\n");
  fs::create_directories(node.Join("ARC"));
  const std::vector<std::string> args = {"EXPORT", "AREAS.BBS", "-Q", "-P", "PKTS", "-D", "ARC",
                                         "-I", "-A"};
  const std::string archive = node.Join("ARC/0000fff7.MO1");
  const std::string line = "#" + archive + "\n";
  WriteFile(node.Join("ECHO/2.MSG"), LocalMessage("First", "One.\r"));
  const RunResult first = Tarkel(node, args);
  ASSERT_EQ(0, first.status) << first.out;
  EXPECT_NE(std::string::npos, first.out.find("Creating new archive '" + archive + "'\n"))
      << first.out;
  EXPECT_EQ(line, ReadFile(node.Join("ARC/00fa000a.FLO")).value_or(""));

  // As an earlier run left it: the one line names the archive where the mailer cannot find it.
  WriteFile(node.Join("ARC/00fa000a.FLO"), "#ARC/0000fff7.MO1\n");
  WriteFile(node.Join("ECHO/3.MSG"), LocalMessage("Second", "Two.\r"));
  const RunResult second = Tarkel(node, args, "2026-12-14 09:30:00");
  ASSERT_EQ(0, second.status) << second.out;
  EXPECT_NE(std::string::npos,
            second.out.find("Adding to archive '" + archive + "' for node 250/10\n"))
      << second.out;
  EXPECT_EQ("#ARC/0000fff7.MO1\n" + line, ReadFile(node.Join("ARC/00fa000a.FLO")).value_or(""));

  // Listed now: the next packet joins the archive without another line.
  WriteFile(node.Join("ECHO/4.MSG"), LocalMessage("Third", "Three.\r"));
  const RunResult third = Tarkel(node, args, "2026-12-14 09:45:00");
  ASSERT_EQ(0, third.status) << third.out;
  EXPECT_EQ("#ARC/0000fff7.MO1\n" + line, ReadFile(node.Join("ARC/00fa000a.FLO")).value_or(""));
}

// A netmail copy whose name a folder holds cannot be opened: the line says so (not a full
// disk), the run ends with 2, and the folder stays.
TEST(FieldExportTest, NetmailCopyWhoseNameIsTakenCannotBeOpened) {
  TARKEL_E2E_REQUIRE_FAKETIME();
  TempDir node;
  WriteHub(node, "ECHO ECHO 250/10\r\n");
  fs::create_directories(node.Join("NETMAIL/1.MSG"));
  WriteFile(node.Join("ECHO/2.MSG"), LocalMessage("Hi", "To the netmail area.\r"));
  const RunResult run = Tarkel(node, {"EXPORT", "AREAS.BBS", "-Q"});
  EXPECT_EQ(2, run.status) << run.out;
  EXPECT_NE(std::string::npos, run.out.find(" (MAIL:0001.MSG)\nNETMAIL/1.MSG could not be "
                                            "opened - exiting\n"))
      << run.out;
  EXPECT_EQ(std::string::npos, run.out.find("Disk Full")) << run.out;
  EXPECT_TRUE(fs::is_directory(node.Join("NETMAIL/1.MSG")));
  EXPECT_EQ((std::vector<std::string>{}), ListFiles(node.Join("NETMAIL")));
}

}  // namespace
}  // namespace tarkel::e2e

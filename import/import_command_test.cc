/*
 * Runs the import command end to end on real files and checks what an operator would see: the exit
 * status, the log text and which files remain. A test first lays out packets, archives or messages
 * beside the shared configuration, then calls the command, then reads the directories back. Most
 * cases go through the fixture's context. The last two tests build their own platform round a file
 * system whose removals can be made to fail, and run the command repeatedly over the same
 * directories to follow the toss journal from run to run.
 */
#include "import/import_command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "import/testing/import_fixture.h"
#include "import/toss_journal.h"
#include "platform/testing/failing_file_system.h"

namespace tarkel {
namespace {

using testing::Packed;
using testing::PacketBytes;
using testing::StoredBytes;

// Replaces the default message text, and that alone changes the route: a plain Packed() is logged
// as going to ECHO, while a message built here is logged as going to MAIL.
Packed NetmailFrom(const std::string& text) {
  Packed m;
  m.text = text;
  return m;
}

// Gives each test one node, 100/1, with a netmail directory, an inbound directory and two echo
// areas. Tests add their own mail after SetUp and before calling Import.
class ImportCommandTest : public testing::ImportFixture {
 protected:
  void SetUp() override {
    ImportFixture::SetUp();
    // The node number matters beyond the packets: archive names are decoded relative to 100/1. The
    // directories are given in lower case here, but the log and the tests name them NETMAIL and
    // INBOUND.
    WriteFile("CONFIG.DOG",
              "NET 100\r\nNODE 100/1\r\nBAUD 2400\r\nMAIL netmail\r\nFILES inbound\r\n");
    // The password line makes 200/7 a node whose packets can be rejected. 200/5 has no such line
    // and is linked to both areas, so its packets are accepted.
    WriteFile("AREAS.BBS",
              "Test Board ! Chief Sysop\r\n-PASSWORD=200/7 SECRET\r\n"
              "ECHO ECHO 200/5\r\nOTHER OTHER 200/5\r\n");
    MakeDir("ECHO");
    MakeDir("OTHER");
  }

  // NewCommand comes before ctx() is read because option parsing switches settings on and does not
  // switch them off: a second import on the same context would inherit the first one's flags.
  // Afterwards ctx() still shows the settings of the latest import.
  Outcome Import(const std::vector<std::string>& words) {
    NewCommand();
    return RunImportCommand(ctx(), words);
  }

  // A packet from 200/7 without the password it must carry.
  static std::string BadPasswordPacket() {
    // The numbers are the sender, 200/7, and the destination, 100/1.
    return PacketBytes({NetmailFrom("never stored")}, "", 200, 7, 100, 1);
  }
};

// Places one piece of mail in the path of the netmail, loose-packet and inbound passes, plus a
// packet to be rejected, so that the order of the log lines proves the order of the passes.
TEST_F(ImportCommandTest, TossesEverythingInOrder) {
  // This message takes number 1 in NETMAIL, so the netmail from packet 00000002 becomes 2.MSG and
  // the bad-packet notice 3.MSG.
  WriteFile("NETMAIL/1.MSG", StoredBytes{.text = "plain netmail"}.Bytes());
  WriteFile("00000001.PKT", PacketBytes({Packed()}));
  WriteFile("INBOUND/00000002.PKT", PacketBytes({NetmailFrom("netmail")}));
  WriteFile("INBOUND/00000003.PKT", BadPasswordPacket());
  const Outcome o = Import({"IMPORT", "AREAS.BBS", "-F", "AREAS.LST"});
  EXPECT_FALSE(o.fatal);
  // 1 means that echomail was stored. The rejected packet was renamed, which does not count as
  // left alone; otherwise the status would be 2.
  EXPECT_EQ(1, o.status);
  // An empty echo area starts at 2.MSG, unlike NETMAIL, where numbering starts at 1. The total of
  // 2 covers the echomail and the netmail from packets; the message already lying in NETMAIL and
  // the rejected one are not counted.
  EXPECT_EQ(
      "Importing Messages to Tarkel System:\n\n"
      "Processing messages numbered 1-1 in MAIL area 'NETMAIL'\n"
      "Tossing packet './00000001.PKT'\n"
      "Found 0 messages in area ECHO\n"
      "MAIL PKT ./00000001.PKT:MSG 1 -=> ECHO:2.MSG\n"
      "Tossing packet 'INBOUND/00000002.PKT'\n"
      "MAIL PKT INBOUND/00000002.PKT:MSG 1 -=> MAIL:2.MSG from 200/5\n"
      "Tossing packet 'INBOUND/00000003.PKT'\n"
      "Packet 'INBOUND/00000003.PKT' does not have proper password for node 200/7\n"
      "Problem with packet 'INBOUND/00000003.PKT' renamed 'INBOUND/00000003.BAD'\n"
      "\nImporting 2 messages with 0 dups took 00:00:00\n",
      Log());
  EXPECT_FALSE(Exists("00000001.PKT"));
  EXPECT_EQ((std::vector<std::string>{"00000003.BAD"}), List("INBOUND"));
  // OTHER is missing because no mail reached it during this run.
  EXPECT_EQ("ECHO\r\n", ReadFile("AREAS.LST"));
  EXPECT_EQ((std::vector<std::string>{"1.MSG", "2.MSG", "3.MSG"}), List("NETMAIL"));
  // In a stored message the subject follows two name fields of 36 bytes, so it starts at offset
  // 72, and it is 72 bytes long.
  EXPECT_EQ("Bad Packet(s) Encountered", testing::FieldAt(ReadFile("NETMAIL/3.MSG"), 72, 72));
}

// These runs all stop before anything is tossed. Options are parsed before the areas file is
// loaded, so a usage error is reported without a word about the areas file's content.
TEST_F(ImportCommandTest, OptionsAndUsage) {
  const std::string usage = "Usage: TK IMPORT file [-O/N] [-D dups] [-F filename] [-A arc_cmd]\n";
  const std::string heading = "Importing Messages to Tarkel System:\n\n";
  const struct {
    std::vector<std::string> words;
    std::string log_after_heading;
  } cases[] = {
      {{"IMPORT", "AREAS.BBS", "EXTRA"}, usage},
      {{"TOSS", "-K", "-X"},
       "No AREAS file specified, using AREAS.BBS as default\nDon't understand '-X'\n" + usage},
      {{"IMPORT", "AREAS.BBS", "-D"}, usage},
      {{"IMPORT", "AREAS.BBS", "-F"}, usage},
      {{"IMPORT", "NOSUCH.BBS"}, "Could not process AREAS file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.back());
    // The log grows across the imports of this test, so its length is noted to compare just the
    // part the current case adds.
    const size_t before = Log().size();
    const Outcome o = Import(c.words);
    EXPECT_TRUE(o.fatal);
    EXPECT_EQ(2, o.status);
    EXPECT_EQ(heading + c.log_after_heading, Log().substr(before));
  }
}

// The configuration is read first: although no areas file is named, the log does not get as far as
// the line about the default one.
TEST_F(ImportCommandTest, NoConfigurationIsFatal) {
  std::remove("CONFIG.DOG");
  const Outcome o = Import({"IMPORT"});
  EXPECT_TRUE(o.fatal);
  EXPECT_EQ(2, o.status);
  EXPECT_EQ(
      "Importing Messages to Tarkel System:\n\n"
      "Can't find a SEAdog CONFIG.DOG, or a Fido MAIL.SYS file\n",
      Log());
}

// The first run uses a lower-case -d, which must work like -D. With -D 0 the echomail is still
// stored, as status 1 shows, but no duplicate file is written; the one from the first run is
// deleted beforehand so that its absence proves this.
TEST_F(ImportCommandTest, DupWindowOption) {
  WriteFile("INBOUND/00000001.PKT", PacketBytes({Packed()}));
  EXPECT_EQ(1, Import({"IMPORT", "AREAS.BBS", "-d", "3", "-M"}).status);
  EXPECT_EQ(4u + 30u, ReadFile("ECHO/TARKDUPS.DAT").size());
  WriteFile("INBOUND/00000001.PKT", PacketBytes({Packed{.subject = "Other"}}));
  std::remove("ECHO/TARKDUPS.DAT");
  EXPECT_EQ(1, Import({"IMPORT", "AREAS.BBS", "-D", "0"}).status);
  EXPECT_FALSE(Exists("ECHO/TARKDUPS.DAT"));
}

TEST_F(ImportCommandTest, RejectedPacketsThatCannotBeRenamedStay) {
  // The target name is already taken, so renaming 00000003.PKT must fail rather than overwrite the
  // older file.
  WriteFile("INBOUND/00000003.BAD", "kept from before");
  WriteFile("INBOUND/00000003.PKT", BadPasswordPacket());
  WriteFile("INBOUND/BAD1.PKT", BadPasswordPacket());
  WriteFile("INBOUND/00000004.PKT", PacketBytes({NetmailFrom("netmail")}));
  const Outcome o = Import({"IMPORT", "AREAS.BBS", "-F", "AREAS.LST"});
  // Rejected packets that stay under their own names do not raise the status to 2.
  EXPECT_EQ(0, o.status);  // only netmail stored
  const std::string log = Log();
  EXPECT_NE(std::string::npos,
            log.find("Problem with packet 'INBOUND/00000003.PKT' rename failed - continuing\n"
                     "Tossing packet 'INBOUND/00000004.PKT'\n"));
  EXPECT_NE(std::string::npos, log.find("Problem with packet 'INBOUND/BAD1.PKT' - continuing\n"));
  EXPECT_EQ((std::vector<std::string>{"00000003.BAD", "00000003.PKT", "BAD1.PKT"}),
            List("INBOUND"));
  EXPECT_EQ("kept from before", ReadFile("INBOUND/00000003.BAD"));
  EXPECT_FALSE(Exists("AREAS.LST"));  // no area received mail
}

TEST_F(ImportCommandTest, DamagedOrUnstorablePacketsAreKept) {
  const std::string two = PacketBytes({Packed(), Packed{.subject = "Two"}});
  // Cutting off the last five bytes damages the second message and leaves the first whole. The
  // first is therefore stored before the packet is found to be short, and it stays stored.
  WriteFile("INBOUND/00000005.PKT", two.substr(0, two.size() - 5));
  WriteFile("INBOUND/00000006.PKT", PacketBytes({NetmailFrom("nowhere to go")}));
  // Without this directory two things fail: storing the netmail of packet 00000006, and writing
  // the notice about the bad packets. Neither is fatal. The lost message is not counted, so the
  // summary reports 1, and the echomail still gives status 1.
  std::filesystem::remove("NETMAIL");
  const Outcome o = Import({"IMPORT", "AREAS.BBS"});
  EXPECT_EQ(1, o.status);
  EXPECT_EQ(
      "Importing Messages to Tarkel System:\n\n"
      "No messages to process\n"
      "Tossing packet 'INBOUND/00000005.PKT'\n"
      "Found 0 messages in area ECHO\n"
      "MAIL PKT INBOUND/00000005.PKT:MSG 1 -=> ECHO:2.MSG\n"
      "Packet 'INBOUND/00000005.PKT' was a short packet\n"
      "Problem with packet 'INBOUND/00000005.PKT' renamed 'INBOUND/00000005.BAD'\n"
      "Tossing packet 'INBOUND/00000006.PKT'\n"
      "MAIL PKT INBOUND/00000006.PKT:MSG 1 -=> MAIL:1.MSG from 200/5\n"
      "Cannot open file 'NETMAIL/1.MSG' for message.  Message lost\n"
      "Problem with packet 'INBOUND/00000006.PKT' renamed 'INBOUND/00000006.BAD'\n"
      "\nCould not create message about bad packet!\n"
      "\nImporting 1 messages with 0 dups took 00:00:00\n",
      Log());
  EXPECT_EQ((std::vector<std::string>{"00000005.BAD", "00000006.BAD"}), List("INBOUND"));
}

// A store failure of this kind ends the run, unlike the lost netmail in the test before. The
// packet has to survive because its message was stored nowhere.
TEST_F(ImportCommandTest, FatalStoreLeavesThePacket) {
  WriteFile("INBOUND/00000001.PKT", PacketBytes({Packed()}));
  std::filesystem::remove("ECHO");
  MakeDir("ECHO/2.MSG");  // the area directory is there, but its next message cannot be
  const Outcome o = Import({"IMPORT", "AREAS.BBS"});
  EXPECT_TRUE(o.fatal);
  EXPECT_EQ(2, o.status);
  EXPECT_NE(std::string::npos, Log().find("\nECHO/2.MSG could not be opened - exiting\n"));
  EXPECT_TRUE(Exists("INBOUND/00000001.PKT"));
}

// An archive name holds two 16-bit hexadecimal numbers that are added to the own net and node:
// 0000000A gives 100/(1+10) = 100/11, and FFFF0000 wraps round to net 99, node 1. Archives are
// taken by weekday, not by name. 0000001G.MO1 (G is no hexadecimal digit) and 00000001.MO! (no
// final digit) are passed over.
TEST_F(ImportCommandTest, UnpacksArcmailDayByDay) {
  for (const char* name : {"0000000A.TU3", "0000001G.MO1", "00000001.MO!", "FFFF0000.MO1",
                           "00000002.WE1", "00000003.FR1"}) {
    WriteFile(std::string("INBOUND/") + name, "archive");
  }
  // The archiver leaves a packet named after the archive; 00000002.WE1 fails after
  // extracting its packet, the packet of 00000003.FR1 is rejected.
  runner_.SetAction([this](const std::vector<std::string>& words) {
    // The last word is the "*.PKT" pattern, so the archive is the one before it. Its final 12
    // characters are the 8-character stem, the dot and the 3-character extension.
    const std::string archive = words.at(words.size() - 2);
    const std::string stem = archive.substr(archive.size() - 12, 8);
    WriteFile(stem + ".PKT", stem == "00000003" ? BadPasswordPacket()
                                                : PacketBytes({NetmailFrom("from " + stem)}));
    return stem == "00000002" ? 1 : 0;
  });
  const Outcome o = Import({"IMPORT", "AREAS.BBS", "-A"});
  EXPECT_EQ(3, o.status);  // the archiver failed on one archive; a script must notice
  // The packet from 00000002.WE1 is tossed even though the archiver reported failure, but the
  // archive stays. 00000003.FR1 stays too, since its one packet was rejected. That does not count
  // as left alone, or the status would be 2.
  EXPECT_EQ(
      "Importing Messages to Tarkel System:\n\n"
      "No messages to process\n"
      "Unpacking packet 'INBOUND/FFFF0000.MO1' from 99/1\n"
      "Tossing packet './FFFF0000.PKT'\n"
      "MAIL PKT ./FFFF0000.PKT:MSG 1 -=> MAIL:1.MSG from 200/5\n"
      "\nTossing successful - deleting ARCmail packet 'INBOUND/FFFF0000.MO1'\n"
      "Unpacking packet 'INBOUND/0000000A.TU3' from 100/11\n"
      "Tossing packet './0000000A.PKT'\n"
      "MAIL PKT ./0000000A.PKT:MSG 1 -=> MAIL:2.MSG from 200/5\n"
      "\nTossing successful - deleting ARCmail packet 'INBOUND/0000000A.TU3'\n"
      "Unpacking packet 'INBOUND/00000002.WE1' from 100/3\n"
      "\nError while attempting to unARC 'INBOUND/00000002.WE1'\n"
      "'INBOUND/00000002.WE1' will be left intact for future processing\n"
      "Tossing packet './00000002.PKT'\n"
      "MAIL PKT ./00000002.PKT:MSG 1 -=> MAIL:3.MSG from 200/5\n"
      "Unpacking packet 'INBOUND/00000003.FR1' from 100/4\n"
      "Tossing packet './00000003.PKT'\n"
      "Packet './00000003.PKT' does not have proper password for node 200/7\n"
      "Problem with packet './00000003.PKT' renamed './00000003.BAD'\n"
      "\nNo ARCmail packets from 'INBOUND/00000003.FR1' - ARCHIVE NOT REMOVED!\n"
      "\nImporting 3 messages with 0 dups took 00:00:00\n",
      Log());
  EXPECT_EQ(
      (std::vector<std::string>{"00000001.MO!", "00000002.WE1", "00000003.FR1", "0000001G.MO1"}),
      List("INBOUND"));
  // Four runs for six files: the two names that do not decode never reach the archiver.
  ASSERT_EQ(4u, runner_.runs().size());
  EXPECT_EQ((std::vector<std::string>{"PKXARC", ctx().os.files.HostPath("INBOUND/FFFF0000.MO1"),
                                      "*.PKT"}),
            runner_.runs()[0]);
  EXPECT_TRUE(Exists("NETMAIL/4.MSG"));  // the notice about ./00000003.BAD
}

TEST_F(ImportCommandTest, EverythingAfterDashAGoesToTheArchiver) {
  WriteFile("INBOUND/00000001.SU1", "archive");
  WriteFile("INBOUND/00000001.PKT", PacketBytes({NetmailFrom("")}));
  runner_.SetAction([this](const std::vector<std::string>&) {
    // 3725 seconds are 1 hour (3600), 2 minutes (120) and 5 seconds, printed as 01:02:05.
    clock_.Advance(3725);  // the summary counts from before the netmail pass
    return 0;
  });
  // -S stands before -A and is an option of the import; -K stands after it and is passed on, so
  // the setting it would switch on stays 0. The word after IMPORT starts with a dash, so the
  // default areas file is used.
  EXPECT_EQ(0, Import({"IMPORT", "-S", "-A", "mypk", "-e", "-K"}).status);
  EXPECT_NE(std::string::npos, Log().find("\nImporting 1 messages with 0 dups took 01:02:05\n"));
  ASSERT_EQ(1u, runner_.runs().size());
  EXPECT_EQ((std::vector<std::string>{"mypk", "-e", "-K",
                                      ctx().os.files.HostPath("INBOUND/00000001.SU1"), "*.PKT"}),
            runner_.runs()[0]);
  EXPECT_EQ(0, ctx().settings.DropEmptyMessages);
  EXPECT_EQ(1, ctx().settings.SecureToss);
  EXPECT_EQ("", TextOf("NETMAIL/1.MSG"));  // the empty message was stored, not dropped
}

// The sender of an archive's echomail is the node its name decodes to when the areas file knows
// that node; a name that decodes to no such node (a serial number, as today's tossers write)
// leaves the sender to each packet's header, as for a loose packet.
TEST_F(ImportCommandTest, SecureTossTakesTheSenderOfASerialNamedBundleFromItsPackets) {
  MakeDir("BAD");
  // BAD_MSGS lists no node. It receives echomail from a sender that is not linked to the area
  // named in the message.
  WriteFile("AREAS.BBS",
            "Test Board ! Chief Sysop\r\nECHO ECHO 200/5\r\nBAD BAD_MSGS\r\n");
  // Worked from node 100/1: 00640004 gives net 100+100 and node 1+4, the linked 200/5, which then
  // outranks the header's 200/9. 6B222491 gives 27526/9362, which the areas file does not know, so
  // the header decides.
  const struct {
    const char* name;
    int header_net, header_node;
    const char* where;  // the directory that gets the message
    const char* why;
  } cases[] = {
      {"6B222491.WE0", 200, 5, "ECHO", "a serial number: the packet names the linked node"},
      {"6B222492.WE0", 200, 9, "BAD", "a serial number: the packet names a node not linked"},
      {"00640004.WE0", 200, 9, "ECHO", "the name decodes to the linked node 200/5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case sends the same message. Clearing the areas also removes their duplicate files, so
    // that a later case is not taken for a duplicate, and restarts the numbering at 2.MSG.
    std::filesystem::remove_all("ECHO");
    std::filesystem::remove_all("BAD");
    MakeDir("ECHO");
    MakeDir("BAD");
    WriteFile(std::string("INBOUND/") + c.name, "archive");
    const std::string packet = PacketBytes({Packed()}, "", c.header_net, c.header_node, 100, 1);
    runner_.SetAction([&](const std::vector<std::string>&) {
      WriteFile("6B220001.PKT", packet);
      return 0;
    });
    (void)Import({"IMPORT", "AREAS.BBS", "-S", "-A"});
    EXPECT_TRUE(Exists(std::string(c.where) + "/2.MSG")) << Log();
    // The archive goes in all cases, also when its message ended up in BAD.
    EXPECT_TRUE(List("INBOUND").empty());
  }
}

// A packet whose mail was stored but that cannot be removed is never tossed again: the toss
// journal remembers it, each run says so, and the run ends with status 2 until it is gone.
TEST_F(ImportCommandTest, TossedPacketThatCannotBeRemovedIsNotTossedAgain) {
  platform::testing::FailingFileSystem files(platform::HostPlatform().files);
  // Removing this one packet fails from the first attempt on, until Heal is called; other removals
  // work.
  files.FailFrom(platform::testing::Call::kRemove, 1, "00000002.PKT");
  platform::Platform os{files, runner_, clock_, host_};
  BufferedFiles io(files);
  char* text = nullptr;
  size_t size = 0;
  // The stream brings text and size up to date when it is flushed, hence the flushes before they
  // are read. The buffer may move as it grows, so the lambda keeps an offset and not a pointer.
  std::FILE* log = open_memstream(&text, &size);
  auto import = [&]() {
    std::fflush(log);
    const size_t before = size;
    // A new context per call stands for a separate run of the program; what one run knows of the
    // last comes from the files on disk and from kept_.
    CommandContext run(kept_, os, io, log, false);
    const Outcome o = RunImportCommand(run, {"IMPORT", "AREAS.BBS"});
    std::fflush(log);
    EXPECT_FALSE(o.fatal);
    return std::to_string(o.status) + ":" + std::string(text + before, size - before);
  };
  const std::string heading = "Importing Messages to Tarkel System:\n\nNo messages to process\n";
  const std::string summary = "\nImporting 1 messages with 0 dups took 00:00:00\n";
  const std::string nothing = "\nImporting 0 messages with 0 dups took 00:00:00\n";

  WriteFile("INBOUND/00000002.PKT", PacketBytes({Packed()}));
  EXPECT_EQ("2:" + heading +
                "Tossing packet 'INBOUND/00000002.PKT'\n"
                "Found 0 messages in area ECHO\n"
                "MAIL PKT INBOUND/00000002.PKT:MSG 1 -=> ECHO:2.MSG\n"
                "Could not remove tossed packet 'INBOUND/00000002.PKT': Input/output error - it "
                "will not be tossed again\n" +
                summary,
            import());
  EXPECT_TRUE(Exists(kTossJournalName));

  const std::string still =
      "Packet 'INBOUND/00000002.PKT' was tossed by an earlier run and cannot be removed: "
      "Input/output error - left alone\n";
  // Run twice, because the journal entry must also survive a run that merely reports it. The
  // summary shows 0 dups: the packet is not tossed and then caught by the duplicate check, it is
  // not tossed at all.
  EXPECT_EQ("2:" + heading + still + nothing, import());
  EXPECT_EQ("2:" + heading + still + nothing, import());
  EXPECT_EQ((std::vector<std::string>{"2.MSG", "TARKDUPS.DAT"}), List("ECHO"));

  // Another packet under that name is new mail.
  WriteFile("INBOUND/00000002.PKT", PacketBytes({NetmailFrom("new")}));
  EXPECT_EQ("2:" + heading +
                "Tossing packet 'INBOUND/00000002.PKT'\n"
                "MAIL PKT INBOUND/00000002.PKT:MSG 1 -=> MAIL:1.MSG from 200/5\n"
                "Could not remove tossed packet 'INBOUND/00000002.PKT': Input/output error - it "
                "will not be tossed again\n" +
                summary,
            import());
  // The shared heading no longer fits, since NETMAIL now holds the message stored by the run
  // before.
  EXPECT_EQ("2:Importing Messages to Tarkel System:\n\n"
            "Processing messages numbered 1-1 in MAIL area 'NETMAIL'\n" +
                still + nothing,
            import());

  // Once it can be removed, it goes, and so does the journal.
  files.Heal();
  // The status falls to 0: nothing is left alone any more, and this run stored no echomail.
  EXPECT_EQ("0:Importing Messages to Tarkel System:\n\n"
            "Processing messages numbered 1-1 in MAIL area 'NETMAIL'\n"
            "Removed 'INBOUND/00000002.PKT', tossed by an earlier run\n" +
                nothing,
            import());
  EXPECT_TRUE(List("INBOUND").empty());
  EXPECT_FALSE(Exists(kTossJournalName));
  EXPECT_EQ((std::vector<std::string>{"1.MSG"}), List("NETMAIL"));
  std::fclose(log);
  // The buffer belongs to the caller and may be freed once the stream is closed.
  std::free(text);
}

// The same for an archive whose packets were tossed: it is not unpacked again.
TEST_F(ImportCommandTest, UnpackedArchiveThatCannotBeRemovedIsNotUnpackedAgain) {
  platform::testing::FailingFileSystem files(platform::HostPlatform().files);
  files.FailFrom(platform::testing::Call::kRemove, 1, "00000001.MO1");
  platform::Platform os{files, runner_, clock_, host_};
  BufferedFiles io(files);
  std::FILE* log = std::tmpfile();
  auto import = [&]() {
    CommandContext run(kept_, os, io, log, false);
    return RunImportCommand(run, {"IMPORT", "AREAS.BBS", "-A"}).status;
  };
  WriteFile("INBOUND/00000001.MO1", "archive");
  // Would produce the same packet again if it were called again, so a second unpacking would show
  // in the count of runs below.
  runner_.SetAction([this](const std::vector<std::string>&) {
    WriteFile("00000001.PKT", PacketBytes({Packed()}));
    return 0;
  });
  EXPECT_EQ(2, import());
  EXPECT_EQ(2, import());
  files.Heal();
  EXPECT_EQ(0, import());
  // One archiver call across three imports: the second reported the archive, and the third removed
  // it.
  EXPECT_EQ(1u, runner_.runs().size());
  EXPECT_TRUE(List("INBOUND").empty());
  EXPECT_EQ((std::vector<std::string>{"2.MSG", "TARKDUPS.DAT"}), List("ECHO"));
  EXPECT_FALSE(Exists(kTossJournalName));
  // The log was written through this same stream, so it must be repositioned before it is read.
  std::rewind(log);
  std::string text;
  // c is an int so that EOF stays distinct from every byte value.
  for (int c; (c = std::fgetc(log)) != EOF;) text += static_cast<char>(c);
  std::fclose(log);
  EXPECT_NE(std::string::npos,
            text.find("Could not remove 'INBOUND/00000001.MO1': Input/output error - it will not "
                      "be unpacked again\n"));
  EXPECT_NE(std::string::npos,
            text.find("Archive 'INBOUND/00000001.MO1' was unpacked by an earlier run and cannot be "
                      "removed: Input/output error - left alone\n"));
  EXPECT_NE(std::string::npos,
            text.find("Removed 'INBOUND/00000001.MO1', unpacked by an earlier run\n"));
}

}  // namespace
}  // namespace tarkel

// Tests of the mailer configuration readers against real files in a temporary directory.
#include "config/mailer_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "config/testing/config_fixture.h"

namespace tarkel {
namespace {

// Checks the mailer configuration readers end to end: a test writes CONFIG.DOG, MAIL.SYS or
// SYSTEMn.BBS bytes, runs a reader, then compares the resulting settings, return code and log
// text. The static helpers build binary records of the exact size the readers demand, and
// Addresses flattens the address columns into one comparable string. Table-driven tests run
// several cases in one fixture, so they call NewCommand before a read that fills the
// configuration, and where the log is checked per case they compare only the text added since the
// case began.
class MailerConfigTest : public ConfigFixture {
 protected:
  // The own addresses as "zone:net/node" words, in order.
  std::string Addresses() {
    const SystemConfig& c = config();
    std::string out;
    // AddressCount decides how many entries are valid; the columns themselves may be longer.
    for (int i = 0; i < c.AddressCount; ++i) {
      if (!out.empty()) out += ' ';
      out += std::to_string(c.Zones[i]) + ":" + std::to_string(c.Nets[i]) + "/" +
             std::to_string(c.Nodes[i]);
    }
    return out;
  }

  // A MAIL.SYS record: node, 6 unused bytes, two 80-byte paths, net, alternate node and net.
  static std::string MailSys(int net, int node, const std::string& message_path,
                             const std::string& file_path, int alt_net, int alt_node) {
    // The sizes add up to 2 + 6 + 80 + 80 + 2 + 2 + 2 = 174, the least ReadMailSys accepts. The
    // record stores node before net in both pairs, while the parameters take the main net before
    // its node, so keep the two orders apart when editing. The filler is not zero, so a field read
    // from the wrong offset shows up.
    return Le16(node) + std::string(6, '\x55') + Field(message_path, 80) + Field(file_path, 80) +
           Le16(net) + Le16(alt_node) + Le16(alt_net);
  }

  // A SYSTEMn.BBS record: 4 bytes, the message path, filled to 206 bytes.
  static std::string SystemBbs(const std::string& message_path) {
    // 4 + 202 gives the 206 bytes ResolveFidoArea requires, with the path at offset 4.
    return std::string(4, '\x01') + Field(message_path, 202);
  }
};

// Addresses are resolved while the lines are read, so a bare node takes the net known at that
// moment: "NODE 5" ahead of "NET 100" gives 1:0/5. In the third case "1:2" fits neither "net/node"
// nor "zone:net/node", so only its 1 counts, as a bare node of net 7. The binary case passes its
// length, 14, because a string built from the bare literal would stop at the leading NUL.
TEST_F(MailerConfigTest, ConfigDogLines) {
  const struct {
    const char* why;
    std::string text;
    std::string addresses;
    int default_net;
    std::string netmail, inbound;
  } cases[] = {
      {"net/node keeps the zone, a bare node is zone 1 of NET",
       "NET 100\r\nNODE 5 1:200/7 300/9\r\n", "1:100/5 1:200/7 0:300/9", 100, "", ""},
      {"keywords in any case, blanks before them, comments and other settings",
       "; comment NODE 1/1\r\n\r\n  net 100\r\nnode 5\r\nBAUD 2400\r\nMODEM ATZ\r\naka 2:3/4\r\n",
       "1:100/5 2:3/4", 100, "", ""},
      {"anything that is not a digit is passed over between addresses",
       "NET 7\nNODE  ,-2  x300/9y  zz 1:2\n", "1:7/2 0:300/9 1:7/1", 7, "", ""},
      {"NODE before NET takes net 0", "NODE 5\nNET 100\n", "1:0/5", 100, "", ""},
      {"directories: first word, one trailing separator off, upper-cased",
       "MAIL c:\\msg\\net\\ more\r\nFILES c:/in//\r\n", "", 0, "C:\\MSG\\NET", "C:/IN/"},
      {"a directory keyword without a word changes nothing", "MAIL\r\nFILES   \r\n", "", 0, "",
       ""},
      {"directories of any length are kept whole",
       "MAIL /" + std::string(300, 'd') + "/net\\\nFILES " + std::string(5000, 'f') + "/\n", "", 0,
       "/" + std::string(300, 'D') + "/NET", std::string(5000, 'F')},
      {"a long line is one line: what follows in it is part of the comment",
       ";" + std::string(400, 'x') + "NET 77\nNODE 1\n", "1:0/1", 0, "", ""},
      {"binary junk is harmless", std::string("\0\x1a\xff\x01NODE\0 5\n\x80\n", 14), "", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    NewCommand();
    WriteFile("CONFIG.DOG", c.text);
    EXPECT_EQ(0, ReadSeadogConfig(os(), config(), kept()));
    EXPECT_EQ(c.addresses, Addresses());
    EXPECT_EQ(c.default_net, config().DefaultNet);
    EXPECT_EQ(c.netmail, config().NetmailDir);
    EXPECT_EQ(c.inbound, config().InboundDir);
  }
  EXPECT_EQ("", Log());
  // The outbound directory is set only from a non-empty SEADOG, so reading the current directory's
  // file leaves it alone.
  EXPECT_EQ("", kept().OutboundDir);
}

// Index 24 lies past the first 20 column entries, so this covers the growth in AppendOwnAddress.
// The nodes are bare numbers, hence zone 1 for the last one too.
TEST_F(MailerConfigTest, MoreThanTwentyAddressesAreAllKept) {
  std::string text = "NET 1\nNODE";
  for (int i = 1; i <= 25; ++i) text += " " + std::to_string(i);
  WriteFile("CONFIG.DOG", text + "\n");
  ASSERT_EQ(0, ReadSeadogConfig(os(), config(), kept()));
  ASSERT_EQ(25, config().AddressCount);
  EXPECT_EQ(25, config().Nodes[24]);
  EXPECT_EQ(1, config().Zones[24]);
}

// One trailing separator of either kind comes off and '/' is added, so "C:\DOG\" and "C:\DOG" both
// give "C:\DOG/".
TEST_F(MailerConfigTest, SeadogNamesTheDirectory) {
  const struct {
    const char* seadog;
    std::string outbound;
  } cases[] = {{"C:\\DOG\\", "C:\\DOG/"}, {"C:/DOG/", "C:/DOG/"}, {"C:\\DOG", "C:\\DOG/"}};
  WriteFile("dog/config.dog", "NET 100\r\nNODE 5\r\n");
  WriteFile("CONFIG.DOG", "NET 999\r\n");  // not read while SEADOG is set
  // Maps drive C to the test directory, where C:\DOG must then find the lower-case dog/config.dog.
  host_.SetVariable("TARKEL_DRIVE_C", dir().c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seadog);
    host_.SetVariable("SEADOG", c.seadog);
    NewCommand();
    // Cleared by hand so that a directory left by the previous case cannot satisfy the checks
    // below.
    kept() = KeptBetweenCommands{};
    ASSERT_EQ(0, ReadSeadogConfig(os(), config(), kept()));
    EXPECT_EQ("1:100/5", Addresses());
    EXPECT_EQ(c.outbound, kept().OutboundDir);
    EXPECT_EQ(c.outbound, kept().ArchiveDir);
  }
}

TEST_F(MailerConfigTest, SeadogWithoutConfigFails) {
  // A decoy: DefaultNet staying 0 below proves that a set SEADOG does not fall back to the current
  // directory.
  WriteFile("CONFIG.DOG", "NET 999\r\n");
  host_.SetVariable("SEADOG", "/no/such/dir/");
  EXPECT_EQ(-1, ReadSeadogConfig(os(), config(), kept()));
  // The directory is taken before the file is looked for.
  EXPECT_EQ("/no/such/dir/", kept().OutboundDir);
  EXPECT_EQ(0, config().DefaultNet);
  EXPECT_EQ("", Log());

  // Empty is unset: the current directory's file, and the outbound directory stays.
  host_.SetVariable("SEADOG", "");
  NewCommand();
  // Without this the outbound directory would still be the one from the failed read, since an
  // empty SEADOG writes nothing to it.
  kept() = KeptBetweenCommands{};
  EXPECT_EQ(0, ReadSeadogConfig(os(), config(), kept()));
  EXPECT_EQ(999, config().DefaultNet);
  EXPECT_EQ("", kept().OutboundDir);
}

// The MAIL.SYS here is complete and its message path exists, so any value taken from it would
// show. InboundDir stays empty because the two sources are not merged. The directory NET need not
// exist, as a MAIL line is not checked against the disk.
TEST_F(MailerConfigTest, ConfigDogWinsOverMailSys) {
  MakeDir("msg");
  WriteFile("CONFIG.DOG", "NET 100\r\nNODE 5\r\nMAIL net\r\n");
  WriteFile("MAIL.SYS", MailSys(200, 7, "msg\\", "in\\", 0, 0));
  ASSERT_EQ(0, ReadMailerConfig(os(), log(), config(), kept()));
  EXPECT_EQ("1:100/5", Addresses());
  EXPECT_EQ("NET", config().NetmailDir);
  EXPECT_EQ("", config().InboundDir);
  EXPECT_EQ("", Log());
}

// A directory the configuration does not give must never become the host's root directory,
// which paths built on an empty name would reach.
TEST_F(MailerConfigTest, ConfigurationWithoutTheDirectoriesACommandNeeds) {
  MakeDir("msg");
  MakeDir("in");
  WriteFile("plain", "not a directory");
  const char* const kNoNetmail = "The mailer's configuration gives no netmail directory\n";
  const char* const kNoInbound = "The mailer's configuration gives no inbound directory\n";
  // "MAIL \" loses its only character as a trailing separator and so counts as no netmail
  // directory. In the garbage case the literal is split after \x80 because the F of FILES would
  // otherwise be read as another hex digit of the escape.
  const struct {
    const char* why;
    const char* file;
    std::string bytes;
    int read, inbound;  // results of ReadMailerConfig and RequireInboundDir
    std::string log;
  } cases[] = {
      {"neither MAIL nor FILES", "CONFIG.DOG", "NET 100\r\nNODE 5\r\n", -1, -1, kNoNetmail},
      {"MAIL of the root directory alone", "CONFIG.DOG", "MAIL \\\r\nFILES in\r\n", -1, 0,
       kNoNetmail},
      {"binary garbage", "CONFIG.DOG", std::string("\0\x1a\xff" "MAIL\n\x80" "FILES x\n", 17), -1,
       -1, kNoNetmail},
      {"MAIL without FILES", "CONFIG.DOG", "NODE 5\r\nmail net\r\n", 0, -1, kNoInbound},
      {"both", "CONFIG.DOG", "MAIL net\r\nFILES in\r\n", 0, 0, ""},
      {"FILES naming no folder", "CONFIG.DOG", "MAIL net\r\nFILES inbuond\r\n", 0, -1,
       "The inbound directory 'INBUOND' doesn't exist\n"},
      {"FILES naming a plain file", "CONFIG.DOG", "MAIL net\r\nFILES plain\r\n", 0, -1,
       "The inbound directory 'PLAIN' doesn't exist\n"},
      {"MAIL.SYS with an empty file path", "MAIL.SYS", MailSys(100, 5, "msg\\", "", 0, 0), 0, -1,
       kNoInbound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Both files go, since a CONFIG.DOG left by an earlier case would be read in place of the
    // MAIL.SYS of the last one.
    std::filesystem::remove("CONFIG.DOG");
    std::filesystem::remove("MAIL.SYS");
    WriteFile(c.file, c.bytes);
    NewCommand();
    const size_t log_before = Log().size();
    EXPECT_EQ(c.read, ReadMailerConfig(os(), log(), config(), kept()));
    // The inbound result counts only in cases where the configuration was read.
    if (c.read == 0) {
      EXPECT_EQ(c.inbound, RequireInboundDir(files(), log(), config()));
    }
    EXPECT_EQ(c.log, Log().substr(log_before));
  }
}

TEST_F(MailerConfigTest, MailSysRecord) {
  MakeDir("msg/net");
  // No CONFIG.DOG exists, so ReadMailerConfig falls through to this record. Only the message path
  // has to exist; the file path is stored unchecked.
  WriteFile("MAIL.SYS", MailSys(100, 5, "msg\\net\\", "c:\\in\\", 0, 0));
  ASSERT_EQ(0, ReadMailerConfig(os(), log(), config(), kept()));
  // A record yields two addresses even when the alternate one is all zeros.
  EXPECT_EQ("0:100/5 0:0/0", Addresses());
  EXPECT_EQ(100, config().DefaultNet);
  EXPECT_EQ("msg\\net", config().NetmailDir);  // as written, not upper-cased
  EXPECT_EQ("c:\\in", config().InboundDir);
  EXPECT_EQ("", Log());

  NewCommand();
  // Negative values check that the fields are read as signed 16-bit numbers, and 300 needs both
  // bytes, so swapped bytes would show. The last path character is dropped whatever it is, and an
  // empty path stays empty.
  WriteFile("MAIL.SYS", MailSys(-2, 300, "MSG/", "", 1234, -1));
  ASSERT_EQ(0, ReadMailSys(files(), log(), config()));
  EXPECT_EQ("0:-2/300 0:1234/-1", Addresses());
  EXPECT_EQ("MSG", config().NetmailDir);
  EXPECT_EQ("", config().InboundDir);
}

// In the last case the 80-byte field has no NUL: the text must end at the field's edge, and
// dropping its last character leaves 79.
TEST_F(MailerConfigTest, MailSysFailures) {
  MakeDir("msg");
  WriteFile("plain", "x");
  const std::string good = MailSys(100, 5, "msg\\", "in\\", 0, 0);
  const struct {
    const char* why;
    std::optional<std::string> bytes;
    std::string log;
  } cases[] = {
      {"no file", std::nullopt, "Can't find a SEAdog CONFIG.DOG, or a Fido MAIL.SYS file\n"},
      {"empty", std::string(), "Can't read from MAIL.SYS\n"},
      {"3 bytes", good.substr(0, 3), "Can't read from MAIL.SYS\n"},
      {"173 bytes", good.substr(0, 173), "Can't read from MAIL.SYS\n"},
      {"missing path", MailSys(1, 1, "nowhere\\", "", 0, 0),
       "The message path 'nowhere' doesn't exist\n"},
      {"path of a file", MailSys(1, 1, "plain\\", "", 0, 0),
       "The message path 'plain' doesn't exist\n"},
      {"path without NUL", MailSys(1, 1, std::string(80, 'p'), "", 0, 0),
       "The message path '" + std::string(79, 'p') + "' doesn't exist\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::filesystem::remove("MAIL.SYS");
    // No value means no file at all, while an empty string writes a file of zero bytes; the two
    // give different messages.
    if (c.bytes) WriteFile("MAIL.SYS", *c.bytes);
    NewCommand();
    size_t log_before = Log().size();
    EXPECT_EQ(-1, ReadMailerConfig(os(), log(), config(), kept()));
    EXPECT_EQ(c.log, Log().substr(log_before));
    // ReadMailSys fills the configuration only after its last check, so a failure leaves it
    // untouched.
    EXPECT_EQ(0, config().AddressCount);
    EXPECT_EQ("", config().NetmailDir);
  }
}

TEST_F(MailerConfigTest, IsDirectoryOnlyForDirectories) {
  MakeDir("msg/e001");
  MakeDir("drive/dog");
  WriteFile("msg/file.txt", "x");
  // Only drive C is mapped, so D:\DOG is expected not to be found.
  host_.SetVariable("TARKEL_DRIVE_C", (dir() + "/drive").c_str());
  const struct {
    const char* path;
    bool want;
  } cases[] = {{"msg", true},          {"msg/e001", true},    {"MSG\\E001", true},
               {"msg/file.txt", false}, {"msg/nothing", false}, {"C:\\DOG", true},
               {"C:/dog/none", false},  {"D:\\DOG", false},     {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.want, IsDirectory(files(), c.path));
  }
}

TEST_F(MailerConfigTest, FidoAreaNumbers) {
  MakeDir("area7");
  MakeDir("area0");
  WriteFile("SYSTEM7.BBS", SystemBbs("area7\\"));
  WriteFile("system.bbs", SystemBbs("area0\\"));
  // One byte short of a full record, so the read must be refused although the path itself is
  // complete.
  WriteFile("SYSTEM9.BBS", SystemBbs("area7\\").substr(0, 205));
  WriteFile("SYSTEM5.BBS", SystemBbs("nowhere\\"));
  // "07" is read as the number 7 and opens SYSTEM7.BBS. "x" and the empty word would read as 0 and
  // open SYSTEM.BBS if ResolveFidoArea did not insist on a leading digit.
  const struct {
    const char* word;
    int result;
    std::string after, log;
  } cases[] = {
      {"7", 0, "area7", ""},
      {"07", 0, "area7", ""},
      {"0", 0, "area0", ""},
      {"123", -1, "123", "Directory '123' doesn't exist, ignoring this line\n"},
      {"x", -1, "x", "Directory 'x' doesn't exist, ignoring this line\n"},
      {"", -1, "", "Directory '' doesn't exist, ignoring this line\n"},
      {"8", -1, "8", "Fido area SYSTEM8.BBS doesn't exist\n"},
      {"9", -1, "9", "Can't read from SYSTEM9.BBS\n"},
      {"5", -1, "5", "The message path 'nowhere' doesn't exist\n"},
  };
  for (const auto& c : cases) {
    for (bool verbose : {true, false}) {
      SCOPED_TRACE(std::string(c.word) + (verbose ? " verbose" : " quiet"));
      // Each pass needs a fresh copy, because success replaces the number with the directory.
      std::string word = c.word;
      size_t log_before = Log().size();
      EXPECT_EQ(c.result, ResolveFidoArea(files(), log(), word, verbose));
      EXPECT_EQ(c.after, word);
      // Quiet mode changes only the log; result and word must match the verbose pass.
      EXPECT_EQ(verbose ? c.log : "", Log().substr(log_before));
    }
  }
}

}  // namespace
}  // namespace tarkel

// Tests of the areas-file loader and the node-list sort, with real directories in a
// temporary directory.
#include "config/areas_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "config/testing/config_fixture.h"
#include "msgbase/text.h"

namespace tarkel {
namespace {

// Each case writes an areas file, loads it, and compares the resulting table, the kept origin and
// sysop texts, and the log with what is expected. The fixture sets the primary address first,
// because the loader completes short node words from it. Loading adds to areas_ without emptying
// it, so cases that count entries over several rounds start each round with NewCommand and set the
// address again. Small helpers turn the parallel columns into one string, so that order and
// content are compared together. The last test calls the sort directly on plain vectors, without
// any file.
class AreasFileTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    // Supplies zone 1 and net 100 to shorthand: a bare 5 becomes 1:100/5, and 200/3 becomes
    // 1:200/3.
    SetPrimary(1, 100, 1);
  }

  // Writes AREAS.BBS and loads it.
  int Load(const std::string& text) {
    WriteFile("AREAS.BBS", text);
    // The empty path makes the loader open its default name, which is why the text goes to
    // AREAS.BBS.
    return LoadAreasFile(AreasInput(), "", areas_, kept());
  }

  const AreaTable& areas() { return areas_; }

  // The entry's nodes as "zone:net/node" words, in column order.
  static std::string Nodes(const AreaEntry& e) {
    std::string out;
    // Stops at NodeCount, so the spare places for own addresses never show up; tests that care
    // about them look at the columns directly.
    for (int i = 0; i < e.NodeCount; ++i) {
      if (!out.empty()) out += ' ';
      out += std::to_string(e.Zones[i]) + ":" + std::to_string(e.Nets[i]) + "/" +
             std::to_string(e.Nodes[i]);
    }
    return out;
  }
  static std::string Tags(const AreaEntry& e) {
    std::string out;
    for (int i = 0; i < e.NodeCount; ++i) out += (i ? " " : "") + e.NodeTags[i];
    return out;
  }
  // Pair 0 is the gate and stays first in the string, whatever its number; the pairs after it
  // appear in sorted order.
  std::string ZoneGates() {
    std::string out;
    for (int i = 0; i < areas().ZoneGateCount; ++i) {
      out += (i ? " " : "") + std::to_string(areas().ZoneGateNets[i]) + "/" +
             std::to_string(areas().ZoneGateNodes[i]);
    }
    return out;
  }
};

TEST_F(AreasFileTest, AreaLineWithShorthandNodes) {
  MakeDir("drive/msg/echo");
  host_.SetVariable("TARKEL_DRIVE_C", (dir() + "/drive").c_str());
  own_seen_by_ = 2;
  // The running net decides the bare numbers: 7 after 1:100/5 is 100/7, but after 200/9 the net is
  // 200, so 9 repeats 200/9 and is dropped, and the last 7 is 200/7. The word "bad" holds no
  // number and is skipped. Four nodes remain, and with two own places each column has six
  // elements.
  ASSERT_EQ(0, Load("My BBS\r\nC:\\MSG\\ECHO\\ echo 1:100/5 7 200/9 9 bad 7\r\n"));
  EXPECT_EQ("", Log());
  ASSERT_EQ(1, areas().AreaCount);
  const AreaEntry& e = areas().Areas[0];
  EXPECT_EQ("C:\\MSG\\ECHO", e.Directory);
  EXPECT_EQ("ECHO", e.Tag);
  EXPECT_EQ("1:100/5 1:100/7 1:200/7 1:200/9", Nodes(e));
  EXPECT_EQ(0, e.Flags);
  ASSERT_NE(nullptr, e.LastNumber);
  EXPECT_EQ(-1, *e.LastNumber);
  // Two spare places for the own addresses, in every column.
  const std::vector<int16_t> handles(6, -1), zeros{0, 0};
  const std::vector<std::string> tags(6, "ECHO");
  EXPECT_EQ(handles, e.PacketHandles);
  EXPECT_EQ(tags, e.NodeTags);
  ASSERT_EQ(6u, e.Zones.size());
  ASSERT_EQ(6u, e.Nets.size());
  ASSERT_EQ(6u, e.Nodes.size());
  // Indexes 4 and 5 lie behind the four nodes and must hold zeros until the export driver fills
  // them.
  EXPECT_EQ(zeros, std::vector<int16_t>(e.Nets.begin() + 4, e.Nets.end()));
}

TEST_F(AreasFileTest, NodeWords) {
  MakeDir("msg/a");
  const struct {
    const char* words;
    const char* nodes;
  } cases[] = {
      {"", ""},
      {"5", "1:100/5"},
      {"2:300/4 5", "2:300/4 1:300/5"},  // the zone of an earlier word is not carried
      {"1:100", "1:100/1"},              // two numbers: read again as a bare node
      {"200/3.1 4.2", "1:200/3 1:200/4"},
      {"-5 +6", "1:100/-5 1:100/6"},
      {"x 1:100/5 1:100/5 100/5 2:100/5", "1:100/5 2:100/5"},
      {"100/9 200/9 100/9 7", "1:100/9 1:200/7 1:200/9"},  // a repeat keeps the running net
      {"70000/1", "1:4464/1"},               // 16 bits, as a C short takes it
  };
  // Some results need tracing. "1:100" gives two numbers with both separators allowed but one with
  // "/" alone, so it ends as node 1 of net 100. In "100/9 200/9 100/9 7" the repeated word is
  // dropped before it can set the running net, which leaves 7 in net 200. 70000 wraps to 70000 -
  // 65536 = 4464.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    NewCommand();
    SetPrimary(1, 100, 1);
    ASSERT_EQ(0, Load(std::string("origin\nmsg\\a A ") + c.words + "\r\n"));
    ASSERT_EQ(1, areas().AreaCount);
    EXPECT_EQ(c.nodes, Nodes(areas().Areas[0]));
  }
  EXPECT_EQ("", Log());
}

TEST_F(AreasFileTest, LinesForOneDirectoryShareIt) {
  MakeDir("msg/a");
  own_seen_by_ = 1;
  // The second line's directory equals the first once its trailing separator is gone, so its nodes
  // 5, 1 and 2 are also appended to the first entry under tag B. MSG/A reaches the same place on
  // disk but differs as text, and directories are matched by text.
  ASSERT_EQ(0, Load("origin\nmsg\\a A 100/2 3\nmsg\\a\\ b 100/5 1 2\nmsg\\b x 1\nMSG/A C 7\n"));
  EXPECT_EQ("Directory 'MSG\\B' doesn't exist, ignoring this line\n", Log());
  ASSERT_EQ(3, areas().AreaCount);
  const AreaEntry& first = areas().Areas[0];
  const AreaEntry& alias = areas().Areas[1];
  const AreaEntry& other = areas().Areas[2];  // another spelling is another directory
  EXPECT_EQ(kHasAliases, first.Flags);
  EXPECT_EQ("1:100/1 1:100/2 1:100/2 1:100/3 1:100/5", Nodes(first));
  // Node 100/2 came from both lines; the stable sort leaves the A copy, which was there first,
  // ahead of the B copy.
  EXPECT_EQ("B A B A B", Tags(first));  // equal nodes keep their order; no check across lines
  EXPECT_EQ(std::vector<int16_t>(6, -1), first.PacketHandles);
  EXPECT_EQ(6u, first.NodeTags.size());
  // The spare place is cut off before the second line's nodes are appended and added again
  // afterwards, so it carries the entry's own tag and not B.
  EXPECT_EQ("A", first.NodeTags[5]);
  EXPECT_EQ(kIsAlias, alias.Flags);
  EXPECT_EQ("MSG\\A", alias.Directory);
  EXPECT_EQ("1:100/1 1:100/2 1:100/5", Nodes(alias));
  EXPECT_EQ("B B B", Tags(alias));
  // Compares the pointers and not the numbers: both entries must hold the same cell, so that a
  // number stored through one is seen through the other.
  EXPECT_EQ(first.LastNumber, alias.LastNumber);
  EXPECT_EQ(0, other.Flags);
  EXPECT_NE(first.LastNumber, other.LastNumber);

  // The weak pointer does not keep the cell alive, so it expires only if the release drops both
  // entries that share it. The references first, alias and other dangle after the release and must
  // not be used below it.
  std::weak_ptr<int16_t> cell = first.LastNumber;
  kept().OriginText = "kept";
  ReleaseAreaTable(areas_);
  EXPECT_TRUE(cell.expired());
  EXPECT_EQ(0, areas().AreaCount);
  EXPECT_TRUE(areas().Areas.empty());
  EXPECT_EQ("kept", kept().OriginText);
}

TEST_F(AreasFileTest, SpecialTags) {
  MakeDir("msg/p");
  MakeDir("msg/r");
  // Tags are matched whole and after upper-casing, so Mail_Dir counts as special and PassThru2
  // does not.
  ASSERT_EQ(0, Load("origin\nmsg/p passthru\nmsg/r ROUTETHRU 5\nmsg/r bad_msgs\nmsg/p Mail_Dir\n"
                    "msg/p PASSTHRU\nmsg/r PassThru2\n"));
  ASSERT_EQ(6, areas().AreaCount);
  const uint8_t want[] = {kPassThru, kRouteThru, kBadMsgs | kIsAlias, kMailDir | kIsAlias,
                          kPassThru | kIsAlias, kIsAlias};
  for (int i = 0; i < 6; ++i) {
    // Entries 0 and 1 also gain kHasAliases from the later lines for their directories; masking it
    // leaves the flags that the tag and the alias rule set.
    EXPECT_EQ(want[i], areas().Areas[i].Flags & ~kHasAliases) << i;
  }
  // Entry 4 overwrites the index that entry 0 had set, while entry 0 keeps its kPassThru flag.
  EXPECT_EQ(4, areas().PassThruArea);  // the last one
  EXPECT_EQ(1, areas().RouteThruArea);
  EXPECT_EQ(2, areas().BadMsgsArea);
  EXPECT_EQ("PASSTHRU", areas().Areas[0].Tag);
}

TEST_F(AreasFileTest, OriginLine) {
  const struct {
    std::string text, origin, sysop;
  } cases[] = {
      {"My BBS ! Chief Sysop", "My BBS", "Chief Sysop"},
      {"A!B!C", "A!B", "C"},
      {"  Lead blanks kept \t\r\n", "  Lead blanks kept", "before"},
      {"Board!\r\n", "Board", ""},
      {std::string(130, 'o') + "!" + std::string(100, 's'), std::string(126, 'o'),
       std::string(100, 's')},
      {"o!" + std::string(200, 's'), "o", std::string(126, 's')},
      {"msg\\a A 100/2\n", "msg\\a A 100/2", "before"},  // the first line is the origin line
      {" -POINTNET=20\n", " -POINTNET=20", "before"},    // options start in the first column
      {";c\n\n  \r\n-POINTNET=3\n\x1a\nfirst ! real\nnot ! this\n", "first", "real"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    NewCommand();
    // The preset tells a value left alone from one set to empty: without a "!" the sysop name
    // stays "before", while "Board!" sets it to "".
    kept().OriginText = "before";
    kept().SysopName = "before";
    ASSERT_EQ(0, Load(c.text));
    EXPECT_EQ(c.origin, kept().OriginText);
    EXPECT_EQ(c.sysop, kept().SysopName);
  }
}

TEST_F(AreasFileTest, OnlyCommentsAndOptionsKeepTheOrigin) {
  kept().OriginText = "Unknown Board - Node";
  kept().SysopName = "Sysop of 100/1";
  // With no origin line in the file, neither kept text is assigned. The pickup directory and the
  // unknown option are passed over without a log message.
  ASSERT_EQ(0, Load("; nothing here\r\n-POINTNET=10\r\n-PICKUPDIR=c:\\in\r\n-UNKNOWN\r\n\r\n"));
  EXPECT_EQ(0, areas().AreaCount);
  EXPECT_EQ(10, areas().PointNet);
  EXPECT_EQ("Unknown Board - Node", kept().OriginText);
  EXPECT_EQ("Sysop of 100/1", kept().SysopName);
  EXPECT_EQ("", Log());
}

TEST_F(AreasFileTest, ZoneGates) {
  ASSERT_EQ(0, Load("-zonegate=100/1 2 3 200/4\r\n"));
  EXPECT_EQ("100/1 100/2 100/3 200/4", ZoneGates());

  NewCommand();
  SetPrimary(1, 100, 1);
  // Every line starts again from the primary net; all pairs after the gate are sorted.
  ASSERT_EQ(0, Load("-ZONEGATE=300/1 400/4 2\r\n-ZoneGate= 5 100/3 x\r\n-ZONEGATE=\r\n"));
  EXPECT_EQ("300/1 100/0 100/3 100/5 400/2 400/4", ZoneGates());
}

TEST_F(AreasFileTest, Passwords) {
  // Values are taken from the eleventh character on, so the colon in "-Password:" serves as well
  // as "=". For "300/3 42abc def" the digits and blanks before the password are skipped and the
  // word ends at the next blank, leaving ABC. The bare keyword has an empty value and still adds
  // an entry, for node 0 of the primary net.
  ASSERT_EQ(0, Load("-PASSWORD=5 secret\r\n-password=200/7 LongerPassword\r\n"
                    "-PASSWORD=9\r\n-Password:300/3 42abc def\r\n-PASSWORD\n"));
  const struct {
    int net, node;
    const char* password;
  } want[] = {{100, 5, "SECRET"}, {200, 7, "LONGERPA"}, {100, 9, ""}, {300, 3, "ABC"},
              {100, 0, ""}};
  ASSERT_EQ(5, areas().PasswordCount);
  ASSERT_EQ(5u, areas().Passwords.size());
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(want[i].net, areas().Passwords[i].Net);
    EXPECT_EQ(want[i].node, areas().Passwords[i].Node);
    EXPECT_EQ(want[i].password, areas().Passwords[i].Password);
  }
}

TEST_F(AreasFileTest, PointSettings) {
  const struct {
    const char* line;
    int boss_net, boss_node, point_net;
  } cases[] = {
      {"-BOSSNODE=5\n", 100, 5, 0},
      {"-bossnode=200/7\n", 200, 7, 0},
      {"-BOSSNODE=200 x/7\n", 200, 7, 0},  // the "/" may come anywhere later
      {"-POINTNET=16000\n", 0, 0, 16000},
      {"-pointnet=\n", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    NewCommand();
    SetPrimary(1, 100, 1);
    // In "200 x/7" the net is the number at the start, 200, and the node is read right after the
    // first "/", giving 7.
    ASSERT_EQ(0, Load(c.line));
    EXPECT_EQ(c.boss_net, areas().BossNet);
    EXPECT_EQ(c.boss_node, areas().BossNode);
    EXPECT_EQ(c.point_net, areas().PointNet);
  }
}

TEST_F(AreasFileTest, AreaDirectories) {
  MakeDir("msg/e001");
  MakeDir("fido/seven");
  // The directory name starts after four bytes, and zeros fill the rest.
  WriteFile("SYSTEM7.BBS", std::string(4, '\0') + "fido\\seven\\" + std::string(191, '\0'));
  WriteFile("msg/plain", "x");
  ASSERT_EQ(0, Load("origin\n"
                    "msg/e001 e001 5\n"     // found ignoring case, kept upper-cased
                    "7 SEVEN 6\n"           // a Fido area number
                    "msg/e001\n"            // no tag: skipped silently
                    "8 EIGHT\n"             // no SYSTEM8.BBS
                    "123 X\n"               // not a Fido area number
                    "msg/plain P\n"         // a plain file
                    "\\ ROOT\n"));          // nothing left of the name
  // Of seven area lines two load, one is dropped silently for want of a tag, and these four leave
  // a message, in file order. A number that is taken for a Fido area gets the lookup's own
  // wording.
  EXPECT_EQ(
      "Fido area SYSTEM8.BBS doesn't exist\n"
      "Directory '123' doesn't exist, ignoring this line\n"
      "Directory 'MSG/PLAIN' doesn't exist, ignoring this line\n"
      "Directory '' doesn't exist, ignoring this line\n",
      Log());
  ASSERT_EQ(2, areas().AreaCount);
  EXPECT_EQ("MSG/E001", areas().Areas[0].Directory);
  EXPECT_EQ("E001", areas().Areas[0].Tag);
  // Upper-casing happens before the Fido lookup replaces the word, so a looked-up name keeps its
  // lower case.
  EXPECT_EQ("fido\\seven", areas().Areas[1].Directory);  // as the BBS file has it
  EXPECT_EQ("1:100/6", Nodes(areas().Areas[1]));
}

TEST_F(AreasFileTest, FileNames) {
  EXPECT_EQ(-1, LoadAreasFile(AreasInput(), "", areas_, kept()));
  EXPECT_EQ(-1, LoadAreasFile(AreasInput(), "OTHER.BBS", areas_, kept()));
  EXPECT_EQ("", Log());
  // A name is used whole, however long: one cut after 80 characters names another file.
  const std::string long_name = std::string(100, 'n') + "/" + std::string(100, 'n') + "/AREAS";
  WriteFile(long_name, "-POINTNET=9\n");
  EXPECT_EQ(-1, LoadAreasFile(AreasInput(), long_name.substr(0, 80), areas_, kept()));
  EXPECT_EQ(0, LoadAreasFile(AreasInput(), long_name, areas_, kept()));
  EXPECT_EQ(9, areas().PointNet);
  // The default name is upper-case, so this load also shows that the file is found ignoring case.
  WriteFile("areas.bbs", "-POINTNET=8\n");
  EXPECT_EQ(0, LoadAreasFile(AreasInput(), "", areas_, kept()));
  EXPECT_EQ(8, areas().PointNet);
}

TEST_F(AreasFileTest, LongLinesAndWordsAreReadWhole) {
  // A directory below a deep folder: a word of over 300 characters on a line of over 700.
  const std::string deep = "msg/" + std::string(100, 'a') + "/" + std::string(100, 'b') + "/" +
                           std::string(100, 'c');
  MakeDir(deep);
  std::string nodes;
  for (int node = 1; node <= 100; ++node) nodes += " " + std::to_string(node);
  // The option after the long line must still be seen as a line of its own. Were the long line
  // split, its tail would be taken for another area line and leave a message in the log.
  ASSERT_EQ(0, Load("origin\n" + deep + "\\ A" + nodes + "\r\n-POINTNET=33\r\n"));
  EXPECT_EQ("", Log());
  EXPECT_EQ(33, areas().PointNet);
  ASSERT_EQ(1, areas().AreaCount);
  EXPECT_EQ(UpperCased(deep), areas().Areas[0].Directory);
  EXPECT_EQ("A", areas().Areas[0].Tag);
  EXPECT_EQ(100, areas().Areas[0].NodeCount);
}

TEST_F(AreasFileTest, GarbageDoesNoHarm) {
  MakeDir("msg/a");
  const char* pieces[] = {"\n", "\r\n", " ", "\t", "-", ";", "!", "/", ":", "msg\\a ", "\x1a",
                          "-ZONEGATE=", "-PASSWORD=", "1", "-BOSSNODE=", "2:3/4 "};
  // The fixed seed makes the same junk on every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string junk = "origin\n";
  while (junk.size() < 100000) {
    // About one draw in three adds a meaningful piece, so that options and area lines turn up
    // among the random bytes; 16 is the number of pieces.
    if (random() % 3 == 0) junk += pieces[random() % 16];
    else junk.push_back(static_cast<char>(random() % 256));
  }
  own_seen_by_ = 1;
  ASSERT_EQ(0, Load(junk));
  for (const AreaEntry& e : areas().Areas) {
    // Holds for aliases and first entries alike: one own place beyond NodeCount, however often
    // nodes were appended.
    ASSERT_EQ(static_cast<size_t>(e.NodeCount) + 1, e.Nets.size());
    ASSERT_EQ(e.Nets.size(), e.NodeTags.size());
    ASSERT_TRUE(e.LastNumber != nullptr);
  }
  EXPECT_EQ(static_cast<size_t>(areas().AreaCount), areas().Areas.size());
  EXPECT_EQ(static_cast<size_t>(areas().ZoneGateCount), areas().ZoneGateNets.size());
  EXPECT_EQ(static_cast<size_t>(areas().PasswordCount), areas().Passwords.size());
}

TEST(SortNodeListTest, StableByNetThenNode) {
  std::vector<int16_t> zones{1, 2, 3, 4, 5, 6, 7};
  std::vector<int16_t> nets{200, 100, 200, -5, 100, 100, 9};
  std::vector<int16_t> nodes{1, 9, 1, 3, 9, 2, 9};
  std::vector<int16_t> handles{10, 11, 12, 13, 14, 15, 16};
  std::vector<std::string> tags{"a", "b", "c", "d", "e", "f", "g"};
  // Two ties test stability: 100/9 in zones 2 and 5, and 200/1 in zones 1 and 3. Each pair keeps
  // its order although the zones differ, since the zone is no key. Net -5 comes first because nets
  // compare as signed numbers.
  SortNodeList(zones, nets, nodes, 7, true, handles, tags);
  EXPECT_EQ((std::vector<int16_t>{-5, 9, 100, 100, 100, 200, 200}), nets);
  EXPECT_EQ((std::vector<int16_t>{3, 9, 2, 9, 9, 1, 1}), nodes);
  EXPECT_EQ((std::vector<int16_t>{4, 7, 6, 2, 5, 1, 3}), zones);
  EXPECT_EQ((std::vector<int16_t>{13, 16, 15, 11, 14, 10, 12}), handles);
  EXPECT_EQ((std::vector<std::string>{"d", "g", "f", "b", "e", "a", "c"}), tags);

  // Without extras and zones only the address columns move; only `count` entries count.
  std::vector<int16_t> n2{3, 2, 1, 0}, d2{0, 0, 0, 0}, h2{1, 2, 3, 4};
  // The fourth net, 0, would come first if it were counted, but stays last. The handles are passed
  // in and still do not move, because with_extras is false.
  SortNodeList({}, n2, d2, 3, false, h2, {});
  EXPECT_EQ((std::vector<int16_t>{1, 2, 3, 0}), n2);
  EXPECT_EQ((std::vector<int16_t>{1, 2, 3, 4}), h2);
  // A count beyond the columns stops at their end.
  SortNodeList({}, n2, d2, 99, false, {}, {});
  EXPECT_EQ((std::vector<int16_t>{0, 1, 2, 3}), n2);
}

}  // namespace
}  // namespace tarkel

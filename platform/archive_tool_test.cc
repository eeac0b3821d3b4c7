// Reading archive member names and telling formats apart, on hand-made bytes.
#include "platform/archive_tool.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/temp_dir.h"

namespace tarkel::platform {
namespace {

// One ARC member header and its data: method 2 ("stored") keeps the original size after the
// CRC, method 1 has no room for it.
std::string ArcEntry(const std::string& name, const std::string& data, char method = 2,
                     uint16_t crc = 0, uint32_t original = 0) {
  std::string h = {'\x1a', method};
  std::string field = name;
  field.resize(13, '\0');
  h += field;
  const auto le32 = [](uint32_t n) {
    return std::string{char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
  };
  h += le32(uint32_t(data.size()));
  h += std::string(4, '\0');  // date, time
  h += {char(crc), char(crc >> 8)};
  if (method != 1) h += le32(original);
  return h + data;
}

const std::string kArcEnd = {'\x1a', '\0'};

std::vector<std::string> Names(const std::vector<ArcMember>& members) {
  std::vector<std::string> names;
  for (const ArcMember& m : members) names.push_back(m.name);
  return names;
}

TEST(ReadArcMembersTest, ReadsHeadersToTheEndMark) {
  std::vector<ArcMember> members;
  const std::string good = ArcEntry("22222500.PKT", "abc", 8, 0xBEEF, 70000) +
                           ArcEntry("OLD.PKT", "xy", 1, 0x1234) + ArcEntry("E.PKT", "") + kArcEnd;
  size_t end = 0;
  EXPECT_TRUE(ReadArcMembers(good + "trailing", members, &end));
  EXPECT_EQ(good.size(), end);
  ASSERT_EQ((std::vector<std::string>{"22222500.PKT", "OLD.PKT", "E.PKT"}), Names(members));
  EXPECT_EQ(70000u, members[0].size);  // a packed member: the size it unpacks to
  EXPECT_EQ(0xBEEF, members[0].crc);
  EXPECT_EQ(2u, members[1].size);  // the old kind of header: stored as it is
  EXPECT_EQ(0x1234, members[1].crc);

  // Every cut of the archive before its end mark is refused, keeping the whole members.
  for (size_t len = 0; len + kArcEnd.size() < good.size(); ++len) {
    SCOPED_TRACE(len);
    members.clear();
    EXPECT_FALSE(ReadArcMembers(good.substr(0, len), members));
    EXPECT_LE(members.size(), 3u);
  }
  members.clear();
  EXPECT_FALSE(ReadArcMembers(ArcEntry("A", "abc").substr(0, 31) + kArcEnd, members));
}

TEST(ArcCrc16Test, KnownValues) {
  EXPECT_EQ(0x0000, ArcCrc16(""));
  EXPECT_EQ(0xBB3D, ArcCrc16("123456789"));  // the check value of this CRC
}

TEST(MemberBaseNameTest, KeepsOnlyAPlainName) {
  const struct { const char* member; const char* base; } cases[] = {
      {"22222500.pkt", "22222500.pkt"}, {"sub/x.pkt", "x.pkt"}, {"../evil.pkt", "evil.pkt"},
      {"/abs/y.pkt", "y.pkt"},          {"a\\b\\c.pkt", "c.pkt"}, {"dir/", ""},
      {"..", ""},                       {"sub/..", ""},          {".", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    EXPECT_EQ(c.base, MemberBaseName(c.member));
  }
  EXPECT_EQ("a\\*b\\?\\[1\\]\\\\.pkt", EscapeUnzipName("a*b?[1]\\.pkt"));
}

TEST(DetectArchiveFormatTest, TellsByTheFirstBytes) {
  testing::TempDir dir;
  dir.Write("a.mo1", kArcEnd);
  dir.Write("z.mo1", std::string("PK\3\4rest", 8));
  dir.Write("e.mo1", "");
  dir.Write("t.mo1", "PK\5\6");
  EXPECT_EQ(ArchiveFormat::kArc, DetectArchiveFormat(dir.Path("a.mo1")));
  EXPECT_EQ(ArchiveFormat::kZip, DetectArchiveFormat(dir.Path("z.mo1")));
  EXPECT_EQ(ArchiveFormat::kEmpty, DetectArchiveFormat(dir.Path("e.mo1")));
  EXPECT_EQ(ArchiveFormat::kUnknown, DetectArchiveFormat(dir.Path("t.mo1")));
  EXPECT_EQ(ArchiveFormat::kMissing, DetectArchiveFormat(dir.Path("none")));
}

}  // namespace
}  // namespace tarkel::platform

// Reading archive member names and telling formats apart, on hand-made bytes.
#include "platform/archive_tool.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/temp_dir.h"

namespace tarkel::platform {
namespace {

// One ARC member header (method 2, "stored") and its data.
std::string ArcMember(const std::string& name, const std::string& data, char method = 2) {
  std::string h = {'\x1a', method};
  std::string field = name;
  field.resize(13, '\0');
  h += field;
  const uint32_t n = uint32_t(data.size());
  h += {char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
  h += std::string(6, '\0');                 // date, time, CRC
  if (method != 1) h += std::string(4, '\0');  // original size
  return h + data;
}

const std::string kArcEnd = {'\x1a', '\0'};

TEST(ArcMemberNamesTest, ReadsHeadersToTheEndMark) {
  std::vector<std::string> names;
  const std::string good = ArcMember("22222500.PKT", "abc") + ArcMember("OLD.PKT", "xy", 1) +
                           ArcMember("E.PKT", "") + kArcEnd;
  EXPECT_TRUE(ArcMemberNames(good, names));
  EXPECT_EQ((std::vector<std::string>{"22222500.PKT", "OLD.PKT", "E.PKT"}), names);

  // Every cut of the archive before its end mark is refused, keeping the whole members.
  for (size_t len = 0; len + kArcEnd.size() < good.size(); ++len) {
    SCOPED_TRACE(len);
    names.clear();
    EXPECT_FALSE(ArcMemberNames(good.substr(0, len), names));
    EXPECT_LE(names.size(), 3u);
  }
  names.clear();
  EXPECT_FALSE(ArcMemberNames(ArcMember("A", "abc").substr(0, 31) + kArcEnd, names));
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

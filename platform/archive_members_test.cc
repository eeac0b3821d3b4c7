// Member names of archives on the disk: ARC laid out by hand, ZIP made by Debian's zip.
#include "platform/archive_members.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/archive_tool.h"
#include "platform/testing/temp_dir.h"

namespace tarkel::platform {
namespace {

// One stored ARC member (method 2): header with the name, sizes and CRC, then the data.
std::string ArcEntry(const std::string& name, const std::string& data) {
  // The fields add up to the 29-byte header that ReadArcMembers expects for method 2: 2 + 13 + 4 +
  // 4 + 2 + 4.
  std::string h = {'\x1a', '\x02'};
  std::string field = name;
  // A 12-character name such as 14090700.PKT leaves one NUL, which is where the reader ends the
  // name.
  field.resize(13, '\0');
  h += field;
  const auto le32 = [](uint32_t n) {
    return std::string{char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
  };
  h += le32(uint32_t(data.size()));
  h += std::string(4, '\0');  // date, time
  const uint16_t crc = ArcCrc16(data);
  h += {char(crc), char(crc >> 8)};
  // A stored member is not packed, so its original size equals the stored size written above.
  h += le32(uint32_t(data.size()));
  return h + data;
}

TEST(ArchiveMemberNamesTest, ArcHeadersAreRead) {
  testing::TempDir dir;
  const std::string end = {'\x1a', '\0'};
  const struct {
    std::string bytes;
    std::vector<std::string> want;
    const char* why;
  } cases[] = {
      {ArcEntry("14090700.PKT", "one") + ArcEntry("14090701.PKT", "two") + end,
       {"14090700.PKT", "14090701.PKT"}, "two members"},
      {ArcEntry("14090700.PKT", "one") + ArcEntry("14090701.PKT", "two").substr(0, 10),
       {"14090700.PKT"}, "cut in the second header: the first still counts"},
      {end, {}, "no member"},
      {"", {}, "empty file"},
      {"not an archive", {}, "another format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    dir.Write("A.MO1", c.bytes);
    // The empty file and the foreign one stop at DetectArchiveFormat; the cut one reaches
    // ReadArcMembers, where 10 bytes are too few for a second header.
    EXPECT_EQ(c.want, ArchiveMemberNames(dir.Path("A.MO1")));
  }
  EXPECT_EQ((std::vector<std::string>{}), ArchiveMemberNames(dir.Path("MISSING.MO1")));
}

TEST(ArchiveMemberNamesTest, ZipMembersAreListed) {
  // The test needs both programs: zip builds the archive and unzip lists it. FAIL returns at once,
  // so a CI run never gets as far as the skip.
  if (std::system("command -v zip >/dev/null 2>&1 && command -v unzip >/dev/null 2>&1") != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "zip or unzip is not installed";
    GTEST_SKIP() << "zip or unzip is not installed";
  }
  testing::TempDir dir;
  dir.Write("14090700.PKT", "one");
  dir.Write("14090701.PKT", "two");
  const std::string archive = dir.Path("A.MO1");
  // With -j zip drops the folders; otherwise the members would carry the temporary directory's
  // path and not match the bare names below.
  ASSERT_EQ(0, RunTool({"zip", "-j", "-q", archive, dir.Path("14090700.PKT"),
                        dir.Path("14090701.PKT")},
                       ""));
  EXPECT_EQ((std::vector<std::string>{"14090700.PKT", "14090701.PKT"}),
            ArchiveMemberNames(archive));
}

}  // namespace
}  // namespace tarkel::platform

// A file read or written whole: every chunk of a long file, and each way of failing.
#include "platform/whole_file.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix_file_system.h"
#include "platform/testing/failing_file_system.h"
#include "platform/testing/temp_dir.h"

namespace tarkel::platform {
namespace {

using testing::Call;

class WholeFileTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  PosixFileSystem real_;
  testing::FailingFileSystem fs_{real_};
};

// Sizes around the read loop's pieces: none, one byte, a piece exactly, and pieces and a rest.
TEST_F(WholeFileTest, ReadsEveryByteOfFilesOfAnySize) {
  for (const size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{2 * 65536 + 7}}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 256);
    dir_.Write("F.TXT", bytes);
    std::string text = "left from before";
    EXPECT_EQ(WholeFileRead::kRead, ReadWholeFile(fs_, dir_.Path("f.txt"), text));
    EXPECT_EQ(bytes, text);
    std::vector<uint8_t> vector = {1, 2, 3};
    EXPECT_EQ(WholeFileRead::kRead, ReadWholeFile(fs_, dir_.Path("F.TXT"), vector));
    EXPECT_EQ(bytes, std::string(vector.begin(), vector.end()));
  }
  EXPECT_EQ(0, fs_.OpenHandles());
}

TEST_F(WholeFileTest, ReadSaysWhetherTheFileWasMissingOrARead) {
  std::string text = "left from before";
  EXPECT_EQ(WholeFileRead::kCannotOpen, ReadWholeFile(fs_, dir_.Path("NONE.TXT"), text));
  EXPECT_EQ("", text);

  dir_.Write("F.TXT", std::string(65536, 'a') + "bc");
  fs_.FailNth(Call::kRead, 2);  // the piece after the first
  EXPECT_EQ(WholeFileRead::kReadFailed, ReadWholeFile(fs_, dir_.Path("F.TXT"), text));
  EXPECT_EQ(std::string(65536, 'a'), text);
  EXPECT_EQ(0, fs_.OpenHandles());
}

TEST_F(WholeFileTest, WriteMakesTheWholeFileOrSaysWhatFailed) {
  // A name that is taken, in any letter case, is not made again.
  dir_.Write("FLAG.BSY", "theirs");
  EXPECT_EQ(WholeFileWrite::kCannotOpen,
            WriteWholeFile(fs_, dir_.Path("flag.bsy"), OpenMode::kCreateNew, "ours"));
  EXPECT_EQ("theirs", dir_.Read("FLAG.BSY"));

  EXPECT_EQ(WholeFileWrite::kWritten,
            WriteWholeFile(fs_, dir_.Path("F.TXT"), OpenMode::kCreate, "one\r\ntwo\r\n"));
  EXPECT_EQ("one\r\ntwo\r\n", dir_.Read("F.TXT"));
  EXPECT_EQ(WholeFileWrite::kWritten,
            WriteWholeFile(fs_, dir_.Path("F.TXT"), OpenMode::kCreate, ""));
  EXPECT_EQ("", dir_.Read("F.TXT"));

  testing::FailingFileSystem full(real_);
  full.FailWritesAfter(3);
  EXPECT_EQ(WholeFileWrite::kWriteFailed,
            WriteWholeFile(full, dir_.Path("CUT.TXT"), OpenMode::kCreate, "longer"));
  EXPECT_EQ("lon", dir_.Read("CUT.TXT"));
  fs_.FailNth(Call::kClose, 1);
  EXPECT_EQ(WholeFileWrite::kWriteFailed,
            WriteWholeFile(fs_, dir_.Path("SHUT.TXT"), OpenMode::kCreate, "text"));
}

}  // namespace
}  // namespace tarkel::platform

/*
 * Runs the buffer layer over an in-memory file system that logs its system calls as text, so a
 * test can check both what a file ends up holding and how many calls of what size it took. The
 * usual path is to open a file, attach a buffer, empty the log, then read, write or seek and
 * compare the log with the expected string. Taking the log also clears it, so each comparison
 * covers just the calls made since the previous one. Closed handle numbers are given out again,
 * starting at 3, and a buffer stays with its number.
 */
#include "msgbase/buffered_file.h"

#include <gtest/gtest.h>

#include <string>

#include "msgbase/testing/memory_file_system.h"

namespace tarkel {
namespace {

using platform::OpenMode;

class BufferedFilesTest : public ::testing::Test {
 protected:
  // Bytes 0..n-1 of a repeating, recognisable pattern.
  static std::string Pattern(size_t n, char first = 'a') {
    std::string s(n, '\0');
    // The period of 23 does not divide 8192, so a block that is lost, doubled or swapped shows up:
    // byte 0 is 'a', but byte 8192 is 'e' (8192 % 23 = 4).
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 23);
    return s;
  }
  int OpenBuffered(const std::string& path, OpenMode mode) {
    const int h = fs.Open(path, mode);
    io.Attach(h);
    // Drops the logged open, so that expectations begin with the first call the buffer layer
    // makes.
    fs.TakeCalls();
    return h;
  }
  long Write(int h, const std::string& bytes) {
    return io.fast_write(h, bytes.data(), static_cast<long>(bytes.size()));
  }
  std::string Read(int h, long n) {
    std::string out(static_cast<size_t>(n), '\0');
    const long got = io.fast_read(h, out.data(), n);
    // A failed read (-1) and the end of the file both come back as an empty string; tests that
    // must tell them apart look at the call log.
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
  }

  // Declared before io, which keeps a reference to it and so must be destroyed first.
  testing::MemoryFileSystem fs;
  BufferedFiles io{fs};
};

TEST_F(BufferedFilesTest, UnbufferedHandlePassesEveryCallThrough) {
  fs.Put("F", "0123456789");
  const int h = fs.Open("F", OpenMode::kReadWrite);
  fs.TakeCalls();
  EXPECT_EQ("0123", Read(h, 4));
  EXPECT_EQ(2, Write(h, "xy"));
  EXPECT_EQ(8, io.fast_seek(h, -2, platform::kSeekEnd));
  EXPECT_EQ("89", Read(h, 5));
  EXPECT_EQ(0, io.fast_close(h));
  EXPECT_EQ("read 3 4 -> 4; write 3 2 -> 2; seek 3 -2 2 -> 8; read 3 5 -> 2; close 3 -> 0",
            fs.TakeCalls());
  EXPECT_EQ("0123xy6789", fs.Contents("F"));
}

TEST_F(BufferedFilesTest, FullBufferIsWrittenOnlyWhenOneMoreByteArrives) {
  const int h = OpenBuffered("OUT", OpenMode::kCreate);
  const std::string block = Pattern(8192);
  EXPECT_EQ(8192, Write(h, block));
  // A block goes out only when held plus new bytes exceed 8192. Exactly 8192 stay in memory; the
  // next byte finds no room, pushes the block out and is then held alone.
  EXPECT_EQ("", fs.TakeCalls());
  EXPECT_EQ(1, Write(h, "Z"));
  EXPECT_EQ("write 3 8192 -> 8192", fs.TakeCalls());
  EXPECT_EQ(block, fs.Contents("OUT"));
  EXPECT_EQ(0, io.fast_close(h));
  EXPECT_EQ("write 3 1 -> 1; close 3 -> 0", fs.TakeCalls());
  EXPECT_EQ(block + "Z", fs.Contents("OUT"));
}

TEST_F(BufferedFilesTest, LargeWriteGoesOutInBlocksAndKeepsTheRest) {
  const std::string data = Pattern(10000);
  const int h = OpenBuffered("OUT", OpenMode::kCreate);
  EXPECT_EQ(10000, Write(h, data));
  EXPECT_EQ("write 3 8192 -> 8192", fs.TakeCalls());
  EXPECT_EQ(0, io.fast_close(h));
  EXPECT_EQ("write 3 1808 -> 1808; close 3 -> 0", fs.TakeCalls());
  EXPECT_EQ(data, fs.Contents("OUT"));

  // Many small pieces come out as whole blocks, in order.
  const std::string big = Pattern(3 * 8192 + 5, 'A');
  const int h2 = OpenBuffered("BIG", OpenMode::kCreate);
  // Pieces of 7 do not line up with the blocks: 1170 of them fill 8190 bytes, so the next is
  // split, 2 bytes into the first block and 5 into the second.
  for (size_t at = 0; at < big.size(); at += 7)
    ASSERT_EQ(static_cast<long>(big.substr(at, 7).size()), Write(h2, big.substr(at, 7)));
  EXPECT_EQ(0, io.fast_close(h2));
  EXPECT_EQ(
      "write 3 8192 -> 8192; write 3 8192 -> 8192; write 3 8192 -> 8192; write 3 5 -> 5; "
      "close 3 -> 0",
      fs.TakeCalls());
  EXPECT_EQ(big, fs.Contents("BIG"));
}

TEST_F(BufferedFilesTest, CloseWritesExactlyTheGatheredBytes) {
  const int h = OpenBuffered("OUT", OpenMode::kCreate);
  const std::string data = Pattern(100);
  EXPECT_EQ(60, Write(h, data.substr(0, 60)));
  EXPECT_EQ(40, Write(h, data.substr(60)));
  EXPECT_EQ(0, io.fast_close(h));
  EXPECT_EQ("write 3 100 -> 100; close 3 -> 0", fs.TakeCalls());
  EXPECT_EQ(data, fs.Contents("OUT"));
}

TEST_F(BufferedFilesTest, ShortWriteOfAFullBufferFailsAndLosesTheRest) {
  const int h = OpenBuffered("OUT", OpenMode::kCreate);
  fs.write_limit = 100;
  EXPECT_EQ(-1, Write(h, Pattern(9000)));
  // The buffer is emptied before the result of the write is checked, so the 808 bytes beyond the
  // first block are neither copied nor retried.
  EXPECT_EQ("write 3 8192 -> 100", fs.TakeCalls());
  // Nothing is held any more: the close writes nothing.
  EXPECT_EQ(0, io.fast_close(h));
  EXPECT_EQ("close 3 -> 0", fs.TakeCalls());
  EXPECT_EQ(100u, fs.Contents("OUT").size());
}

TEST_F(BufferedFilesTest, CloseFailsWhenGatheredBytesOrTheCloseFail) {
  int h = OpenBuffered("OUT", OpenMode::kCreate);
  Write(h, "hello");
  fs.write_limit = 2;
  EXPECT_EQ(-1, io.fast_close(h));
  // The handle is closed even though only 2 of the 5 gathered bytes went out; the failure shows
  // only in the result.
  EXPECT_EQ("write 3 5 -> 2; close 3 -> 0", fs.TakeCalls());

  h = OpenBuffered("OUT2", OpenMode::kCreate);
  Write(h, "hello");
  fs.fail_close = true;
  EXPECT_EQ(-1, io.fast_close(h));
  EXPECT_EQ("hello", fs.Contents("OUT2"));
}

TEST_F(BufferedFilesTest, ReadStopsAtTheEndOfTheFile) {
  fs.Put("F", "abcd");
  const int h = OpenBuffered("F", OpenMode::kRead);
  EXPECT_EQ("abcd", Read(h, 10));
  EXPECT_EQ("", Read(h, 10));
  // The first call gets 4 bytes, still wants 6 and asks again, which yields 0. The end is not
  // remembered, so the second call asks the file once more.
  EXPECT_EQ("read 3 8192 -> 4; read 3 8192 -> 0; read 3 8192 -> 0", fs.TakeCalls());
}

TEST_F(BufferedFilesTest, ReadAcrossTheBufferEndRefills) {
  const std::string data = Pattern(8192 + 100);
  fs.Put("F", data);
  const int h = OpenBuffered("F", OpenMode::kRead);
  EXPECT_EQ(data.substr(0, 8162), Read(h, 8162));
  EXPECT_EQ("read 3 8192 -> 8192", fs.TakeCalls());
  // 30 bytes are left in the buffer: they and 70 from the next block.
  EXPECT_EQ(data.substr(8162, 100), Read(h, 100));
  EXPECT_EQ("read 3 8192 -> 100", fs.TakeCalls());
  EXPECT_EQ(data.substr(8262), Read(h, 1000));
  // Small pieces are served from the buffer without system calls.
  EXPECT_EQ(0, io.fast_seek(h, 0, platform::kSeekSet));
  fs.TakeCalls();
  std::string pieces;
  for (int i = 0; i < 100; ++i) pieces += Read(h, 3);
  EXPECT_EQ(data.substr(0, 300), pieces);
  EXPECT_EQ("read 3 8192 -> 8192", fs.TakeCalls());
}

TEST_F(BufferedFilesTest, LargeReadGoesStraightToTheCaller) {
  const std::string data = Pattern(3 * 8192 + 50);
  fs.Put("F", data);
  const int h = OpenBuffered("F", OpenMode::kRead);
  EXPECT_EQ(data.substr(0, 10), Read(h, 10));
  // The rest of the buffer first, then the file straight into the caller's memory.
  EXPECT_EQ(data.substr(10, 20000), Read(h, 20000));
  // 8182 bytes come from the buffer. The 11818 still wanted are at least a buffer's size, so they
  // skip it, and the file then stands at 8192 + 11818 = 20010 with nothing read ahead.
  EXPECT_EQ("read 3 8192 -> 8192; read 3 11818 -> 11818", fs.TakeCalls());
  EXPECT_EQ(20010, io.fast_seek(h, 0, platform::kSeekCur));
  EXPECT_EQ(data.substr(20010), Read(h, 10000));
  EXPECT_EQ(data.substr(0, 5), (io.fast_seek(h, 0, platform::kSeekSet), Read(h, 5)));
}

TEST_F(BufferedFilesTest, SeekWritesGatheredBytesFirst) {
  fs.Put("PKT", "HEADER");
  const int h = OpenBuffered("PKT", OpenMode::kReadWrite);
  EXPECT_EQ(6, io.fast_seek(h, 0, platform::kSeekEnd));
  Write(h, "msg");
  Write(h, std::string(2, '\0'));
  fs.TakeCalls();
  // The order matters: with the 5 bytes written first the file is 11 long and the seek lands on 9,
  // at the two zero bytes, which the next write replaces. Seeking first would land on 4, inside
  // the header.
  EXPECT_EQ(9, io.fast_seek(h, -2, platform::kSeekEnd));
  EXPECT_EQ("write 3 5 -> 5; seek 3 -2 2 -> 9", fs.TakeCalls());
  Write(h, "more");
  Write(h, std::string(2, '\0'));
  EXPECT_EQ(0, io.fast_close(h));
  EXPECT_EQ(std::string("HEADERmsgmore\0\0", 15), fs.Contents("PKT"));
}

TEST_F(BufferedFilesTest, ReadAheadIsNeverWrittenBack) {
  const std::string data = Pattern(500);
  fs.Put("F", data);
  const int h = OpenBuffered("F", OpenMode::kReadWrite);
  EXPECT_EQ(data.substr(0, 20), Read(h, 20));
  EXPECT_EQ(0, io.fast_seek(h, 0, platform::kSeekSet));
  EXPECT_EQ(data.substr(0, 10), Read(h, 10));
  EXPECT_EQ(0, io.fast_close(h));
  // At the close 490 bytes are still held, but as read-ahead, so they are dropped without a write.
  EXPECT_EQ("read 3 8192 -> 500; seek 3 0 0 -> 0; read 3 8192 -> 500; close 3 -> 0",
            fs.TakeCalls());
  EXPECT_EQ(data, fs.Contents("F"));
}

TEST_F(BufferedFilesTest, PositionFollowsTheCallerAfterReadAhead) {
  fs.Put("F", "abcdefghij");
  const int h = OpenBuffered("F", OpenMode::kReadWrite);
  EXPECT_EQ("abc", Read(h, 3));
  // A relative seek counts from what was handed out, not from the end of the read-ahead.
  EXPECT_EQ(3, io.fast_seek(h, 0, platform::kSeekCur));
  EXPECT_EQ("de", Read(h, 2));
  // Writing after reading writes where the reader stands.
  EXPECT_EQ(2, Write(h, "XY"));
  // The write found 5 bytes of read-ahead and stepped the file back from 10 to 5 before gathering,
  // so "XY" replaces "fg".
  EXPECT_EQ(0, io.fast_close(h));
  EXPECT_EQ("abcdeXYhij", fs.Contents("F"));
}

TEST_F(BufferedFilesTest, ReadAfterWritingSeesTheWrittenBytes) {
  const int h = OpenBuffered("F", OpenMode::kReadWriteCreate);
  Write(h, "0123456789");
  EXPECT_EQ(2, io.fast_seek(h, 2, platform::kSeekSet));
  Write(h, "ab");
  // The read first sends out "ab", which leaves the file at 4, and only then fills the buffer from
  // there.
  EXPECT_EQ("4567", Read(h, 4));
  EXPECT_EQ(0, io.fast_close(h));
  EXPECT_EQ("01ab456789", fs.Contents("F"));
}

TEST_F(BufferedFilesTest, BufferStaysWithTheHandleNumberUntilDetached) {
  const std::string data = Pattern(300);
  fs.Put("PKT", data);
  const int h = OpenBuffered("PKT", OpenMode::kRead);
  Read(h, 50);
  // Closing drops the 250 bytes of read-ahead but leaves the buffer attached to the number.
  EXPECT_EQ(0, io.fast_close(h));
  fs.TakeCalls();
  // The next file gets the same number and still works buffered, from an empty buffer.
  const int h2 = fs.Open("1.MSG", OpenMode::kCreate);
  ASSERT_EQ(h, h2);
  io.Attach(h2);  // already attached: kept as it is
  Write(h2, "abc");
  Write(h2, "def");
  EXPECT_EQ(0, io.fast_close(h2));
  EXPECT_EQ("open 1.MSG -> 3; write 3 6 -> 6; close 3 -> 0", fs.TakeCalls());
  EXPECT_EQ("abcdef", fs.Contents("1.MSG"));
  EXPECT_EQ(data, fs.Contents("PKT"));

  io.Detach(h);
  const int h3 = fs.Open("2.MSG", OpenMode::kCreate);
  Write(h3, "abc");
  Write(h3, "def");
  EXPECT_EQ(0, io.fast_close(h3));
  EXPECT_EQ("open 2.MSG -> 3; write 3 3 -> 3; write 3 3 -> 3; close 3 -> 0", fs.TakeCalls());
}

TEST_F(BufferedFilesTest, AnyHandleNumberCanBeBuffered) {
  int h = -1;
  for (int i = 0; i < 70; ++i) h = fs.Open("F" + std::to_string(i), OpenMode::kCreate);
  // Handles start at 3, so the seventieth is 72. Attaching it grows the table past 71 as well, but
  // that entry keeps its negative count and is treated as unbuffered.
  ASSERT_EQ(72, h);
  io.Attach(h);
  fs.TakeCalls();
  Write(h, "abc");
  Write(h, "def");
  EXPECT_EQ(0, io.fast_close(h));
  EXPECT_EQ("write 72 6 -> 6; close 72 -> 0", fs.TakeCalls());
  // Handles that were never attached stay unbuffered, whatever their number.
  EXPECT_EQ(3, Write(71, "abc"));
  EXPECT_EQ("write 71 3 -> 3", fs.TakeCalls());
}

}  // namespace
}  // namespace tarkel

// Tests of the high-water mark: reading it from either header word of 1.MSG, creating a new
// 1.MSG byte for byte, and storing it in an ordinary message 1 that keeps everything else.
#include "export/high_water_mark.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "export/export_state.h"
#include "msgbase/testing/memory_file_system.h"
#include "platform/platform.h"
#include "platform/posix_file_system.h"
#include "platform/testing/temp_dir.h"

namespace tarkel {
namespace {

using namespace std::string_literals;

// `text` padded with NULs to a field of `size` bytes.
std::string Field(std::string_view text, size_t size) {
  // Text longer than `size` would be cut by the resize, so the result is exactly `size` bytes
  // either way.
  std::string field(text);
  field.resize(size, '\0');
  return field;
}

// Monday, 4 January 1988, 09:07.
platform::LocalTime Monday1988() {
  // The year counts from 1900 and the month from 0, so 88 and 0 mean January 1988. The seconds do
  // not show in the expected date text, which ends at 09:07.
  platform::LocalTime t;
  t.year = 88;
  t.month = 0;
  t.day = 4;
  t.hour = 9;
  t.minute = 7;
  t.second = 30;
  t.weekday = 1;
  return t;
}

// The new high-water-mark message, written out field by field.
std::string NewMessageBytes(std::string_view date, std::string_view reply_to,
                            std::string_view next_reply) {
  // The fixture's tear line without its closing CR LF. The leading CR LF stays, so both name
  // fields begin with a line end.
  const std::string name = "\r\n--- Tarkel[OS/2] V4.00";
  // The fields add up to the 190-byte header: the date starts at 36 + 36 + 72 = 144, the stamps at
  // 176, the reply-to word at 184 and the next-reply word at 188. The text follows at 190 with no
  // NUL after it.
  return Field(name, 36) + Field(name, 36) + Field("Tarkel High Water Mark Stored Here", 72) +
         Field(date, 20) +
         "\0\0"s                   // times read
         + "\xff\xff\xff\xff"s     // destination node, origin node
         + "\0\0"s                 // cost
         + "\xff\xff\xff\xff"s     // origin net, destination net
         + std::string(8, '\0')    // date written, date arrived
         + std::string(reply_to)   // reply-to
         + "\x09\0"s               // private and sent
         + std::string(next_reply) // next reply
         + "NOECHO\r\n\r\nIgnore this message!\r\rIt is only used by the Tarkel System.\r\r";
}

// Fixture that runs the mark functions against a real temporary directory and captures the command
// log in memory. A derived fixture can pass another file system, which then serves `os_` and `io_`
// in place of `posix_`.
class HighWaterMarkTest : public ::testing::Test {
 protected:
  HighWaterMarkTest() : HighWaterMarkTest(posix_) {}
  explicit HighWaterMarkTest(platform::FileSystem& files)
      : os_{files, platform::HostPlatform().programs, platform::HostPlatform().clock,
            platform::HostPlatform().host},
        io_(files),
        log_(open_memstream(&log_text_, &log_size_)),
        ctx_(kept_, os_, io_, log_, false) {
    st_.TearLine = "\r\n--- Tarkel[OS/2] V4.00\r\n";
    st_.RunTime = Monday1988();
    area_.Tag = "ECHO";
    area_.Directory = dir_.Path("ECHO");
    dir_.MakeDir("ECHO");
  }
  // The stream is closed first because closing still flushes into the buffer; the buffer of
  // open_memstream is the caller's to free.
  ~HighWaterMarkTest() override {
    std::fclose(log_);
    std::free(log_text_);
  }
  std::string Log() {
    // The flush brings `log_text_` and `log_size_` up to date; before it they need not show what
    // was printed.
    std::fflush(log_);
    return std::string(log_text_, log_size_);
  }
  void PutMessage1(std::string_view bytes) {
    dir_.Write("ECHO/1.MSG", bytes);
    // The file was written through `dir_`, not through `posix_`, so names that `posix_` remembers
    // must go before the next open.
    posix_.ForgetCachedNames();
  }
  std::string Message1() const { return dir_.Read("ECHO/1.MSG"); }

  platform::testing::TempDir dir_;
  platform::PosixFileSystem posix_;
  platform::Platform os_;
  BufferedFiles io_;
  // The buffer pointer and size stand before `log_`: members are initialized in declaration order,
  // and later initializers would wipe what open_memstream stored. `ctx_` likewise follows
  // everything it is built from.
  char* log_text_ = nullptr;
  size_t log_size_ = 0;
  std::FILE* log_;
  KeptBetweenCommands kept_;
  CommandContext ctx_;
  ExportCommandState st_;
  AreaEntry area_;
};

TEST_F(HighWaterMarkTest, ANewMessage1HoldsTheMarkInTheSelectedWord) {
  EXPECT_EQ(0, ReadHighWaterMark(ctx_, area_));  // no 1.MSG yet
  ASSERT_EQ(0, StoreHighWaterMark(ctx_, st_, 1, area_));
  EXPECT_EQ(NewMessageBytes("Mon  4 Jan 88 09:07", "\x01\0"s, "\0\0"s), Message1());
  EXPECT_EQ(1, ReadHighWaterMark(ctx_, area_));

  // With the file gone, the second store takes the creation path again instead of changing the
  // header in place.
  std::remove(dir_.Path("ECHO/1.MSG").c_str());
  posix_.ForgetCachedNames();
  ctx_.settings.HighWaterField = 1;
  st_.RunTime.year = 126;  // 2026: the year is written modulo 100
  st_.RunTime.month = 11;
  st_.RunTime.day = 14;
  // Two different bytes show the byte order: 0x1234 is stored as 34 at offset 188 and 12 at 189.
  ASSERT_EQ(0, StoreHighWaterMark(ctx_, st_, 0x1234, area_));
  EXPECT_EQ(NewMessageBytes("Mon 14 Dec 26 09:07", "\0\0"s, "\x34\x12"s), Message1());
  EXPECT_EQ(0x1234, ReadHighWaterMark(ctx_, area_));
  EXPECT_EQ("", Log());
}

TEST_F(HighWaterMarkTest, AnOrdinaryMessage1KeepsAllButTheMarkTheDateAndTheStamps) {
  std::string original;
  // Multiplying by 7 gives 190 different byte values modulo 256, so a header byte that is moved or
  // altered shows in the comparison.
  for (int i = 0; i < 190; ++i) original += static_cast<char>(i * 7 + 3);
  original += "Hello there\r\0after the NUL"s;
  for (int field = 0; field <= 1; ++field) {
    SCOPED_TRACE(field);
    ctx_.settings.HighWaterField = static_cast<int16_t>(field);
    // Each round starts from the untouched message, or the second would inherit the mark and date
    // of the first.
    PutMessage1(original);
    ASSERT_EQ(0, StoreHighWaterMark(ctx_, st_, 5, area_));
    std::string want = original;
    want.replace(144, 20, Field("Mon  4 Jan 88 09:07", 20));
    want.replace(176, 8, std::string(8, '\0'));
    want.replace(field == 1 ? 188 : 184, 2, "\x05\0"s);
    EXPECT_EQ(want, Message1());
    EXPECT_EQ(5, ReadHighWaterMark(ctx_, area_));
    EXPECT_EQ(std::vector<std::string>{"1.MSG"}, dir_.List("ECHO"));  // nothing left beside it
  }
  EXPECT_EQ("", Log());
}

TEST_F(HighWaterMarkTest, AShortMessage1ReadsAsMarkOne) {
  // Reply-to holds 7 at offset 184, the attributes 9 at 186 and next-reply 8 at 188, so the value
  // read tells which word was used.
  const std::string header = std::string(184, 'x') + "\x07\0"s + "\x09\0"s + "\x08\0"s;
  const struct {
    int16_t field;
    size_t size;
    int16_t want;
  } cases[] = {{0, 185, 1}, {0, 186, 7}, {1, 189, 1}, {1, 190, 8}, {0, 0, 1}};
  // The selected word must be there whole: 186 bytes are enough for reply-to, while 185 cut it in
  // half and give 1. An empty file also gives 1, since 0 is kept for a file that cannot be opened.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.field) + " " + std::to_string(c.size));
    ctx_.settings.HighWaterField = c.field;
    PutMessage1(header.substr(0, c.size));
    EXPECT_EQ(c.want, ReadHighWaterMark(ctx_, area_));
  }
  // Stored into a short file, the header is completed with zeros.
  ctx_.settings.HighWaterField = 0;
  PutMessage1("abc");
  ASSERT_EQ(0, StoreHighWaterMark(ctx_, st_, 3, area_));
  // The file grows from 3 to 190 bytes. Its attributes stay zero rather than 9, because an
  // existing message is completed, not replaced by a new one.
  EXPECT_EQ(Field("abc", 144) + Field("Mon  4 Jan 88 09:07", 20) + std::string(20, '\0') +
                "\x03\0"s + std::string(4, '\0'),
            Message1());
}

TEST_F(HighWaterMarkTest, AMessage1ThatCannotBeCreatedIsReported) {
  // This folder is never made, so the read-write open, the read-only open and the creation fail in
  // turn.
  area_.Directory = dir_.Path("MISSING");
  EXPECT_EQ(-1, StoreHighWaterMark(ctx_, st_, 4, area_));
  EXPECT_EQ("\nCould not store High Water Mark for area 'ECHO'", Log());
}

// In-memory files for the failures: an existing 1.MSG that cannot be opened for writing, and
// a disk that fills up.
class ReadOnlyMemoryFiles : public testing::MemoryFileSystem {
 public:
  bool refuse_read_write = false;
  int Open(std::string_view path, platform::OpenMode mode) override {
    // Only read-write opens are refused. The read-only open still succeeds, which is how
    // StoreHighWaterMark tells a protected message from a missing one.
    if (refuse_read_write && mode == platform::OpenMode::kReadWrite) return -1;
    return MemoryFileSystem::Open(path, mode);
  }
};

class HighWaterFailureTest : public HighWaterMarkTest {
 protected:
  // The base is constructed before `memory_`, so its constructor may bind the reference but must
  // not use the file system yet.
  HighWaterFailureTest() : HighWaterMarkTest(memory_) {
    area_.Directory = "ECHO";
    memory_.Put("ECHO/1.MSG", original_);
  }
  ReadOnlyMemoryFiles memory_;
  const std::string original_ = std::string(190, 'o') + "text";
};

TEST_F(HighWaterFailureTest, AMessage1ThatCannotBeWrittenStaysAsItWas) {
  memory_.refuse_read_write = true;
  EXPECT_EQ(-1, StoreHighWaterMark(ctx_, st_, 9, area_));
  EXPECT_EQ(original_, memory_.Contents("ECHO/1.MSG"));
  EXPECT_EQ(1u, memory_.files.size());

  memory_.refuse_read_write = false;
  // Less than the 190-byte header, so the write in place cannot complete and the old contents have
  // to be put back.
  memory_.write_limit = 100;  // the disk fills up during the rewrite
  EXPECT_EQ(-1, StoreHighWaterMark(ctx_, st_, 9, area_));
  EXPECT_EQ(original_, memory_.Contents("ECHO/1.MSG"));
  EXPECT_EQ(1u, memory_.files.size());  // the partial new file is gone
  EXPECT_EQ("", Log());
}

TEST_F(HighWaterFailureTest, ANewMessage1ThatCannotBeWrittenIsRemoved) {
  // Without the message the store has to create it, and here a failure is logged, unlike a failed
  // change to an existing message.
  memory_.files.clear();
  memory_.write_limit = 100;
  EXPECT_EQ(-1, StoreHighWaterMark(ctx_, st_, 1, area_));
  EXPECT_TRUE(memory_.files.empty());
  EXPECT_EQ("\nCould not store High Water Mark for area 'ECHO'", Log());
}

}  // namespace
}  // namespace tarkel

// tarkpost's text and address rules, and a message written from standard input.
#include "toolbox/tarkpost.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/testing/temp_dir.h"

namespace tarkel::toolbox {
namespace {

// Checks the text conversion and the address reader directly with small tables of input, then runs
// the whole command on a node built in a temporary directory. That run talks through in-memory
// streams, and its status, log line and message bytes are compared.
TEST(TarkpostTextTest, LineEndsBecomeCarriageReturnsAndNothingElseChanges) {
  // A line feed takes in at most one carriage return before it, so "a\r\r\n" keeps two. The
  // explicit length 4 keeps the zero byte in the last case.
  const struct {
    std::string in, want;
  } cases[] = {{"a\nb\n", "a\rb\r"},       {"a\r\nb", "a\rb"},   {"a\rb", "a\rb"},
               {"a\r\r\n", "a\r\r"},        {"\n\n", "\r\r"},     {"", ""},
               {std::string("\x01\xff\0z", 4), std::string("\x01\xff\0z", 4)}};
  for (const auto& c : cases) EXPECT_EQ(c.want, MessageTextOf(c.in));
}

TEST(TarkpostAddressTest, ReadsZoneNetNodeAndPointStrictly) {
  int16_t zone = 0, net = 0, node = 0, point = -1;
  EXPECT_TRUE(ReadNetmailAddress("2:5020/1.4", zone, net, node, point));
  EXPECT_EQ(2, zone);
  EXPECT_EQ(5020, net);
  EXPECT_EQ(1, node);
  EXPECT_EQ(4, point);
  EXPECT_TRUE(ReadNetmailAddress("1:100/0", zone, net, node, point));
  EXPECT_EQ(0, point);
  // Node 0 passed above, but zone 0 is refused here, and 40000 is past the int16_t limit of 32767.
  for (const char* bad : {"100/1", "1:100", "0:100/1", "1:100/1.", "1:100/x", "1:100/1 ",
                          "1:-5/1", "1/100:1", "1:40000/1", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ReadNetmailAddress(bad, zone, net, node, point));
  }
}

TEST(TarkpostTest, ReadsTheTextFromStandardInput) {
  platform::testing::TempDir dir;
  dir.Write("node/CONFIG.DOG", "NET 100\r\nNODE 1:100/1\r\nMAIL NET\r\nFILES IN\r\n");
  dir.Write("node/AREAS.BBS", "Board ! Jane Sysop\r\nECHO ECHO 100/2\r\n");
  dir.MakeDir("node/ECHO");
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path("node"));
  std::string text = "one\ntwo\n";
  std::FILE* in = fmemopen(text.data(), text.size(), "r");
  char* out_text = nullptr;
  size_t out_size = 0;
  std::FILE* log = open_memstream(&out_text, &out_size);
  const int status = RunTarkpost({"-s", "hi", "ECHO"}, platform::HostPlatform(), in, log);
  std::fclose(in);
  // Closing the stream brings out_text and out_size up to date, so it must come before they are
  // read. The buffer is then the test's to free.
  std::fclose(log);
  std::filesystem::current_path(cwd);
  EXPECT_EQ(0, status);
  EXPECT_EQ("Wrote ECHO/2.MSG\n", std::string(out_text, out_size));
  std::free(out_text);
  EXPECT_EQ(std::string("one\rtwo\r") + '\0', dir.Read("node/ECHO/2.MSG").substr(190));
}

}  // namespace
}  // namespace tarkel::toolbox

// The fixture packet writer against hand-written bytes, so that fixtures made with it have
// the type-2 layout whatever our own encoder does.
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e_support.h"

namespace tarkel::e2e {
namespace {

TEST(MakePktTest, WritesTheTypeTwoLayout) {
  const std::string python = FindOnPath("python3");
  if (python.empty()) {
    if (InCi()) FAIL() << "python3 is not installed";
    GTEST_SKIP() << "python3 is not installed";
  }
  TempDir dir;
  const RunResult run = RunIn(
      dir.path(),
      {python, SourceDir() + "/tests/make_pkt.py", "--orig", "2:250/1", "--dest", "2:-2/10",
       "--password", "SECRET", "--time", "2026-12-14 09:07:05", "-m",
       R"({"orig": "251/3", "dest": "250/10", "attr": 257, "cost": 3, "from": "Ann",
           "to": "Bob", "subject": "Hi", "area": "TEST", "text": ["Hello", "\u0001PID: x"]})",
       "-m", R"({"type": 7, "to": "", "from": "", "date": "1"})", "--no-end", "out.pkt"},
      RunEnvironment(dir.path(), {}));
  ASSERT_EQ(0, run.status) << run.err;
  static constexpr char kWant[] =
      "\x01\x00" "\x0A\x00"             // origin node 1, destination node 10
      "\xEA\x07" "\x0B\x00" "\x0E\x00"  // 2026, December as 11, the 14th
      "\x09\x00" "\x07\x00" "\x05\x00"  // 09:07:05
      "\x00\x00" "\x02\x00"             // baud, packet type 2
      "\xFA\x00" "\xFE\xFF"             // origin net 250, destination net -2
      "\xFE" "\x01"                     // product code, revision
      "SECRET\0\0"                      // password, NUL-padded to 8
      "\x02\x00" "\x02\x00"             // origin and destination zone
      "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"  // fill
      "\0\0" "\0\0"                     // product data
      // message: type 2, origin node 3, destination node 10, nets 251 and 250,
      // attribute 0x0101, cost 3
      "\x02\x00" "\x03\x00" "\x0A\x00" "\xFB\x00" "\xFA\x00" "\x01\x01" "\x03\x00"
      "14 Dec 26  09:07:05\0" "Bob\0" "Ann\0" "Hi\0" "AREA:TEST\rHello\r\x01PID: x\r\0"
      // a second record with another type word, from the packet's addresses
      "\x07\x00" "\x01\x00" "\x0A\x00" "\xFA\x00" "\xFE\xFF" "\0\0" "\0\0"
      "1\0" "\0" "\0" "\0" "\0";
  const std::optional<std::string> got = ReadFile(dir.Join("out.pkt"));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(SameBytes(std::string(kWant, sizeof kWant - 1), *got));
}

}  // namespace
}  // namespace tarkel::e2e

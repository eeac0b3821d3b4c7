/*
 * Runs WriteBadPacketNotice against the import fixture's directories and compares the resulting
 * message file byte for byte. One case covers the plain header and text, one the date stamps and
 * password sentence, and one a netmail directory that is gone. Each sets its settings before the
 * call and then reads back the file or the log.
 */
#include "import/bad_packet_notice.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "import/testing/import_fixture.h"

namespace tarkel {
namespace {

using testing::Field;
using testing::Le16;

class BadPacketNoticeTest : public testing::ImportFixture {};

const char kExplanation[] =
    "This message is to inform you that there are one or more bad packets (named *.BAD) in the "
    "directory where the Tarkel System runs.  These were detected by the IMPORT section of TK "
    "during the run that took place at the time this message originated.\r\r";

TEST_F(BadPacketNoticeTest, PlainNoticeBytes) {
  ctx().settings.NetmailLastNumber = 6;
  WriteBadPacketNotice(ctx(), state());
  std::string want = Field("Tarkel[OS/2] V4.00", 36) + Field("Chief Sysop", 36) +
                     Field("Bad Packet(s) Encountered", 72) + Field("14 Dec 26 09:07:00", 20);
  // times read, destination node, origin node, cost, origin net, destination net
  want += Le16(0) + Le16(1) + Le16(1) + Le16(0) + Le16(100) + Le16(100);
  want += std::string(8, '\0');              // no stamps
  want += Le16(0) + Le16(0x0101) + Le16(0);  // reply, attributes, next reply
  want += kExplanation;
  want += "\r\n\r\n--- Tarkel[OS/2] V4.00\r\n\r\n";
  EXPECT_EQ(want, ReadFile("NETMAIL/7.MSG"));
  // The notice went to 7.MSG, yet the counter stays at 6.
  EXPECT_EQ(6, ctx().settings.NetmailLastNumber);
  EXPECT_EQ("", Log());
}

TEST_F(BadPacketNoticeTest, StampsAndPasswordSentence) {
  ctx().settings.DateStyle = 1;
  ctx().settings.BadPasswordSeen = 1;
  kept_.SysopName = std::string(40, 'S');
  WriteBadPacketNotice(ctx(), state());
  const std::string bytes = ReadFile("NETMAIL/1.MSG");
  // Forty characters are cut to 35, so the 36-byte field still ends in a NUL.
  EXPECT_EQ(Field(std::string(35, 'S'), 36), bytes.substr(36, 36));
  EXPECT_EQ(Field("14 Dec 26 09:07:00", 19) + "\xFF", bytes.substr(144, 20));
  // Little-endian date 0x5D8E is year 46 from 1980, month 12, day 14; time 0x48E0 is 09:07:00.
  // Written and arrived are equal.
  EXPECT_EQ(std::string("\x8E\x5D\xE0\x48\x8E\x5D\xE0\x48"), bytes.substr(176, 8));
  // The text starts right after the 190-byte header.
  EXPECT_EQ(std::string(kExplanation) +
                "At least one of the packets had an invalid password in it!!!\r\n"
                "\r\n--- Tarkel[OS/2] V4.00\r\n\r\n",
            bytes.substr(190));
}

TEST_F(BadPacketNoticeTest, UncreatableFileIsReported) {
  // This remove takes only an empty directory, so nothing may be written there first.
  std::filesystem::remove("NETMAIL");
  WriteBadPacketNotice(ctx(), state());
  EXPECT_EQ("\nCould not create message about bad packet!\n", Log());
}

}  // namespace
}  // namespace tarkel

#include "export/packet_file.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "msgbase/packet_records.h"
#include "platform/posix_file_system.h"
#include "platform/testing/failing_file_system.h"
#include "platform/testing/temp_dir.h"

namespace tarkel {
namespace {

using platform::OpenMode;
using platform::testing::Call;
using platform::testing::FailingFileSystem;
using platform::testing::TempDir;

// A packed message laid out by hand: type 2, fixed fields (attributes kill-sent and private,
// cost 0), the four header strings and the text, each with its NUL.
std::string Packed(const std::string& subject, const std::string& text) {
  std::string m = {2, 0, 1, 0, 3, 0, 100, 0, 100, 0, static_cast<char>(0x81), 0, 0, 0};
  m += std::string("16 Dec 26 10:00:00") + '\0' + "All" + '\0' + "Ann" + '\0' + subject + '\0';
  return m + text + '\0';
}

const std::string kHeader(58, 'H');
const std::string kMarker(2, '\0');
// How every message of the packets here starts, attributes aside.
const uint8_t kFixed[14] = {2, 0, 1, 0, 3, 0, 100, 0, 100, 0, 0, 0, 0, 0};
PackedMessageHeader FixedHeader() {
  return PackedMessageHeader::Decode(std::span<const uint8_t, PackedMessageHeader::kSize>(kFixed));
}

class PacketFileTest : public ::testing::Test {
 protected:
  // Opens the packet at "p" for appending, adds nothing and closes it again: what is left is
  // what an opening makes of the file.
  std::string Reopened(const std::string& bytes) {
    dir_.Write("p", bytes);
    posix_.ForgetCachedNames();
    const int handle = OpenPacketFile(files_, st_, dir_.Path("p"), FixedHeader());
    if (handle < 0) return "<not opened>";
    EXPECT_EQ(0, ClosePacketFile(files_, st_, handle));
    return dir_.Read("p");
  }

  TempDir dir_;
  platform::PosixFileSystem posix_;
  FailingFileSystem files_{posix_};  // counts the calls
  OutboundCopies st_;
};

TEST_F(PacketFileTest, EveryCutOfAPacketIsTakenBackToItsLastWholeMessage) {
  const std::vector<std::string> messages = {Packed("one", "First\r"), Packed("two", ""),
                                             Packed("three", "Third\rtext\r")};
  std::string good = kHeader;
  std::vector<size_t> ends;  // where each message ends
  for (const std::string& m : messages) {
    good += m;
    ends.push_back(good.size());
  }
  good += kMarker;
  for (size_t len = kHeader.size(); len <= good.size(); ++len) {
    SCOPED_TRACE(len);
    size_t whole = kHeader.size();
    for (size_t end : ends) {
      if (end <= len) whole = end;
    }
    EXPECT_EQ(good.substr(0, whole) + kMarker, Reopened(good.substr(0, len)));
  }
  // Whatever follows an end marker is no part of the packet, nor is a message of unknown type.
  EXPECT_EQ(kHeader + messages[0] + kMarker, Reopened(kHeader + messages[0] + kMarker + "junk"));
  EXPECT_EQ(kHeader + messages[0] + kMarker,
            Reopened(kHeader + messages[0] + std::string("\x07\x00", 2) + "junk"));
  EXPECT_EQ("<not opened>", Reopened(std::string(40, 'H')));
}

TEST_F(PacketFileTest, OnlyTheLastMessageDecidesWhetherAPacketIsWalked) {
  // Cut right after a fixed part, the file ends in three NULs (attribute high byte and cost)
  // like a whole packet; what decides is whether five strings follow the last fixed part.
  const std::string first = Packed("one", "First\r");
  const std::string second = Packed("two", "Second\r");
  EXPECT_EQ(kHeader + first + kMarker, Reopened(kHeader + first + second.substr(0, 14)));
  // A whole packet is taken as it is, after one look at its end, not a walk through it all.
  const std::string whole = kHeader + first + second + kMarker;
  const int reads = files_.Calls(Call::kRead);
  EXPECT_EQ(whole, Reopened(whole));
  EXPECT_EQ(reads + 1, files_.Calls(Call::kRead));
  // A packet written by someone else, with other addresses: not plainly whole, so walked.
  std::string other = first;
  other[2] = 9;
  EXPECT_EQ(kHeader + other + kMarker, Reopened(kHeader + other + kMarker));
}

TEST_F(PacketFileTest, WrittenCopiesCanBeTakenBackUntilTheyCountAsSent) {
  const int handle = CreatePacketFile(files_, st_, dir_.Path("p"), OpenMode::kCreate,
                                      std::span<const uint8_t>(
                                          reinterpret_cast<const uint8_t*>(kHeader.data()), 58));
  ASSERT_GE(handle, 0);
  EXPECT_EQ(kHeader + kMarker, dir_.Read("p"));
  OutboundPacket* packet = FindPacket(st_, handle);
  ASSERT_NE(nullptr, packet);
  auto add = [&](int message, const std::string& bytes) {
    st_.CurrentMessage = message;
    const size_t start = packet->gathered.size();
    packet->gathered.insert(packet->gathered.end(), bytes.begin(), bytes.end());
    ASSERT_EQ(0, EndPackedMessage(files_, st_, *packet, start));
  };
  add(4, Packed("four", "4"));
  add(5, Packed("five", "5"));
  ASSERT_EQ(0, WritePacketFile(files_, st_, *packet));
  add(6, Packed("six", "6"));
  // Message 5 lost a copy elsewhere: its copy and 6's come out, written or not.
  TakeBackCopies(files_, *packet, 5);
  EXPECT_TRUE(packet->gathered.empty());
  EXPECT_EQ(kHeader + Packed("four", "4") + kMarker, dir_.Read("p"));
  add(5, Packed("five", "5"));
  CopiesSent(st_);
  TakeBackCopies(files_, *packet, 0);  // nothing to take back any more
  EXPECT_EQ(0, ClosePacketFile(files_, st_, handle));
  EXPECT_EQ(kHeader + Packed("four", "4") + Packed("five", "5") + kMarker, dir_.Read("p"));
  EXPECT_TRUE(st_.Packets.empty());
}

}  // namespace
}  // namespace tarkel

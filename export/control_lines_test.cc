// Tests of the control lines: finding origin lines and SEEN-BY blocks, reading and writing
// address lines, the merge of an area's nodes, the per-area texts and the blocks the scanner
// stores and sends, and the safe rewrite of a stored message.
#include "export/control_lines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "export/export_state.h"
#include "export/outbound_packets.h"
#include "export/packet_file.h"
#include "platform/platform.h"
#include "platform/posix_file_system.h"
#include "platform/testing/temp_dir.h"

namespace tarkel {
namespace {

using platform::OpenMode;
using namespace std::string_literals;

// The range is not checked, so start + length must not pass the end of the vector. The casts are
// there because iterator arithmetic is signed while the positions are size_t.
std::string Bytes(const std::vector<uint8_t>& v, size_t start, size_t length) {
  return std::string(v.begin() + static_cast<long>(start),
                     v.begin() + static_cast<long>(start + length));
}

// A message as the scanner leaves it after trimming: 190 header bytes ('H'), the text, a NUL.
MessageState MessageFrom(std::string_view text) {
  MessageState st;
  st.MessageBuffer.assign(kMessageTextStart, 'H');
  st.MessageBuffer.insert(st.MessageBuffer.end(), text.begin(), text.end());
  st.MessageBuffer.push_back(0);
  // The length counts header and text but not the closing NUL, so the buffer is one byte longer
  // than MessageLength: "Hello" gives a length of 195 in a buffer of 196 bytes.
  st.MessageLength = kMessageTextStart + text.size();
  // TextLength starts as the whole text. FindOriginLine and FindSeenByBlock shorten it when they
  // find their part, so a test that expects nothing to be found can compare it with the full text
  // size.
  st.TextLength = text.size();
  return st;
}

AddressList List(std::initializer_list<std::pair<int16_t, int16_t>> entries) {
  AddressList list;
  for (const auto& [net, node] : entries) list.Append(net, node);
  return list;
}

// The net is repeated for every entry, unlike in the written lines, so an expected string also
// shows which net the parser gave to a bare node number.
std::string ListText(const AddressList& list) {
  std::string text;
  for (size_t i = 0; i < list.Count(); ++i) {
    if (i) text += ' ';
    text += std::to_string(list.Nets[i]) + "/" + std::to_string(list.Nodes[i]);
  }
  return text;
}

// Because `out` starts empty, the returned length must equal its size. Every test that writes
// through this helper therefore checks the count along with the text.
std::string Written(const AddressList& list, bool filter, AddressLineStyle style,
                    std::string_view keyword = kSeenByKeyword) {
  std::string out;
  const size_t length = WriteAddressLines(out, list, filter, keyword, style);
  EXPECT_EQ(out.size(), length) << "length must count every character written";
  return out;
}

// ---- Writing --------------------------------------------------------------------------------

TEST(WriteAddressLinesTest, WritesItemsWithTheNetOnlyWhenItChanges) {
  const AddressList list = List({{250, 1}, {250, 2}, {260, 5}});
  std::string out;
  // The 28 characters are 10 for the lead byte and keyword, 6 for "250/1 ", 2 for "2 ", 6 for
  // "260/5 " and 4 for the closing line ends.
  EXPECT_EQ(28u, WriteAddressLines(out, list, false, kSeenByKeyword, {}));
  EXPECT_EQ(std::string("\nSEEN-BY: 250/1 2 260/5 \r\n\r\n"), out);
  std::string kludge = "prefix";
  // The result counts the appended part and not the whole string: still 28, although `kludge` now
  // holds 34 characters. A caller that places a block after other text depends on this.
  EXPECT_EQ(28u, WriteAddressLines(kludge, list, false, kSeenByKeyword, {true, 0}));
  EXPECT_EQ(std::string("prefix\001SEEN-BY: 250/1 2 260/5 \r\n\r\n"), kludge);
}

TEST(WriteAddressLinesTest, LeavesOutNetsBelowOneNegativeNodesAndFilteredPoints) {
  const AddressList list = List({{0, 5}, {-3, 1}, {5, 1}, {5, 2}, {250, -1}, {250, 7}});
  // 250/-1 is dropped without becoming the current net, so 250/7 still gets its net written. If a
  // dropped entry updated the current net, the line would hold a bare 7 that belongs to no net.
  EXPECT_EQ("\nSEEN-BY: 250/7 \r\n\r\n", Written(list, true, {false, 5}));
  EXPECT_EQ("\nSEEN-BY: 5/1 2 250/7 \r\n\r\n", Written(list, false, {false, 5}));
  // The filter of PointNet 0 changes nothing: net 0 is never written.
  EXPECT_EQ("\nSEEN-BY: 5/1 2 250/7 \r\n\r\n", Written(list, true, {false, 0}));
  // An empty list still gives a full line of 14 characters, lead byte, keyword and closing line
  // ends, so a block built from it is not empty.
  EXPECT_EQ("\nSEEN-BY: \r\n\r\n", Written(AddressList{}, false, {}));
}

TEST(WriteAddressLinesTest, EndsALineBeforeAnItemThatWouldReachSeventy) {
  // First line: count 10 (lead byte and keyword), "100/1 " makes 16, each "NN " adds 3.
  AddressList base = List({{100, 1}});
  for (int16_t node = 10; node <= 26; ++node) base.Append(100, node);  // count 67
  // The expected line is built with a blank before each number and one at the end, which equals
  // the writer's form of a blank after each item. That last blank stays in front of the CR LF when
  // a line is broken.
  std::string first_line = "\nSEEN-BY: 100/1";
  for (int node = 10; node <= 26; ++node) first_line += " " + std::to_string(node);
  first_line += " ";

  AddressList reaches_seventy = base;
  reaches_seventy.Append(100, 27);  // 67 + 3 = 70: goes to a new line, with its net
  EXPECT_EQ(first_line + "\r\nSEEN-BY: 100/27 \r\n\r\n", Written(reaches_seventy, false, {}));

  AddressList stays_below = base;
  stays_below.Append(100, 5);  // 67 + 2 = 69: stays
  stays_below.Append(100, 6);  // 69 + 2 = 71: new line
  // The count jumps from 69 to 71 here, so the break has to come at 70 or more; a test for exactly
  // 70 would miss it. The new line repeats the net, since a reader could otherwise not place the
  // bare 6.
  EXPECT_EQ(first_line + "5 \r\nSEEN-BY: 100/6 \r\n\r\n", Written(stays_below, false, {}));

  // A continued kludge line starts its count at CR LF, 0x01 and the keyword (12).
  AddressList many;
  for (int16_t node = 1000; node < 1030; ++node) many.Append(1000, node);
  const std::string kludge = Written(many, false, {true, 0});
  EXPECT_EQ(0u, kludge.find("\001SEEN-BY: 1000/1000 1001 "));
  // The first line has no CR LF in front of its 0x01, so the first match of this pattern is the
  // start of the second line.
  const size_t second = kludge.find("\r\n\001SEEN-BY: ");
  ASSERT_NE(std::string::npos, second);
  // Line 1: 10 + 10 ("1000/1000 ") + 5 * k < 70 holds k = 9 items of "NNNN ".
  EXPECT_EQ("\001SEEN-BY: 1000/1000 1001 1002 1003 1004 1005 1006 1007 1008 1009 ",
            kludge.substr(0, second));
  // Line 2 counts 12 + 10 + 5 * 9 = 67, so it holds ten items too before the third line.
  const size_t third = kludge.find("\r\n\001SEEN-BY: ", second + 2);
  EXPECT_EQ("\r\n\001SEEN-BY: 1000/1010 1011 1012 1013 1014 1015 1016 1017 1018 1019 ",
            kludge.substr(second, third - second));
}

TEST(WriteAddressLinesTest, PathLinesReplaceTheLastLineEndAndAlwaysUseTheKludgeLeadIn) {
  std::string block;
  // The point filter takes 5/3 out of the SEEN-BY line, which leaves 10 + 6 + 4 = 20 characters.
  // The same address must survive in the PATH line below, where no filter applies.
  const size_t seen_by = WriteAddressLines(block, List({{250, 1}, {5, 3}}), true,
                                           kSeenByKeyword, {false, 5});
  const size_t total = AppendPathLines(block, List({{250, 1}, {5, 3}, {250, 2}}));
  EXPECT_EQ(std::string("\nSEEN-BY: 250/1 \r\n\001PATH: 250/1 5/3 250/2 \r\n\r\n"), block);
  EXPECT_EQ(block.size(), total);
  // The SEEN-BY part gives up its last 2 of 20 characters and the PATH part adds 27, so the total
  // is 45. The one CR LF that remains ends the SEEN-BY line.
  EXPECT_EQ(seen_by - 2 + std::string("\001PATH: 250/1 5/3 250/2 \r\n\r\n").size(), total);
}

// ---- Reading --------------------------------------------------------------------------------

TEST(ParseAddressLinesTest, ReadsEveryLineOfTheKeyword) {
  const struct {
    // A std::string and not a char pointer, because the last case holds a NUL in its middle and
    // must keep the bytes after it; they prove that reading stopped there.
    std::string text;
    const char* keyword;
    const char* want;
    const char* why;
  } cases[] = {
      {"SEEN-BY: 250/1 2 2 3\r\n", "SEEN-BY: ", "250/1 250/2 250/3", "a repeated node once"},
      {"SEEN-BY: 1/1 1/2 1/1\r\n", "SEEN-BY: ", "1/1 1/2 1/1", "only neighbours are merged"},
      {"SEEN-BY: 7 250/1\r\n", "SEEN-BY: ", "-1/7 250/1", "a node before any net"},
      {"SEEN-BY: 250/1\r\nText 77\r\n\001SEEN-BY: 260/2\r\n", "SEEN-BY: ", "250/1 260/2",
       "other lines are skipped"},
      {"SEEN-BY: 250/1\r\n\001PATH: 300/1 2\r\n", "PATH: ", "300/1 300/2", "PATH lines"},
      {"SEEN-BY: 1:250/1.5\r\n", "SEEN-BY: ", "-1/1 250/1 250/5", "zones and points are numbers"},
      {"Text SEEN-BY: 4/4\r\n", "SEEN-BY: ", "4/4", "the keyword anywhere on a line"},
      {"PATH: 1/1\r\n", "SEEN-BY: ", "", "no line of the keyword"},
      {"SEEN-BY: 250/1 2\0 3 4"s, "SEEN-BY: ", "250/1 250/2", "a NUL ends the reading"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The vector has no closing NUL, so except in the NUL case the region's length is what ends
    // the reading.
    const std::vector<uint8_t> bytes(c.text.begin(), c.text.end());
    AddressList list = List({{9, 9}});  // emptied first
    ParseAddressLines(bytes.data(), {0, bytes.size()}, c.keyword, list);
    EXPECT_EQ(c.want, ListText(list));
  }
}

TEST(ParseAddressLinesTest, StopsAtTheRegionEndAndAt450Entries) {
  const std::string text = "xxSEEN-BY: 1/1 2 3 4 5";
  const std::vector<uint8_t> bytes(text.begin(), text.end());
  AddressList list;
  // The region covers 16 bytes from position 2 and ends at position 18, right behind the "3". A
  // number that ends exactly at the region's end must still be kept, and " 4 5" must not be read
  // although the bytes are there.
  ParseAddressLines(bytes.data(), {2, text.size() - 2 - 4}, kSeenByKeyword, list);  // up to "3"
  EXPECT_EQ("1/1 1/2 1/3", ListText(list));

  std::string many = "SEEN-BY:";
  // The blank before each entry also completes the keyword, which needs one after its colon. All
  // 500 entries differ, so none is dropped as a repeat and the limit alone decides the count.
  for (int i = 1; i <= 500; ++i) many += " 1/" + std::to_string(i);
  const std::vector<uint8_t> many_bytes(many.begin(), many.end());
  ParseAddressLines(many_bytes.data(), {0, many.size()}, kSeenByKeyword, list);
  // This has to be an ASSERT, since back() on an empty vector is undefined.
  ASSERT_EQ(kMaxAddressLineEntries, list.Count());
  // The entries kept are the first 450. The value also shows that the three entries of the earlier
  // call were cleared: had they stayed, the list would be full at node 447.
  EXPECT_EQ(450, list.Nodes.back());
}

TEST(FindKeywordTest, FindsOnlyWholeMatchesInsideTheRegion) {
  // The first four letters match the start of the keyword and then fail, so the search has to
  // start again at position 4. The full matches stand at 4 and 12 in a text of 18 bytes.
  const std::string text = "PATHPATH: x PATH: ";
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  EXPECT_EQ(4u, FindKeyword(data, 0, "PATH: ", text.size()));
  // The result is a position in `data` and not a distance from `pos`: the search starts at 5 and
  // reports 12.
  EXPECT_EQ(12u, FindKeyword(data, 5, "PATH: ", text.size() - 5));
  // The region ends at 5 + 12 = 17, one byte before the match at 12 is complete. The result is
  // then the region's end, which a caller has to compare against to tell that nothing was found.
  EXPECT_EQ(17u, FindKeyword(data, 5, "PATH: ", 12));  // would end past the region
  EXPECT_EQ(text.size(), FindKeyword(data, 0, "SEEN-BY: ", text.size()));
}

// ---- Finding the parts of a message -----------------------------------------------------------

TEST(FindOriginLineTest, NeedsALineEndAndABlankBeforeTheAsterisk) {
  // The tail puts more bytes behind the origin line. The cases that expect none therefore fail for
  // the reason they name, and not for standing too close to the end as the last case does.
  const std::string tail = "\r\nSEEN-BY: 1/1 2/2\r\n";
  const struct {
    std::string text;
    long blank;  // text offset of the origin line, -1: none
    size_t length;
    const char* why;
  } cases[] = {
      {"Hello\r * Origin: Far (1:2/3)\r" + tail, 6, 23, "CR, blank, asterisk"},
      {"Hello\n\t* Origin: Far (1:2/3)\r" + tail, 6, 23, "LF and a tab"},
      {"Hello\r* Origin: Far (1:2/3)\r" + tail, -1, 0, "no blank before the asterisk"},
      {" * Origin: Far (1:2/3)\r" + tail, -1, 0, "no line end before the blank"},
      {"Hi x * Origin: Far (1:2/3)\r" + tail, -1, 0, "in the middle of a line"},
      {"A\r * Origin: One\rB\r * Origin: Two\r" + tail, 2, 15, "the first one counts"},
      {"A\r * Origin: no line end here", 2, 27, "runs to the end of the length"},
      {"Hello\r * Origin:\r", -1, 0, "within the last 10 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    MessageState st = MessageFrom(c.text);
    FindOriginLine(st, st.MessageLength);
    if (c.blank < 0) {
      EXPECT_EQ(0u, st.OriginLine.length);
      EXPECT_EQ(kMessageTextStart, st.OriginLine.start);
      // Without an origin line TextLength must stay untouched, since FindSeenByBlock may still
      // have to shorten it.
      EXPECT_EQ(c.text.size(), st.TextLength);
    } else {
      EXPECT_EQ(kMessageTextStart + static_cast<size_t>(c.blank), st.OriginLine.start);
      // The line's own CR belongs to its length: " * Origin: Far (1:2/3)" has 22 characters and
      // the span has 23. What follows the span can thus start a new line.
      EXPECT_EQ(c.length, st.OriginLine.length);
      // The line end in front of the blank stays with the text, so "Hello" and its CR give a
      // TextLength of 6.
      EXPECT_EQ(static_cast<size_t>(c.blank), st.TextLength);
    }
  }
}

TEST(FindSeenByBlockTest, NeedsACarriageReturnBeforeTheLine) {
  const std::string lines = "SEEN-BY: 1/1 2/2 3/3 4/4\r\n";
  const struct {
    std::string text;
    long block;  // text offset of the block, -1: none
    const char* why;
  } cases[] = {
      {"Text\r" + lines, 5, "right after a CR"},
      {"Text\r\n\001" + lines, 5, "LF and 0x01 belong to the block"},
      {"Text\x8d\x8a" + lines, 5, "high-bit CR and LF"},
      {"Text " + lines, -1, "in the middle of a line"},
      {lines, -1, "at the text start"},
      {"\001" + lines, -1, "at the text start after 0x01"},
      {"Text\rseen-by: 1/1 2/2 3/3\r\n", -1, "case counts"},
      {"Text SEEN-BY: here\r\nmore text\r" + lines, 30, "a later line still counts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    MessageState st = MessageFrom(c.text);
    // This call must come first because FindSeenByBlock starts its search from st.OriginLine. None
    // of these texts has an origin line, so the search covers the text from its start.
    FindOriginLine(st, st.MessageLength);
    const bool found = FindSeenByBlock(st, st.MessageLength);
    // For the cases at the text start, the byte in front is the last 'H' of the header and not a
    // CR, so they are refused. In the last case a refused match in mid-line must not end the
    // search: the block is found 30 bytes into the text.
    EXPECT_EQ(c.block >= 0, found);
    if (found) {
      EXPECT_EQ(kMessageTextStart + static_cast<size_t>(c.block), st.ControlBlock.start);
      // MessageFrom puts a NUL right behind the text, so the block runs to the end of the text
      // whatever follows the SEEN-BY line.
      EXPECT_EQ(c.text.size() - static_cast<size_t>(c.block), st.ControlBlock.length);
      EXPECT_EQ(static_cast<size_t>(c.block), st.TextLength);
    } else {
      EXPECT_EQ(0u, st.ControlBlock.length);
      EXPECT_EQ(c.text.size(), st.TextLength);
    }
  }
}

TEST(FindSeenByBlockTest, SearchesAfterTheOriginLineAndKeepsItsTextLength) {
  // The SEEN-BY line in front of the origin line is part of what the writer typed: 3 bytes for the
  // first line and 13 for this one make the 16 text bytes expected below. Taking it as the block
  // would cut the message there.
  MessageState st = MessageFrom("Hi\rSEEN-BY: 9/9\r * Origin: Far (1:2/3)\r\nSEEN-BY: 1/1\r\n");
  FindOriginLine(st, st.MessageLength);
  ASSERT_TRUE(FindSeenByBlock(st, st.MessageLength));
  EXPECT_EQ(16u, st.TextLength);  // the text before the origin line
  // The block starts at the LF right after the origin line's CR, and runs to the NUL.
  EXPECT_EQ(st.OriginLine.start + st.OriginLine.length, st.ControlBlock.start);
  EXPECT_EQ("\nSEEN-BY: 1/1\r\n", Bytes(st.MessageBuffer, st.ControlBlock.start,
                                        st.ControlBlock.length));
}

// ---- Merging ---------------------------------------------------------------------------------

AreaEntry Area(std::initializer_list<std::pair<int16_t, int16_t>> nodes) {
  // The five vectors run in parallel, one entry per node, and must stay the same length because
  // they share an index. A packet handle of -1 means that no packet is open for the node.
  AreaEntry area;
  area.Tag = "ECHO";
  for (const auto& [net, node] : nodes) {
    area.Zones.push_back(1);
    area.Nets.push_back(net);
    area.Nodes.push_back(node);
    area.PacketHandles.push_back(-1);
    area.NodeTags.push_back("ECHO");
  }
  // The merge looks at the first NodeCount nodes, so the count has to follow the vectors.
  area.NodeCount = static_cast<int16_t>(area.Nets.size());
  return area;
}

TEST(MergeAreaNodesTest, FlagsUnseenNodesInOneForwardPassAndAddsThem) {
  const AreaEntry area = Area({{5, 7}, {100, 1}, {100, 2}, {100, 3}, {300, 1}});
  MessageState st;
  st.SeenByList = List({{100, 1}, {100, 3}, {200, 5}});
  EXPECT_EQ(3, MergeAreaNodes(st, area));
  // 5/7 is not in the list, 100/1 is, 100/2 would stand between 100/1 and 100/3, 100/3 is there,
  // and 300/1 would come after the last entry. The three flagged nodes are then added and sorted
  // into place.
  EXPECT_EQ((std::vector<uint8_t>{1, 0, 1, 0, 1}), st.SendFlags);
  EXPECT_EQ("5/7 100/1 100/2 100/3 200/5 300/1", ListText(st.SeenByList));

  // Everybody has it: nothing counted, the list stays as it was.
  EXPECT_EQ(0, MergeAreaNodes(st, area));
  // The flags are set anew by each call. If those of the first merge remained, nodes that are
  // already listed would count as unseen again.
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0, 0}), st.SendFlags);
  EXPECT_EQ("5/7 100/1 100/2 100/3 200/5 300/1", ListText(st.SeenByList));
}

TEST(MergeAreaNodesTest, ANodeBeforeTheResumePositionOfAnUnsortedListIsUnseen) {
  const AreaEntry area = Area({{100, 1}, {200, 5}});
  MessageState st;
  // Finding 100/1 moves the resume position past the second entry, and 200/5 lies before it, so it
  // is flagged although it is listed. The added copy stays as a duplicate, since the sort does not
  // remove equal entries. A correct count depends on the list and the area's nodes being in
  // ascending order.
  st.SeenByList = List({{200, 5}, {100, 1}});
  EXPECT_EQ(1, MergeAreaNodes(st, area));
  EXPECT_EQ((std::vector<uint8_t>{0, 1}), st.SendFlags);
  EXPECT_EQ("100/1 200/5 200/5", ListText(st.SeenByList));
}

// ---- Blocks ------------------------------------------------------------------------------------

class BlocksTest : public ::testing::Test {
 protected:
  BlocksTest()
      : io_(platform::HostPlatform().files),
        ctx_(kept_, platform::HostPlatform(), io_, stdout, false) {
    ctx_.config.Zones[0] = 1;
    ctx_.config.Nets[0] = 100;
    ctx_.config.Nodes[0] = 1;
    ctx_.config.AddressCount = 1;
    // The first address, 100/3, is the gate itself and is left out of its own block. 5/9 is there
    // to be removed by the point filter when PointNet is 5, and 300/1 is what remains.
    ctx_.areas.ZoneGateNets = {100, 5, 300};
    ctx_.areas.ZoneGateNodes = {3, 9, 1};
    ctx_.areas.ZoneGateCount = 3;
    command_.TearLine = "\r\n--- Tarkel[OS/2] V4.00\r\n";
    kept_.OriginText = "Unknown Board - Node";
  }

  std::string Block() const {
    return Bytes(st_.MessageBuffer, st_.ControlBlock.start, st_.ControlBlock.length);
  }
  // The forwarded message: an origin line from elsewhere, SEEN-BY and PATH lines.
  void ForwardedMessage() {
    // ParseControlBlock must run before BuildForwardedStoredBlock, because the new block is
    // written over the bytes that the address lists are read from.
    st_ = MessageFrom("Hello\r * Origin: Far (1:200/1)\r\nSEEN-BY: 100/2 200/1\r\n\001PATH: 200/1");
    command_.TearLine = "\r\n--- Tarkel[OS/2] V4.00\r\n";
    FindOriginLine(st_, st_.MessageLength);
    ASSERT_TRUE(FindSeenByBlock(st_, st_.MessageLength));
    ParseControlBlock(ctx_, st_);
    // Of the area's four nodes only 100/2 is in the message's SEEN-BY line, which leaves three. A
    // failed ASSERT ends just this helper, and the calling test goes on.
    ASSERT_EQ(3, MergeAreaNodes(st_, area_));
    BuildForwardedStoredBlock(ctx_, st_);
  }

  // Members are built in the order of declaration. ctx_ takes kept_ and io_ in its constructor, so
  // both must stand above it.
  KeptBetweenCommands kept_;
  BufferedFiles io_;
  CommandContext ctx_;
  ExportCommandState command_;
  AreaScanState scan_;
  MessageState st_;
  OutboundCopies out_;
  // Net 5 is present so that a PointNet of 5 has something to filter, and 200/1 is absent so that
  // a TinySeenBy block differs from one made from the merged list.
  AreaEntry area_ = Area({{5, 7}, {100, 1}, {100, 2}, {100, 3}});
};

TEST_F(BlocksTest, ForwardedEchomailBlocks) {
  ForwardedMessage();
  // The stored copy's PATH line does not yet hold the own address. It is added to st.PathList
  // after the block is written, so the outgoing blocks below end with 100/1. Building the stored
  // block twice would add it twice.
  EXPECT_EQ("\nSEEN-BY: 5/7 100/1 2 3 200/1 \r\n\001PATH: 200/1 \r\n\r\n", Block());
  EXPECT_EQ(0, st_.MessageBuffer[st_.ControlBlock.start + st_.ControlBlock.length]);
  EXPECT_EQ("200/1 100/1", ListText(st_.PathList));
  EXPECT_EQ("Hello\r", Bytes(st_.MessageBuffer, kMessageTextStart, st_.TextLength));

  const struct {
    int16_t point_net, tiny;
    const char* want;
  } outgoing[] = {
      {0, 0, "\nSEEN-BY: 5/7 100/1 2 3 200/1 \r\n\001PATH: 200/1 100/1 \r\n\r\n"},
      {5, 0, "\nSEEN-BY: 100/1 2 3 200/1 \r\n\001PATH: 200/1 100/1 \r\n\r\n"},
      {0, 1, "\nSEEN-BY: 5/7 100/1 2 3 \r\n\001PATH: 200/1 100/1 \r\n\r\n"},
      {5, 1, "\nSEEN-BY: 100/1 2 3 \r\n\001PATH: 200/1 100/1 \r\n\r\n"},
  };
  for (const auto& c : outgoing) {
    SCOPED_TRACE(std::to_string(c.point_net) + " " + std::to_string(c.tiny));
    ctx_.areas.PointNet = c.point_net;
    ctx_.settings.TinySeenBy = c.tiny;
    // Every round writes at the same ControlBlock.start and leaves SeenByList and PathList as they
    // were. The PATH line is therefore the same in all four cases, and a shorter block must also
    // shorten the length or bytes of the previous one would show.
    BuildOutgoingBlock(ctx_, st_, area_, EchoKind::kForwarded);
    EXPECT_EQ(c.want, Block());
  }
  ctx_.areas.PointNet = 5;
  BuildZoneGateBlock(ctx_, st_, EchoKind::kForwarded);
  // 100/3 is dropped as the gate's own address and 5/9 by the filter. The PATH line still comes
  // from PathList, as in the other outgoing copies.
  EXPECT_EQ("\nSEEN-BY: 300/1 \r\n\001PATH: 200/1 100/1 \r\n\r\n", Block());
  EXPECT_TRUE(IsZoneGate(ctx_.areas, 100, 3));
  EXPECT_FALSE(IsZoneGate(ctx_.areas, 5, 9));
}

TEST_F(BlocksTest, WithoutPathTheOldPathLinesAreGone) {
  // WritePath is read while the block is parsed as well as while it is written, so it must be set
  // before ForwardedMessage runs.
  ctx_.settings.WritePath = 0;
  ForwardedMessage();
  EXPECT_EQ("\nSEEN-BY: 5/7 100/1 2 3 200/1 \r\n\r\n", Block());
  EXPECT_EQ(0u, st_.PathList.Count());
  BuildOutgoingBlock(ctx_, st_, area_, EchoKind::kForwarded);
  EXPECT_EQ("\nSEEN-BY: 5/7 100/1 2 3 200/1 \r\n\r\n", Block());
  BuildZoneGateBlock(ctx_, st_, EchoKind::kForwarded);  // PointNet 0 filters nothing
  EXPECT_EQ("\nSEEN-BY: 5/9 300/1 \r\n\r\n", Block());
}

TEST_F(BlocksTest, LocalEchomailGetsTheAreaTexts) {
  const struct {
    int16_t write_path, kludge;
    const char* want;
  } seen_by[] = {
      {1, 0, "\r\nSEEN-BY: 5/7 100/1 2 3 \r\n\001PATH: 100/1\r\n\r\n"},
      {0, 0, "\r\nSEEN-BY: 5/7 100/1 2 3 \r\n\r\n"},
      {1, 1, "\r\001SEEN-BY: 5/7 100/1 2 3 \r\n\001PATH: 100/1\r\n\r\n"},
  };
  for (const auto& c : seen_by) {
    ctx_.settings.WritePath = c.write_path;
    ctx_.settings.KludgeLines = c.kludge;
    BuildAreaSeenBy(ctx_, scan_, area_);
    // Here the PATH line has no blank after its address, since it comes from a fixed format and
    // not from WriteAddressLines. Its 0x01 does not depend on KludgeLines, as the first case
    // shows. Each call replaces the text of the previous round.
    EXPECT_EQ(c.want, scan_.AreaSeenBy);
  }
  ctx_.settings.WritePath = 1;
  ctx_.settings.KludgeLines = 0;
  BuildAreaSeenBy(ctx_, scan_, area_);
  // This text has no CR at its end. The CR that opens AreaSeenBy ends the origin line once the two
  // are placed one after the other.
  scan_.AreaOrigin = "\r\n\r\n--- T\r\n * Origin: Mine (1:100/1)";
  const std::string area_origin = scan_.AreaOrigin, area_seen_by = scan_.AreaSeenBy;

  // No origin line of its own: the area's follows the text.
  st_ = MessageFrom("Local text");
  scan_.AreaOrigin = area_origin;
  scan_.AreaSeenBy = area_seen_by;
  FindOriginLine(st_, st_.MessageLength);
  ASSERT_FALSE(FindSeenByBlock(st_, st_.MessageLength));
  UseAreaControlLines(scan_, st_);
  // The ten characters of "Local text" put the origin line at 200. The failed search had left
  // ControlBlock at 190 with length 0, so UseAreaControlLines has to move it behind the copied
  // origin line; a block built at 190 would overwrite the text.
  EXPECT_EQ(kMessageTextStart + 10, st_.OriginLine.start);
  EXPECT_EQ(area_origin, Bytes(st_.MessageBuffer, st_.OriginLine.start, st_.OriginLine.length));
  EXPECT_EQ(st_.OriginLine.start + st_.OriginLine.length, st_.ControlBlock.start);
  EXPECT_EQ(area_seen_by, Block());

  ctx_.areas.PointNet = 5;
  BuildOutgoingBlock(ctx_, st_, area_, EchoKind::kLocal);
  // The outgoing block replaces the stored one at the same place, so the origin line in front of
  // it serves both. 5/7 is gone through the filter.
  EXPECT_EQ("\r\nSEEN-BY: 100/1 2 3 \r\n\001PATH: 100/1\r\n\r\n", Block());
  BuildZoneGateBlock(ctx_, st_, EchoKind::kLocal);
  EXPECT_EQ("\r\nSEEN-BY: 300/1 \r\n\001PATH: 100/1\r\n\r\n", Block());

  // Its own origin line stays; the block follows it, whatever stood after it.
  st_ = MessageFrom("Text\r * Origin: Own (1:100/1)\rtrailing words");
  scan_.AreaSeenBy = area_seen_by;
  FindOriginLine(st_, st_.MessageLength);
  // FindSeenByBlock is not called here: UseAreaControlLines sets the block's position itself, from
  // the end of the origin line, which is how "trailing words" drops out.
  UseAreaControlLines(scan_, st_);
  EXPECT_EQ(" * Origin: Own (1:100/1)\r",
            Bytes(st_.MessageBuffer, st_.OriginLine.start, st_.OriginLine.length));
  EXPECT_EQ(area_seen_by, Block());
  EXPECT_EQ(5u, st_.TextLength);
}

TEST_F(BlocksTest, ABlockPastTheBufferEndGrowsTheBuffer) {
  st_.MessageBuffer.assign(14526, 'x');
  // Six bytes are left behind the start of the block, while the 200 addresses alone need 9 * 4 +
  // 90 * 5 + 101 * 6 = 1092. Every address has a net of its own, so none is shortened to a bare
  // node.
  st_.ControlBlock = {14520, 6};
  AddressList many;
  for (int16_t net = 1; net <= 200; ++net) many.Append(net, 1);
  st_.SeenByList = many;
  BuildForwardedStoredBlock(ctx_, st_);
  EXPECT_GT(st_.ControlBlock.length, 1000u);
  // The buffer ends exactly at the NUL that follows the block. The NUL is not part of the block's
  // length, hence the + 1.
  ASSERT_EQ(14520 + st_.ControlBlock.length + 1, st_.MessageBuffer.size());
  EXPECT_EQ(0, st_.MessageBuffer.back());
  EXPECT_EQ('\n', st_.MessageBuffer[14520]);
}

// ---- Files -------------------------------------------------------------------------------------

// Host files with chosen failures: opens of paths ending in `fail_open_suffix` (all modes,
// or only `fail_open_mode` when set) and writes to files whose path ends in
// `fail_write_suffix`.
class FailingFiles : public platform::FileSystem {
 public:
  explicit FailingFiles(platform::FileSystem& real) : real_(real) {}
  std::string fail_open_suffix, fail_write_suffix;
  int fail_open_mode = -1;
  int open_failures = 0;
  int half_writes = -1;  // how many writes to `fail_write_suffix` go half-way; -1: all

  int Open(std::string_view path, OpenMode mode) override {
    if (!fail_open_suffix.empty() && path.ends_with(fail_open_suffix) &&
        (fail_open_mode < 0 || fail_open_mode == static_cast<int>(mode))) {
      ++open_failures;
      return -1;
    }
    const int handle = real_.Open(path, mode);
    // The path is remembered for each handle so that Write can tell which file it is given.
    // Entries are not removed on Close; when a handle number is used again, the next Open
    // overwrites its entry.
    if (handle >= 0) paths_[handle] = std::string(path);
    return handle;
  }
  long Read(int h, void* b, size_t n) override { return real_.Read(h, b, n); }
  long Write(int h, const void* d, size_t n) override {
    if (!fail_write_suffix.empty() && paths_[h].ends_with(fail_write_suffix) &&
        half_writes != 0) {
      // A positive count is used up, after which writes go through again. With 1, the first write
      // is cut short and the one that restores the old bytes succeeds; -1 is never counted down
      // and cuts every matching write.
      if (half_writes > 0) --half_writes;
      // The failure is a short count and not -1, so the calling code has to compare the result
      // with the size it asked for. Half of the data really is in the file by then.
      return n > 0 ? real_.Write(h, d, n / 2) : 0;  // a disk that fills half-way
    }
    return real_.Write(h, d, n);
  }
  long Seek(int h, long o, int w) override { return real_.Seek(h, o, w); }
  int Close(int h) override { return real_.Close(h); }
  int Remove(std::string_view p) override { return real_.Remove(p); }
  int Rename(std::string_view f, std::string_view t) override { return real_.Rename(f, t); }
  int Replace(std::string_view f, std::string_view t) override { return real_.Replace(f, t); }
  long FileSize(std::string_view p) override { return real_.FileSize(p); }
  int Truncate(std::string_view p) override { return real_.Truncate(p); }
  int Resize(int h, long n) override { return real_.Resize(h, n); }
  bool IsDirectory(std::string_view p) override { return real_.IsDirectory(p); }
  bool FindFirst(std::string_view p, uint8_t a, platform::FindEntry& o) override {
    return real_.FindFirst(p, a, o);
  }
  bool FindNext(platform::FindEntry& o) override { return real_.FindNext(o); }
  void FindClose() override { real_.FindClose(); }
  std::string HostPath(std::string_view p) override { return real_.HostPath(p); }

 private:
  platform::FileSystem& real_;
  std::map<int, std::string> paths_;
};

// The code under test reaches the disk through files_, where failures can be set, while the tests
// prepare and check files through dir_. A chosen failure therefore does not disturb the setup or
// the checks.
class ControlFilesTest : public ::testing::Test {
 protected:
  ControlFilesTest()
      : files_(posix_),
        os_{files_, platform::HostPlatform().programs, platform::HostPlatform().clock,
            platform::HostPlatform().host},
        io_(files_),
        log_(open_memstream(&log_text_, &log_size_)),
        ctx_(kept_, os_, io_, log_, false) {
    ctx_.config.Zones[0] = 0;
    ctx_.config.Nets[0] = 250;
    ctx_.config.Nodes[0] = 1;
    kept_.OriginText = "Unknown Board - Node";
    command_.TearLine = "\r\n--- Tarkel[OS/2] V4.00\r\n";
    area_ = Area({{250, 1}, {250, 2}});
    area_.Directory = dir_.Path("ECHO");
    dir_.MakeDir("ECHO");
  }
  ~ControlFilesTest() override {
    // The stream must be closed before its buffer is freed, since closing still flushes into it.
    // The buffer of open_memstream belongs to the caller, so fclose does not release it.
    std::fclose(log_);
    std::free(log_text_);
  }
  std::string Log() {
    // open_memstream brings the text pointer and size up to date on a flush or close; without the
    // flush both could be stale.
    std::fflush(log_);
    return std::string(log_text_, log_size_);
  }
  std::string Origin() {
    BuildAreaOrigin(ctx_, command_, scan_, out_, area_);
    return scan_.AreaOrigin;
  }

  // Files the test writes behind the file system's back; its name cache forgets what it saw.
  void Put(std::string_view name, std::string_view bytes) {
    dir_.Write(name, bytes);
    posix_.ForgetCachedNames();
  }

  platform::testing::TempDir dir_;
  platform::PosixFileSystem posix_;
  FailingFiles files_;
  platform::Platform os_;
  BufferedFiles io_;
  // These two must be declared above log_: open_memstream stores through their addresses, and
  // initializers that ran after it would wipe out what it stored.
  char* log_text_ = nullptr;
  size_t log_size_ = 0;
  std::FILE* log_;
  KeptBetweenCommands kept_;
  CommandContext ctx_;
  ExportCommandState command_;
  AreaScanState scan_;
  MessageState st_;
  OutboundCopies out_;
  AreaEntry area_;
};

TEST_F(ControlFilesTest, OriginLineFromTheAreasFileOrTheOriginFile) {
  // Two line ends open the text because BuildAreaOrigin puts one in front of a TearLine that
  // already begins with its own.
  const std::string head = "\r\n\r\n--- Tarkel[OS/2] V4.00\r\n * Origin: ";
  EXPECT_EQ(head + "Unknown Board - Node (1:250/1)", Origin());  // zone 0 shows as 1

  // The name is in lower case here and in capitals in the next test; the file is found either way.
  Put("ECHO/origin", "The Board\r\nsecond line");
  EXPECT_EQ(head + "The Board (1:250/1)", Origin());
  Put("ECHO/origin", "Ends at Ctrl-Z\x1a more");
  EXPECT_EQ(head + "Ends at Ctrl-Z (1:250/1)", Origin());
  const std::string long_line(100, 'L');
  Put("ECHO/origin", long_line);
  EXPECT_EQ(head + long_line.substr(0, 80) + " (1:250/1)", Origin());

  ctx_.config.Zones[0] = 2;
  ctx_.config.Nets[0] = 5000;
  ctx_.config.Nodes[0] = 3;
  ctx_.areas.BossNet = 250;
  ctx_.areas.BossNode = 17;
  Put("ECHO/origin", "Point");
  // With BossNet set, the own net 5000 disappears from the address. The boss's 250/17 takes its
  // place, and the own node 3 moves behind the dot.
  EXPECT_EQ(head + "Point (2:250/17.3)", Origin());
}

TEST_F(ControlFilesTest, AnOriginFileThatWillNotOpenFinishesTheLastOpenPacket) {
  Put("ECHO/ORIGIN", "From the file\r\n");
  // The third node has no open packet, so the highest index with one is 1 and not the last node of
  // the area.
  AreaEntry wide = Area({{250, 1}, {250, 2}, {250, 3}});
  wide.Directory = area_.Directory;
  // Two packets whose "headers" are two letters: the end marker follows at once.
  for (int i = 0; i < 2; ++i) {
    const uint8_t header[] = {'P', static_cast<uint8_t>('1' + i)};
    wide.PacketHandles[static_cast<size_t>(i)] = static_cast<int16_t>(CreatePacketFile(
        files_, out_, dir_.Path(i == 0 ? "p1" : "p2"), OpenMode::kCreate, header));
  }
  ASSERT_GT(wide.PacketHandles[1], 0);
  const int16_t first = wide.PacketHandles[0];

  files_.fail_open_suffix = "ORIGIN";
  BuildAreaOrigin(ctx_, command_, scan_, out_, wide);
  // Still failing: the areas file's text, and one packet finished for the second try.
  EXPECT_NE(std::string::npos, scan_.AreaOrigin.find("Unknown Board - Node"));
  // One failed open before the packet is finished and one after it; there is no third try.
  EXPECT_EQ(2, files_.open_failures);
  EXPECT_EQ(first, wide.PacketHandles[0]);
  // The handle must go back to -1, otherwise later code would write to a closed file. The packet
  // at index 0 stays open and usable.
  EXPECT_EQ(-1, wide.PacketHandles[1]);
  // The length is given because the two bytes of the end marker are NULs, at which a plain literal
  // would stop.
  EXPECT_EQ(std::string("P2\0\0", 4), dir_.Read("p2"));

  // No open packet left to finish after this one: no second try.
  files_.fail_open_suffix.clear();
  BuildAreaOrigin(ctx_, command_, scan_, out_, wide);
  EXPECT_NE(std::string::npos, scan_.AreaOrigin.find("From the file (1:250/1)"));
  FinishPacket(ctx_, out_, wide, 0);
  EXPECT_EQ(std::string("P1\0\0", 4), dir_.Read("p1"));
  // Both packets were finished, one by BuildAreaOrigin and one by the call above, and each must
  // also have left the list of open packets.
  EXPECT_TRUE(out_.Packets.empty());
}

// A stored message of the area as the scanner has read and prepared it, its file open.
class StoredCopyTest : public ControlFilesTest {
 protected:
  void Prepare(const std::string& file_text, const std::string& trailing) {
    header_ = std::string(190, 'H');
    original_ = header_ + file_text + trailing;
    Put("ECHO/2.MSG", original_);
    path_ = area_.Directory + "/2.MSG";
    // The trailing bytes go into the file and into original_ but not into the message, so
    // MessageLength can be less than the file's size, as after the scanner's trimming.
    st_ = MessageFrom(file_text);
    // The changed byte tells the two ways of writing apart: a whole copy brings the 'N' to the
    // file, while a tail written in place leaves the stored 'H'.
    st_.MessageBuffer[0] = 'N';  // the header as changed in the buffer
    FindOriginLine(st_, st_.MessageLength);
    ASSERT_TRUE(FindSeenByBlock(st_, st_.MessageLength));
    ParseControlBlock(ctx_, st_);
    MergeAreaNodes(st_, area_);
    BuildForwardedStoredBlock(ctx_, st_);
    // The file is opened last, after its contents are in place. Tests set their open and write
    // failures after Prepare, so this open succeeds.
    handle_ = files_.Open(path_, OpenMode::kReadWrite);
    ASSERT_GE(handle_, 0);
  }
  bool Commit() {
    StoredCopy copy;
    BuildStoredCopy(st_, copy);
    const std::span<const uint8_t> original(reinterpret_cast<const uint8_t*>(original_.data()),
                                            original_.size());
    return CommitStoredCopy(ctx_, path_, handle_, copy, original);
  }
  std::string header_, original_, path_;
  int handle_ = -1;
};

TEST_F(StoredCopyTest, AShorterMessageIsRewrittenWhole) {
  // What stood between the origin line and the SEEN-BY lines is dropped.
  const std::string text =
      "Text\r * Origin: X (1:9/9)\rJunk junk junk junk junk\r\nSEEN-BY: 250/1 2 3\r\n"
      "\001PATH: 9/9\r\n";
  // The old message is 190 + 84 = 274 bytes long. Text, origin line and new block take 5 + 21 + 37
  // = 63, which makes 253, so BuildStoredCopy chooses the whole copy.
  Prepare(text, "");
  ASSERT_TRUE(Commit());
  EXPECT_EQ(-1, handle_);
  EXPECT_EQ("N" + header_.substr(1) + "Text\r * Origin: X (1:9/9)\r" +
                "\nSEEN-BY: 250/1 2 3 \r\n\001PATH: 9/9 \r\n\r\n",
            dir_.Read("ECHO/2.MSG"));
  EXPECT_EQ((std::vector<std::string>{"2.MSG"}), dir_.List("ECHO"));
  EXPECT_EQ("", Log());

  // Written beside the message and swapped in: a disk that fills keeps the old one.
  Prepare(text, "");
  files_.fail_write_suffix = ".$$$";
  EXPECT_FALSE(Commit());
  // The handle is closed on failure too, so the caller must not use or close it afterwards.
  EXPECT_EQ(-1, handle_);
  EXPECT_EQ(original_, dir_.Read("ECHO/2.MSG"));
  EXPECT_EQ((std::vector<std::string>{"2.MSG"}), dir_.List("ECHO"));
  EXPECT_EQ("\n Could not write - Disk Full???\n", Log());
}

TEST_F(StoredCopyTest, ALongerTailIsWrittenInPlaceThroughTheOpenFile) {
  // The stored header stays; old bytes past the new end stay too.
  const std::string text = "Text\r * Origin: X (1:9/9)\r\nSEEN-BY: 9/9";
  // The old message ends at 190 + 39 = 229 and the new one at 190 + 5 + 21 + 26 = 242, so only the
  // part from offset 195 on is written.
  Prepare(text, std::string(60, '\0'));
  files_.fail_open_suffix = "2.MSG";  // nothing is opened again
  ASSERT_TRUE(Commit());
  EXPECT_EQ(-1, handle_);
  std::string want = header_ + "Text\r * Origin: X (1:9/9)\r\nSEEN-BY: 9/9 250/1 2 \r\n\r\n";
  // The file keeps its 289 bytes, so 47 of the 60 old NULs remain behind the new end.
  want += std::string(original_.size() - want.size(), '\0');
  EXPECT_EQ(want, dir_.Read("ECHO/2.MSG"));
  EXPECT_EQ((std::vector<std::string>{"2.MSG"}), dir_.List("ECHO"));
  EXPECT_EQ(0, files_.open_failures);
}

TEST_F(StoredCopyTest, ATailThatFillsTheDiskIsTakenBack) {
  // Half of the new tail reaches the disk, past the old end of the file: the old bytes are
  // written back and the file is cut to its old length.
  area_ = Area({{250, 1}, {251, 2}, {252, 3}, {253, 4}, {254, 5}, {255, 6}, {256, 7},
                {257, 8}, {258, 9}, {259, 10}, {260, 11}, {261, 12}});
  // Area returns a new entry without a directory, so the path has to be set again.
  area_.Directory = dir_.Path("ECHO");
  const struct {
    std::string trailing;
    const char* why;
  } cases[] = {{"", "the file ends with the SEEN-BY line"},
               {std::string(8, '\0'), "NULs after the text"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Origin line and block take 21 + 104 = 125 bytes. Half of that, 62 bytes from offset 195,
    // reaches 257, past the old end at 229 or, with the NULs, at 237. Restoring the bytes alone
    // would thus leave the file too long.
    Prepare("Text\r * Origin: X (1:9/9)\r\nSEEN-BY: 9/9", c.trailing);
    files_.fail_write_suffix = "2.MSG";
    // Set again in every round, because the previous one has used it up.
    files_.half_writes = 1;
    // The log keeps growing over the rounds, so only the part added by this commit is compared.
    const size_t log_start = Log().size();
    EXPECT_FALSE(Commit());
    EXPECT_EQ(-1, handle_);
    EXPECT_EQ(original_, dir_.Read("ECHO/2.MSG"));
    EXPECT_EQ((std::vector<std::string>{"2.MSG"}), dir_.List("ECHO"));
    EXPECT_EQ("\n Could not write - Disk Full???\n", Log().substr(log_start));
  }
}

}  // namespace
}  // namespace tarkel

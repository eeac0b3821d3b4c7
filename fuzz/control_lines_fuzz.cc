// Fuzz target: the text of a stored echomail message (what follows the 190-byte header), taken
// through the scanner's steps in memory: trimming, the origin line and SEEN-BY block search,
// reading the SEEN-BY and PATH lines, the merge with the area's nodes and every block that is
// stored or sent. Each input runs under two sets of run settings. Address lines written from a
// list must read back as that list.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "export/area_scanner.h"
#include "export/control_lines.h"
#include "fuzz/fuzz_support.h"

namespace tarkel::fuzz {
namespace {

struct Setup {
  explicit Setup(int variant) {
    const InScene in_scene;  // the area has no ORIGIN file there
    CommandContext& ctx = command.ctx;
    RunSettings& settings = ctx.settings;
    settings.KludgeLines = variant == 1;
    settings.WritePath = variant == 0;
    settings.TinySeenBy = variant == 1;
    ctx.areas.PointNet = variant == 1 ? 300 : 0;
    ctx.areas.ZoneGateNets = {50, 100, 200, 300};
    ctx.areas.ZoneGateNodes = {1, 3, 5, 9};
    ctx.areas.ZoneGateCount = 4;
    command.kept.OriginText = "A Test Board";
    area.Directory = "ECHO";
    area.Tag = "ECHO";
    const int16_t nets[] = {100, 100, 200, 300, 300};
    const int16_t nodes[] = {1, 3, 5, 1, 7};
    for (size_t i = 0; i < 5; ++i) {
      area.Zones.push_back(1);
      area.Nets.push_back(nets[i]);
      area.Nodes.push_back(nodes[i]);
      area.PacketHandles.push_back(-1);
      area.NodeTags.push_back(area.Tag);
    }
    area.NodeCount = 5;
    export_command.TearLine = "\r\n--- Tarkel[OS/2] V4.00\r\n";
    BuildAreaSeenBy(ctx, area_state, area);
    BuildAreaOrigin(ctx, export_command, area_state, outbound, area);
  }
  FreshCommand command;
  AreaEntry area;
  ExportCommandState export_command;
  AreaScanState area_state;  // the per-area texts, shared by every input
  OutboundCopies outbound;
};

Setup& SetupFor(int variant) {
  static Setup setups[2] = {Setup(0), Setup(1)};
  return setups[variant];
}

// What ParseAddressLines must give for lines written from `list`: the entries that are
// written, without one equal to the entry just before it, at most kMaxAddressLineEntries.
AddressList Expected(const AddressList& list, bool point_filter, int16_t point_net) {
  AddressList out;
  for (size_t i = 0; i < list.Count() && out.Count() < kMaxAddressLineEntries; ++i) {
    const int16_t net = list.Nets[i], node = list.Nodes[i];
    if ((point_filter && net == point_net) || net <= 0 || node < 0) continue;
    const size_t n = out.Count();
    if (n > 0 && out.Nets[n - 1] == net && out.Nodes[n - 1] == node) continue;
    out.Append(net, node);
  }
  return out;
}

void CheckRoundTrip(const AddressList& list, std::string_view keyword, AddressLineStyle style) {
  for (bool point_filter : {false, true}) {
    std::string lines;
    const size_t length = WriteAddressLines(lines, list, point_filter, keyword, style);
    Check(length == lines.size(), "written length is not the block's");
    Check(lines.size() >= 4 && lines.compare(lines.size() - 4, 4, "\r\n\r\n") == 0,
          "address lines do not end with CR LF CR LF");
    AddressList read;
    ParseAddressLines(reinterpret_cast<const uint8_t*>(lines.c_str()), {0, lines.size()},
                      keyword, read);
    const AddressList want = Expected(list, point_filter, style.PointNet);
    Check(read.Nets == want.Nets && read.Nodes == want.Nodes,
          "address lines do not read back as written");
  }
}

// A block that the scanner writes must sit inside the buffer, followed by its NUL.
void CheckBlock(const MessageState& st) {
  const size_t end = st.ControlBlock.start + st.ControlBlock.length;
  Check(end < st.MessageBuffer.size(), "control block runs past the buffer");
  Check(st.MessageBuffer[end] == 0, "control block has no NUL after it");
}

void RunScannerSteps(const uint8_t* data, size_t size, int variant) {
  Setup& setup = SetupFor(variant);
  const CommandContext& ctx = setup.command.ctx;
  MessageState st;
  st.MessageBuffer.assign(kMessageTextStart, 0);
  st.MessageBuffer.insert(st.MessageBuffer.end(), data, data + size);
  st.MessageLength = st.MessageBuffer.size();
  if (TrimMessage(st) <= kMessageTextStart) return;
  Check(st.MessageLength <= kMessageTextStart + size, "trimming made the message longer");
  st.TextLength = st.MessageLength - kMessageTextStart;
  for (size_t i = kMessageTextStart; i < st.MessageLength; ++i) {
    if (st.MessageBuffer[i] == 0) st.MessageBuffer[i] = ' ';
  }

  FindOriginLine(st, st.MessageLength);
  Check(st.OriginLine.start >= kMessageTextStart &&
            st.OriginLine.start + st.OriginLine.length <= st.MessageLength,
        "origin line outside the message");
  if (st.OriginLine.length > 0) {
    Check(st.TextLength == st.OriginLine.start - kMessageTextStart, "text length before origin");
  }
  const bool forwarded = FindSeenByBlock(st, st.MessageLength);
  Check(st.ControlBlock.start >= kMessageTextStart &&
            st.ControlBlock.start + st.ControlBlock.length <= st.MessageLength,
        "SEEN-BY block outside the message");
  Check(kMessageTextStart + st.TextLength <= st.MessageLength, "text length past the message");

  const AddressLineStyle style = StyleOf(ctx);
  if (forwarded) {
    ParseControlBlock(ctx, st);
    Check(st.SeenByList.Count() <= kMaxAddressLineEntries, "too many SEEN-BY entries");
    Check(st.PathList.Count() <= kMaxAddressLineEntries, "too many PATH entries");
    CheckRoundTrip(st.SeenByList, kSeenByKeyword, style);
    CheckRoundTrip(st.PathList, kPathKeyword, style);
    if (MergeAreaNodes(st, setup.area) == 0) return;
    for (size_t i = 1; i < st.SeenByList.Count(); ++i) {
      const bool ordered = st.SeenByList.Nets[i - 1] < st.SeenByList.Nets[i] ||
                           (st.SeenByList.Nets[i - 1] == st.SeenByList.Nets[i] &&
                            st.SeenByList.Nodes[i - 1] <= st.SeenByList.Nodes[i]);
      Check(ordered, "merged SEEN-BY list is not sorted");
    }
    BuildForwardedStoredBlock(ctx, st);
    CheckBlock(st);
    BuildOutgoingBlock(ctx, st, setup.area, EchoKind::kForwarded);
    CheckBlock(st);
    BuildZoneGateBlock(ctx, st, EchoKind::kForwarded);
    CheckBlock(st);
  } else {
    UseAreaControlLines(setup.area_state, st);
    CheckBlock(st);
    Check(st.ControlBlock.length == setup.area_state.AreaSeenBy.size(),
          "area SEEN-BY block length");
    BuildOutgoingBlock(ctx, st, setup.area, EchoKind::kLocal);
    CheckBlock(st);
    BuildZoneGateBlock(ctx, st, EchoKind::kLocal);
    CheckBlock(st);
  }
}

}  // namespace
}  // namespace tarkel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarkel;
  // The scanner leaves files of kTooBigMessage bytes or more alone.
  if (kMessageTextStart + size >= kTooBigMessage) return 0;
  fuzz::RunScannerSteps(data, size, 0);
  fuzz::RunScannerSteps(data, size, 1);
  return 0;
}

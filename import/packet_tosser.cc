// Tossing the messages of one packet.
#include "import/packet_tosser.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>

#include "import/area_store.h"
#include "import/dup_database.h"
#include "import/message_date.h"
#include "import/packet_reader.h"
#include "import/toss_journal.h"
#include "msgbase/message_dir.h"
#include "msgbase/text.h"
#include "platform/failure_report.h"

namespace tarkel {
namespace {

constexpr size_t kTextRoom = 14336;  // usual room for a text; longer ones grow the buffer

// What one message of the packet is and where it goes.
class MessageRouter {
 public:
  MessageRouter(CommandContext& ctx, ImportState& state, DupDatabase& dups, std::string_view path)
      : ctx_(ctx), state_(state), dups_(dups), path_(path) {}

  // Set when a message could not be written where it belongs and was lost.
  bool mail_lost() const { return mail_lost_; }

  Outcome Route(int number, StoredMessageHeader& header, std::string& buffer, size_t length) {
    NormalizeMessageDate(header, ctx_.settings.DateStyle,
                         {state_.RunTime, {state_.RunDosDate, state_.RunDosTime}});
    const std::string_view text(buffer.data() + kTextOffset, length);
    size_t skip = 0;
    while (skip < length &&
           (IsBlank(static_cast<uint8_t>(text[skip]) & 0x7F) || text[skip] == '\001')) {
      ++skip;
    }
    if (skip == length && ctx_.settings.DropEmptyMessages == 1) {
      std::fprintf(ctx_.log, "MAIL PKT %s:MSG %d -> NULL MSG - DELETED\n", path_.c_str(), number);
      return Outcome::Ok();
    }
    if (text.substr(skip, 5) != "AREA:") {
      if (NetmailFull()) return Outcome::Fatal(2);
      std::fprintf(ctx_.log, "MAIL PKT %s:MSG %d -=> MAIL:%d.MSG from %d/%d\n", path_.c_str(),
                   number, ctx_.settings.NetmailLastNumber + 1, header.OrigNet, header.OrigNode);
      ToNetmail(header, text);
      return Outcome::Ok();
    }
    if (!IsOwnAddress(ctx_.config, header.DestNet, header.DestNode)) {
      return PassThrough(number, header, text);
    }
    int result = kEchoStored;
    const EchoSource source{path_, number, true, -1};
    if (Outcome o = TossEchoMessage(ctx_, state_, dups_, source, header, buffer,
                                    kTextOffset + skip + 5, length - skip - 5, result);
        o.fatal) {
      return o;
    }
    if (result != kEchoStored) return Refused(number, result, header, text);
    return Outcome::Ok();
  }

 private:
  void Store(StoredMessageHeader& header, std::string_view text, std::string_view directory,
             int16_t& last_number) {
    if (StoreMessageInDirectory(ctx_, state_, header, text, directory, last_number) != 0) {
      mail_lost_ = true;
      // A run that finishes this packet after a kill tries the message again.
      state_.Journal->StoreFailed();
    }
  }

  // The netmail directory has no number left: the run ends, and the packet waits.
  bool NetmailFull() {
    return OutOfMessageNumbers(ctx_.log, ctx_.settings.NetmailLastNumber, ctx_.config.NetmailDir);
  }

  void ToNetmail(StoredMessageHeader& header, std::string_view text) {
    Store(header, text, ctx_.config.NetmailDir, ctx_.settings.NetmailLastNumber);
  }

  // Echomail addressed to another system: kept for it in ROUTETHRU, else as netmail.
  Outcome PassThrough(int number, StoredMessageHeader& header, std::string_view text) {
    if (ctx_.areas.RouteThruArea == -1) {
      if (NetmailFull()) return Outcome::Fatal(2);
      std::fprintf(ctx_.log, "MAIL PKT %s:MSG %d -=> MAIL:%d.MSG\n", path_.c_str(), number,
                   ctx_.settings.NetmailLastNumber + 1);
      ToNetmail(header, text);
      return Outcome::Ok();
    }
    AreaEntry& area = ctx_.areas.Areas[static_cast<size_t>(ctx_.areas.RouteThruArea)];
    CountAreaMessages(ctx_, area);
    if (OutOfMessageNumbers(ctx_.log, *area.LastNumber, area.Directory)) return Outcome::Fatal(2);
    std::fprintf(ctx_.log, "MAIL PKT %s:MSG %d -=> ROUTETHRU:%d.MSG\n", path_.c_str(), number,
                 *area.LastNumber + 1);
    Store(header, text, area.Directory, *area.LastNumber);
    return Outcome::Ok();
  }

  // The echo store printed why it refused the message; finish that line and keep the message
  // in BAD_MSGS, else drop a duplicate or keep anything else as netmail.
  Outcome Refused(int number, int result, StoredMessageHeader& header, std::string_view text) {
    std::fprintf(ctx_.log, " in message %d in packet '%s'\n", number, path_.c_str());
    if (ctx_.areas.BadMsgsArea != -1) {
      AreaEntry& area = ctx_.areas.Areas[static_cast<size_t>(ctx_.areas.BadMsgsArea)];
      CountAreaMessages(ctx_, area);
      if (OutOfMessageNumbers(ctx_.log, *area.LastNumber, area.Directory)) return Outcome::Fatal(2);
      std::fprintf(ctx_.log, "MAIL PKT %s:MSG %d -=> BAD_MSGS:%d.MSG\n", path_.c_str(), number,
                   *area.LastNumber + 1);
      Store(header, text, area.Directory, *area.LastNumber);
    } else if (result == kEchoDuplicate) {
      std::fprintf(ctx_.log, "*** Message skipped\n");
    } else {
      if (NetmailFull()) return Outcome::Fatal(2);
      std::fprintf(ctx_.log, "*** Message rerouted to netmail area as MAIL:%d.MSG ***\n",
                   ctx_.settings.NetmailLastNumber + 1);
      ToNetmail(header, text);
    }
    return Outcome::Ok();
  }

  CommandContext& ctx_;
  ImportState& state_;
  DupDatabase& dups_;
  const std::string path_;
  bool mail_lost_ = false;
};

void ClosePacket(CommandContext& ctx, int handle) {
  (void)ctx.io.fast_close(handle);
  ctx.io.Detach(handle);
}

}  // namespace

Outcome TossPacket(CommandContext& ctx, ImportState& state, std::string_view path,
                   std::optional<NodeAddress> sending, PacketResult& result,
                   const PacketResume* resume) {
  const std::string path_text(path);
  int handle = -1;
  PacketHeader header;
  std::array<uint8_t, PacketHeader::kSize> raw{};
  switch (ReadPacketHeader(ctx.io, path, handle, header, &raw)) {
    case PacketOpen::kCannotOpen:
      platform::ReportFailure("open", path_text, errno);
      std::fprintf(ctx.log, "Could not open packet '%s'\n", path_text.c_str());
      result = PacketResult::kRejected;
      return Outcome::Ok();
    case PacketOpen::kShort:
      std::fprintf(ctx.log, "Packet '%s' was a short packet\n", path_text.c_str());
      result = PacketResult::kDone;
      return Outcome::Ok();
    case PacketOpen::kOpen:
      break;
  }
  // Every packet from a node with a password must carry it, whoever it is addressed to.
  if (!CheckPacketPassword(header, ctx.areas.Passwords)) {
    std::fprintf(ctx.log, "Packet '%s' does not have proper password for node %d/%d\n",
                 path_text.c_str(), header.OrigNet, header.OrigNode);
    ctx.settings.BadPasswordSeen = 1;
    ClosePacket(ctx, handle);
    result = PacketResult::kRejected;
    return Outcome::Ok();
  }
  state.SendingNet = sending ? sending->Net : header.OrigNet;
  state.SendingNode = sending ? sending->Node : header.OrigNode;
  ImportJournal& journal = *state.Journal;
  if (resume == nullptr) {
    const long size = ctx.os.files.FileSize(path);
    journal.BeginPacket(path, {static_cast<uint32_t>(size), Crc32(raw)}, sending);
  }

  DupDatabase own_dups(ctx.io, state.Dups != nullptr ? 0 : state.DupWindow);
  DupDatabase& dups = state.Dups != nullptr ? *state.Dups : own_dups;
  MessageRouter router(ctx, state, dups, path);
  PacketInput in(ctx.io, handle);
  std::string buffer;
  buffer.reserve(kTextOffset + kTextRoom);
  // Reads the message at the input's position and routes it; false at the end of the packet
  // (`read` says how it ended).
  PackedRead read = PackedRead::kEnd;
  const auto toss_next = [&](int message_number, Outcome& routed) {
    StoredMessageHeader message;
    size_t length = 0;
    const uint64_t start = in.position();
    read = ReadPackedMessage(ctx.log, path, in, message, buffer, length);
    if (read != PackedRead::kMessage) return false;
    journal.AtPacketMessage(start, in.position(), message_number);
    routed = router.Route(message_number, message, buffer, length);
    return !routed.fatal;
  };
  int number = 1;
  Outcome outcome = Outcome::Ok();
  if (resume != nullptr) {
    // The messages that the killed run could not store are tried again first.
    for (const auto& [start, retry_number] : resume->Retry) {
      if (in.SeekTo(start) && !toss_next(retry_number, outcome) && outcome.fatal) break;
    }
    if (!outcome.fatal && in.SeekTo(resume->Offset)) number = resume->Number;
  }
  while (!outcome.fatal && toss_next(number, outcome)) ++number;
  if (outcome.fatal) {
    // The packet stays for the next run; what its earlier messages taught the rings is
    // kept, so they are recognised as duplicates then.
    dups.SaveChangedRings();
    ClosePacket(ctx, handle);
    return outcome;
  }
  // Shared rings are written when the packet passes end.
  if (state.Dups == nullptr) dups.SaveChangedRings();
  ClosePacket(ctx, handle);
  // A packet cut inside a message, or one whose mail could not all be stored, is kept.
  const bool damaged = read == PackedRead::kCut || read == PackedRead::kInvalid;
  result = damaged || router.mail_lost() ? PacketResult::kRejected : PacketResult::kDone;
  journal.PacketEnded(result == PacketResult::kDone);
  return Outcome::Ok();
}

}  // namespace tarkel

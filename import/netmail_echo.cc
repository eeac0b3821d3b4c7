// Moving echomail out of the netmail area.
#include "import/netmail_echo.h"

#include <array>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "import/area_store.h"
#include "import/dup_database.h"
#include "import/inbound_passes.h"
#include "import/message_date.h"
#include "import/packet_reader.h"
#include "import/toss_journal.h"
#include "msgbase/message_dir.h"
#include "msgbase/text.h"

namespace tarkel {
namespace {

// The first bytes of the text, read with the header, tell whether a message is echomail.
constexpr size_t kPeekSize = 8;
constexpr size_t kMostSkipped = kPeekSize - 5;  // "AREA:" must lie wholly in the peek
constexpr long kReadPiece = 8192;

enum class Looked { kStays, kMoved, kFatal };

class NetmailPass {
 public:
  NetmailPass(CommandContext& ctx, ImportState& state)
      : ctx_(ctx), state_(state), dups_(ctx.io, state.DupWindow) {}

  Outcome Run() {
    const std::string& dir = ctx_.config.NetmailDir;
    std::vector<int16_t> numbers;
    ListMessageNumbers(ctx_.os.files, dir, numbers, ctx_.settings.ListedCount);
    if (numbers.size() == 1 && numbers[0] == 0) numbers.clear();  // the empty list's marker
    if (numbers.empty()) {
      ctx_.settings.NetmailLastNumber = 0;
      std::fprintf(ctx_.log, "No messages to process\n");
      return Outcome::Ok();
    }
    ctx_.settings.NetmailLastNumber = numbers.back();
    if (ctx_.settings.SkipNetmailScan == 1) {
      std::fprintf(ctx_.log, "Not processing MAIL area\n");
      return Outcome::Ok();
    }
    std::fprintf(ctx_.log, "Processing messages numbered %d-%d in MAIL area '%s'\n",
                 numbers.front(), numbers.back(), dir.c_str());
    for (int16_t number : numbers) {
      const Looked looked = LookAt(number);
      if (looked == Looked::kFatal) {
        dups_.SaveAndUnload();
        return Outcome::Fatal(2);
      }
      if (looked == Looked::kStays) ctx_.settings.NetmailLastNumber = number;
    }
    dups_.SaveAndUnload();
    // The copies and the rings are on the disk before the moved messages go; then the journal
    // of the moves has done its work.
    FlushThenRemove(ctx_, state_);
    state_.Journal->NetmailPassHandled();
    return Outcome::Ok();
  }

 private:
  Looked LookAt(int16_t number) {
    const std::string path = MessagePath(ctx_.config.NetmailDir, number);
    const int handle = ctx_.os.files.Open(path, platform::OpenMode::kRead);
    if (handle < 0) return Looked::kStays;
    std::array<uint8_t, StoredMessageHeader::kSize + kPeekSize> head{};
    if (ctx_.io.fast_read(handle, head.data(), static_cast<long>(head.size())) !=
        static_cast<long>(head.size())) {
      (void)ctx_.io.fast_close(handle);
      return Looked::kStays;
    }
    const std::string peek(head.begin() + StoredMessageHeader::kSize, head.end());
    size_t skip = 0;
    while (skip < peek.size() &&
           (IsBlank(static_cast<uint8_t>(peek[skip]) & 0x7F) || peek[skip] == '\001')) {
      ++skip;
    }
    StoredMessageHeader header =
        StoredMessageHeader::Decode(std::span<const uint8_t, StoredMessageHeader::kSize>(
            head.data(), StoredMessageHeader::kSize));
    if (skip > kMostSkipped || peek.compare(skip, 5, "AREA:") != 0 ||
        !IsOwnAddress(ctx_.config, header.DestNet, header.DestNode)) {
      (void)ctx_.io.fast_close(handle);
      return Looked::kStays;
    }

    // The whole text from "AREA:" on, however long the message is.
    buffer_.assign(kTextOffset, '\0');
    buffer_.append(peek, skip);
    if (!ReadRest(handle)) {
      std::fprintf(ctx_.log, "Error reading file, aborting\n");
      (void)ctx_.io.fast_close(handle);
      return Looked::kFatal;
    }
    // The whole file has been read: its size is what came in.
    const size_t size = head.size() + buffer_.size() - kTextOffset - (peek.size() - skip);
    const std::span<const uint8_t> stored_header(head.data(), StoredMessageHeader::kSize);
    const FileIdentity id{static_cast<uint32_t>(size), Crc32(stored_header)};
    state_.Journal->AtNetmailMessage(path, id, number);
    NormalizeMessageDate(header, ctx_.settings.DateStyle,
                         {state_.RunTime, {state_.RunDosDate, state_.RunDosTime}});
    state_.SendingNet = header.OrigNet;
    state_.SendingNode = header.OrigNode;

    const size_t length = buffer_.size() - kTextOffset;
    int result = kEchoStored;
    const EchoSource source{path, number, false, handle};
    if (Outcome o = TossEchoMessage(ctx_, state_, dups_, source, header, buffer_, kTextOffset + 5,
                                    length - 5, result);
        o.fatal) {
      return Looked::kFatal;
    }
    if (result == kEchoStored) return Looked::kMoved;
    std::fprintf(ctx_.log, " in message %d\n", number);
    return ToBadMsgs(number, path, header, length);
  }

  // Appends the rest of the file to the buffer. False on a read error.
  bool ReadRest(int handle) {
    char piece[kReadPiece];
    for (;;) {
      const long got = ctx_.io.fast_read(handle, piece, kReadPiece);
      if (got < 0) return false;
      buffer_.append(piece, static_cast<size_t>(got));
      if (got < kReadPiece) return true;
    }
  }

  // A refused message goes to BAD_MSGS; without that area, or when it cannot be written
  // there, it stays in the netmail area.
  Looked ToBadMsgs(int16_t number, const std::string& path, StoredMessageHeader& header,
                   size_t length) {
    if (ctx_.areas.BadMsgsArea == -1) return Looked::kStays;
    AreaEntry& area = ctx_.areas.Areas[static_cast<size_t>(ctx_.areas.BadMsgsArea)];
    CountAreaMessages(ctx_, area);
    if (OutOfMessageNumbers(ctx_.log, *area.LastNumber, area.Directory)) return Looked::kFatal;
    std::fprintf(ctx_.log, "MAIL:%d.MSG -=> %s:%d.MSG\n", number, area.Tag.c_str(),
                 *area.LastNumber + 1);
    const std::string_view text(buffer_.data() + kTextOffset, length);
    if (StoreMessageInDirectory(ctx_, state_, header, text, area.Directory, *area.LastNumber) !=
        0) {
      return Looked::kStays;
    }
    RemoveMovedSource(ctx_, state_, path);
    return Looked::kMoved;
  }

  CommandContext& ctx_;
  ImportState& state_;
  DupDatabase dups_;
  std::string buffer_;
};

}  // namespace

Outcome MoveNetmailAreaEcho(CommandContext& ctx, ImportState& state) {
  return NetmailPass(ctx, state).Run();
}

}  // namespace tarkel

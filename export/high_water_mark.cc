// The high-water mark of an area, kept in a header word of its message 1.
#include "export/high_water_mark.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <span>
#include <vector>

#include "export/control_lines.h"
#include "msgbase/byte_order.h"
#include "msgbase/dos_date.h"
#include "msgbase/stored_message.h"
#include "msgbase/text.h"
#include "platform/failure_report.h"

namespace tarkel {
namespace {

constexpr size_t kHeaderSize = StoredMessageHeader::kSize;
constexpr size_t kReplyToAt = 184, kNextReplyAt = 188;
constexpr uint16_t kHighWaterAttributes = kMsgPrivate | kMsgSent;

// Offset of the word that holds the mark.
size_t MarkOffset(const CommandContext& ctx) {
  return ctx.settings.HighWaterField == 1 ? kNextReplyAt : kReplyToAt;
}

void PutMark(const CommandContext& ctx, StoredMessageHeader& header, int16_t mark) {
  if (ctx.settings.HighWaterField == 1) {
    header.NextReply = mark;
  } else {
    header.ReplyTo = mark;
  }
}

// The weekday date text of the run (year modulo 100, so it stays 19 characters), no stamps.
void StampRunDate(const ExportCommandState& st, StoredMessageHeader& header) {
  CopyToField(header.DateTime, WeekdayDateText(st.RunTime));
  header.DateWritten = {};
  header.DateArrived = {};
}

// A new 1.MSG: the header and the NOECHO text, without a NUL. A partial file is removed, so
// the next run finds no mark rather than a broken one.
int WriteNewHighWaterMessage(CommandContext& ctx, const ExportCommandState& st, int16_t mark,
                             const AreaEntry& area, const std::string& path) {
  const int handle = ctx.io.files().Open(path, platform::OpenMode::kCreate);
  if (handle < 0) {
    platform::ReportFailure("create", path, errno);
    std::fprintf(ctx.log, "\nCould not store High Water Mark for area '%s'", area.Tag.c_str());
    return -1;
  }
  const auto header = NewHighWaterHeader(ctx, st, mark);
  const long text_size = static_cast<long>(sizeof kHighWaterText - 1);
  const long header_written =
      ctx.io.fast_write(handle, header.data(), static_cast<long>(header.size()));
  const long text_written = ctx.io.fast_write(handle, kHighWaterText, text_size);
  const int closed = ctx.io.fast_close(handle);
  if (header_written != static_cast<long>(header.size()) || text_written != text_size ||
      closed != 0) {
    platform::ReportFailure("write", path, errno);
    ctx.io.files().Remove(path);
    std::fprintf(ctx.log, "\nCould not store High Water Mark for area '%s'", area.Tag.c_str());
    return -1;
  }
  return 0;
}

// Every byte of an open file, from its current position.
std::vector<uint8_t> ReadRest(BufferedFiles& io, int handle) {
  std::vector<uint8_t> bytes;
  uint8_t chunk[4096];
  for (;;) {
    const long got = io.fast_read(handle, chunk, static_cast<long>(sizeof chunk));
    if (got <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  return bytes;
}

}  // namespace

std::string HighWaterPath(const AreaEntry& area) { return MessagePath(area.Directory, 1); }

int16_t ReadHighWaterMark(CommandContext& ctx, const AreaEntry& area) {
  const int handle = ctx.io.files().Open(HighWaterPath(area), platform::OpenMode::kRead);
  if (handle < 0) return 0;
  uint8_t header[kHeaderSize];
  const long got = ctx.io.fast_read(handle, header, static_cast<long>(kHeaderSize));
  ctx.io.fast_close(handle);
  const size_t at = MarkOffset(ctx);
  if (got < static_cast<long>(at + 2)) return 1;
  return GetLeInt16(header + at);
}

std::array<uint8_t, StoredMessageHeader::kSize> NewHighWaterHeader(
    const CommandContext& ctx, const ExportCommandState& st, int16_t mark) {
  StoredMessageHeader header;
  // The tear line without its closing CR LF names the program as sender and addressee.
  std::string_view name = st.TearLine;
  if (name.size() >= 2) name.remove_suffix(2);
  CopyToField(header.FromUser, name);
  CopyToField(header.ToUser, name);
  CopyToField(header.Subject, kHighWaterSubject);
  StampRunDate(st, header);
  header.DestNode = header.OrigNode = header.OrigNet = header.DestNet = -1;
  header.Attributes = kHighWaterAttributes;
  PutMark(ctx, header, mark);
  return header.Encode();
}

int StoreHighWaterMark(CommandContext& ctx, const ExportCommandState& st, int16_t mark,
                       const AreaEntry& area) {
  platform::FileSystem& files = ctx.io.files();
  const std::string path = HighWaterPath(area);
  // To reach the disk at the next flush point, so that a power cut sends little twice.
  if (st.Durable) st.Durable->Created(path);
  int handle = files.Open(path, platform::OpenMode::kReadWrite);
  if (handle < 0) {
    // A message that is there but cannot be opened for writing keeps its old mark, silently.
    const int reader = files.Open(path, platform::OpenMode::kRead);
    if (reader < 0) return WriteNewHighWaterMessage(ctx, st, mark, area, path);
    ctx.io.fast_close(reader);
    return -1;
  }
  const std::vector<uint8_t> original = ReadRest(ctx.io, handle);
  // A file shorter than a header gets a whole header; what it lacked reads as zeros.
  std::array<uint8_t, kHeaderSize> bytes{};
  std::copy_n(original.begin(), std::min(original.size(), kHeaderSize), bytes.begin());
  StoredMessageHeader header = StoredMessageHeader::Decode(bytes);
  PutMark(ctx, header, mark);
  StampRunDate(st, header);
  header.Encode(bytes);
  // Only the header changes; a failed write is taken back, leaving the message as it was.
  return WriteInPlace(ctx.io, path, handle, 0, bytes, original);
}

}  // namespace tarkel

// Private reply forwarding: the netmail copy, the walk up the reply chain to the message it
// answers, the author's address from that message's origin line, and the way back to
// echomail when any of it fails.
#include "export/private_replies.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <span>

#include "export/area_scanner.h"
#include "export/control_lines.h"
#include "export/outbound_packets.h"
#include "msgbase/message_dir.h"
#include "msgbase/stored_message.h"
#include "msgbase/text.h"
#include "platform/failure_report.h"

namespace tarkel {
namespace {

using platform::OpenMode;

constexpr size_t kHeaderSize = StoredMessageHeader::kSize;
constexpr uint8_t kCopyEnd[] = {'\r', '\n', '\r', '\n', 0};  // closes the copy's text

bool WriteAll(CommandContext& ctx, int handle, const void* data, size_t n) {
  if (n == 0) return true;
  return ctx.io.fast_write(handle, data, static_cast<long>(n)) == static_cast<long>(n);
}

int16_t OwnZone(const CommandContext& ctx) {
  return ctx.config.Zones[0] != 0 ? ctx.config.Zones[0] : int16_t{1};
}

// The author's address as the origin line gives it in parentheses.
struct Author {
  int zone = 0, net = 0, node = 0, point = 0;
};

// Reads the address after the last '(' of the origin line st.OriginLine of the `length`
// bytes in st.MessageBuffer. False when there is none.
bool ReadAuthorAddress(const MessageState& st, size_t length, Author& out) {
  const uint8_t* buffer = st.MessageBuffer.data();
  const size_t first = st.OriginLine.start;
  const size_t last = st.OriginLine.start + st.OriginLine.length - 1;
  size_t pos = last + 1;
  while (pos > first && buffer[pos - 1] != '(') --pos;
  if (pos == first) return false;  // no '(' in the line
  pos -= 1;
  while (pos < last && !(buffer[pos] >= '0' && buffer[pos] <= '9')) ++pos;
  // The address is read from there on, as far as the message goes; a copy ends it with a
  // NUL so the reading never runs past the bytes of the message.
  const std::string rest(reinterpret_cast<const char*>(buffer + pos), length - pos);
  const char* s = rest.c_str();
  Author a;
  if (std::sscanf(s, "%d:%d/%d.%d", &a.zone, &a.net, &a.node, &a.point) == 4) {
  } else if (a = Author{}; std::sscanf(s, "%d:%d/%d", &a.zone, &a.net, &a.node) == 3) {
  } else if (a = Author{}; std::sscanf(s, "%d/%d.%d", &a.net, &a.node, &a.point) == 3) {
  } else if (a = Author{}; std::sscanf(s, "%d/%d", &a.net, &a.node) == 2) {
  } else {
    return false;
  }
  out = a;
  return true;
}

// Addresses the netmail copy at `path` to the author; 0, or -1 after printing why it could not.
int AddressCopy(CommandContext& ctx, const std::string& path, const Author& author) {
  const int handle = ctx.os.files.Open(path, OpenMode::kReadWrite);
  if (handle < 0) {
    platform::ReportFailure("open", path, errno);
    std::fprintf(ctx.log, "\r%s could not open - sent regular echomail\n", path.c_str());
    return -1;
  }
  std::array<uint8_t, kHeaderSize> bytes{};
  if (ctx.io.fast_read(handle, bytes.data(), static_cast<long>(kHeaderSize)) !=
      static_cast<long>(kHeaderSize)) {
    (void)ctx.io.fast_close(handle);
    std::fprintf(ctx.log, "\r%s is a null message - sent regular echomail\n", path.c_str());
    return -1;
  }
  StoredMessageHeader header = StoredMessageHeader::Decode(bytes);
  const int16_t own_zone = OwnZone(ctx);
  const bool intl = author.zone != 0 && author.zone != own_zone;
  if (intl) {
    // Another zone: the copy goes to our zone gate, own-zone:own-zone/zone.
    header.DestNet = own_zone;
    header.DestNode = static_cast<int16_t>(author.zone);
  } else {
    header.DestNet = static_cast<int16_t>(author.net);
    header.DestNode = static_cast<int16_t>(author.node);
  }
  header.ReplyTo = 0;
  header.NextReply = 0;
  header.Attributes = static_cast<uint16_t>((header.Attributes & ~kMsgSent) | kMsgKillSent |
                                            kMsgLocal);
  header.Encode(bytes);
  (void)ctx.io.fast_seek(handle, 0, platform::kSeekSet);
  (void)ctx.io.fast_write(handle, bytes.data(), static_cast<long>(bytes.size()));
  if (intl || author.point > 0) {
    // Over the last CR LF and the NUL of the copy.
    std::string lines;
    char line[96];
    if (intl) {
      std::snprintf(line, sizeof line, "\r\001INTL %d:%d/%d %d:%d/%d", author.zone, author.net,
                    author.node, own_zone, ctx.config.Nets[0], ctx.config.Nodes[0]);
      lines += line;
    }
    if (author.point > 0) {
      std::snprintf(line, sizeof line, "\r\001TOPT %d", author.point);
      lines += line;
    }
    lines.append(reinterpret_cast<const char*>(kCopyEnd), sizeof kCopyEnd);
    (void)ctx.io.fast_seek(handle, -3, platform::kSeekEnd);
    (void)ctx.io.fast_write(handle, lines.data(), static_cast<long>(lines.size()));
  }
  (void)ctx.io.fast_close(handle);
  return 0;
}

// Walks up the reply chain from `reply_to` and leaves the message where it stops in
// st.MessageBuffer: the first one without a reply-to number or written by `addressee`.
// Returns the bytes read of it, or -1 after printing why the walk failed.
long WalkReplyChain(CommandContext& ctx, MessageState& st, const AreaEntry& area, int reply_to,
                    const std::string& addressee) {
  std::set<int> visited;  // a chain that runs in a circle ends where it repeats
  int number = reply_to;
  for (;;) {
    const std::string path = MessagePath(area.Directory, number);
    const int handle = ctx.os.files.Open(path, OpenMode::kReadWrite);
    if (handle < 0) {
      platform::ReportFailure("open", path, errno);
      std::fprintf(ctx.log, "\r%s could not open - continuing\n", path.c_str());
      return -1;
    }
    const long got = ReadMessageFile(ctx, st, handle);
    (void)ctx.io.fast_close(handle);
    if (got <= static_cast<long>(kHeaderSize)) {
      std::fprintf(ctx.log, "\r%s is a null message - continuing\n", path.c_str());
      return -1;
    }
    const StoredMessageHeader header = HeaderOf(st);
    visited.insert(number);
    if (header.ReplyTo == 0 || FieldText(header.FromUser) == addressee ||
        visited.count(header.ReplyTo) != 0) {
      return got;
    }
    number = header.ReplyTo;
  }
}

// The author of the message where the walk stopped (`length` bytes in st.MessageBuffer), when
// it is the addressee and its origin line names an address; false after printing why not.
bool AuthorOfAnswered(CommandContext& ctx, MessageState& st, const AreaEntry& area, int number,
                      size_t length, const std::string& addressee, Author& out) {
  const char* tag = area.Tag.c_str();
  if (FieldText(HeaderOf(st).FromUser) != addressee) {
    std::fprintf(ctx.log,
                 "\r%s:%d.MSG No valid recipient message for private reply - sent regular "
                 "echomail\n",
                 tag, number);
    return false;
  }
  FindOriginLine(st, length);
  if (st.OriginLine.length == 0) {
    std::fprintf(ctx.log, "\r%s:%d.MSG No Origin for private reply - continuing\n", tag, number);
    return false;
  }
  if (!ReadAuthorAddress(st, length, out)) {
    std::fprintf(ctx.log,
                 "\r%s:%d.MSG Cannot find original node for private reply - sent regular "
                 "echomail\n",
                 tag, number);
    return false;
  }
  return true;
}

// Puts the reply's sent bit back as it was when the command cannot go on.
void UnmarkSent(CommandContext& ctx, const std::string& path) {
  const int handle = ctx.os.files.Open(path, OpenMode::kReadWrite);
  if (handle < 0) return;
  std::array<uint8_t, kHeaderSize> bytes{};
  if (ctx.io.fast_read(handle, bytes.data(), static_cast<long>(kHeaderSize)) ==
      static_cast<long>(kHeaderSize)) {
    StoredMessageHeader header = StoredMessageHeader::Decode(bytes);
    header.Attributes = static_cast<uint16_t>(header.Attributes & ~kMsgSent);
    header.Encode(bytes);
    (void)ctx.io.fast_seek(handle, 0, platform::kSeekSet);
    (void)ctx.io.fast_write(handle, bytes.data(), static_cast<long>(bytes.size()));
  }
  (void)ctx.io.fast_close(handle);
}

}  // namespace

PrivateCopy WritePrivateCopy(CommandContext& ctx, MessageState& st, const AreaEntry& area,
                             std::string& path_out) {
  if (NoMessageNumberLeft(ctx.settings.NetmailLastNumber)) {
    std::fputc('\n', ctx.log);  // ends the line of the message being exported
    ReportNoMessageNumberLeft(ctx.log, ctx.settings.NetmailLastNumber, ctx.config.NetmailDir);
    return PrivateCopy::kFatal;
  }
  const int number = ++ctx.settings.NetmailLastNumber;
  path_out = MessagePath(ctx.config.NetmailDir, number);
  const char* path = path_out.c_str();
  std::fprintf(ctx.log, " MAIL:%04d.MSG", number);
  const int handle = ctx.os.files.Open(path_out, OpenMode::kCreateKeep);
  if (handle < 0) {
    platform::ReportFailure("create", path_out, errno);
    std::fprintf(ctx.log, "\n%s could not be opened - exiting\n", path);
    return PrivateCopy::kFatal;
  }
  const std::string intro =
      "Forwarded privately in response to a message in AREA:" + area.Tag + "\r\r";
  const uint8_t* buffer = st.MessageBuffer.data();
  const bool written =
      WriteAll(ctx, handle, buffer, kHeaderSize) &&
      WriteAll(ctx, handle, intro.data(), intro.size()) &&
      WriteAll(ctx, handle, buffer + kHeaderSize, st.TextLength) &&
      WriteAll(ctx, handle, buffer + st.OriginLine.start, st.OriginLine.length) &&
      WriteAll(ctx, handle, kCopyEnd, sizeof kCopyEnd);
  const int closed = ctx.io.fast_close(handle);
  if (!written || closed != 0) {
    platform::ReportFailure("write", path_out, errno);
    (void)ctx.os.files.Remove(path_out);
    std::fprintf(ctx.log, "\n%s Could not write - Disk Full???\n", path);
    return PrivateCopy::kFailed;
  }
  ++ctx.settings.OutboundCount;
  return PrivateCopy::kWritten;
}

PrivateReply ForwardPrivateReply(CommandContext& ctx, const AreaScanState& scan, MessageState& st,
                                 const AreaEntry& area, int number, int& handle) {
  const std::string reply_path = MessagePath(area.Directory, number);
  if (TrimMessage(st) <= kHeaderSize) {
    std::fprintf(ctx.log, "\r%s is a null message - continuing\n", reply_path.c_str());
    return PrivateReply::kDone;
  }
  st.TextLength = st.MessageLength - kHeaderSize;
  FindOriginLine(st, st.MessageLength);
  if (st.OriginLine.length == 0) {
    // The area's origin line goes out after the text, as with local echomail.
    const size_t at = kHeaderSize + st.TextLength;
    if (st.MessageBuffer.size() < at + scan.AreaOrigin.size() + 1) {
      st.MessageBuffer.resize(at + scan.AreaOrigin.size() + 1);
    }
    std::memcpy(st.MessageBuffer.data() + at, scan.AreaOrigin.data(), scan.AreaOrigin.size());
    st.MessageBuffer[at + scan.AreaOrigin.size()] = 0;
    st.OriginLine = {at, scan.AreaOrigin.size()};
  }
  StoredMessageHeader reply = HeaderOf(st);
  const std::string addressee = FieldText(reply.ToUser);
  const int reply_to = reply.ReplyTo;

  reply.Attributes |= kMsgSent;
  PutHeader(st, reply);
  (void)ctx.io.fast_seek(handle, 0, platform::kSeekSet);
  (void)ctx.io.fast_write(handle, st.MessageBuffer.data(), static_cast<long>(kHeaderSize));
  (void)ctx.io.fast_close(handle);
  handle = -1;

  std::fprintf(ctx.log, "\r%s:%d.MSG -=> ", area.Tag.c_str(), number);
  std::string copy_path;
  if (WritePrivateCopy(ctx, st, area, copy_path) == PrivateCopy::kFatal) {
    UnmarkSent(ctx, reply_path);  // so that the reply is not lost when the command ends here
    return PrivateReply::kFatal;
  }
  std::fprintf(ctx.log, " Forwarded to %s\n", addressee.c_str());

  Author author;
  const long got = WalkReplyChain(ctx, st, area, reply_to, addressee);
  const bool forwarded = got >= 0 &&
                         AuthorOfAnswered(ctx, st, area, number, static_cast<size_t>(got),
                                          addressee, author) &&
                         AddressCopy(ctx, copy_path, author) == 0;
  if (forwarded) return PrivateReply::kDone;

  // Abandoned: the copy goes again and the reply travels as echomail after all.
  (void)ctx.os.files.Remove(copy_path);
  --ctx.settings.NetmailLastNumber;
  handle = ctx.os.files.Open(reply_path, OpenMode::kReadWrite);
  if (handle < 0) {
    platform::ReportFailure("open", reply_path, errno);
    std::fprintf(ctx.log, "\r%s could not open - continuing\n", reply_path.c_str());
    return PrivateReply::kDone;
  }
  st.MessageLength = static_cast<size_t>(std::max(0L, ReadMessageFile(ctx, st, handle)));
  return PrivateReply::kEchomail;
}

}  // namespace tarkel

// The bad-packet notice in the netmail area.
#include "import/bad_packet_notice.h"

#include <cerrno>
#include <cstdio>

#include "msgbase/dos_date.h"
#include "msgbase/stored_message.h"
#include "msgbase/text.h"
#include "platform/failure_report.h"

namespace tarkel {
namespace {

constexpr uint16_t kNoticeAttributes = kMsgPrivate | kMsgLocal;

// The tear line "\r\n--- Tarkel[OS/2] V4.00\r\n" without its first six characters and its
// closing line end: the program's name as the sender.
std::string SenderName(const std::string& tear_line) {
  // Eight characters are cut in all, six in front and two behind. A shorter line would make the
  // unsigned size() - 8 wrap, and below six characters substr would throw.
  if (tear_line.size() < 8) return std::string();
  // The 26-character tear line "\r\n--- Tarkel[OS/2] V4.00\r\n" gives 26 - 8 = 18 characters:
  // "Tarkel[OS/2] V4.00".
  return tear_line.substr(6, tear_line.size() - 8);
}

}  // namespace

std::string BadPacketNoticeText(const std::string& tear_line, bool bad_password_seen) {
  std::string text =
      "This message is to inform you that there are one or more "
      "bad packets (named *.BAD) in the directory "
      "where the Tarkel System runs.  These were "
      "detected by the IMPORT section of TK during the run "
      "that took place at the time this message originated.\r\r";
  if (bad_password_seen) text += "At least one of the packets had an invalid password in it!!!";
  // Ends the line above; the tear line's own leading "\r\n" then leaves a blank line before it.
  text += "\r\n";
  text += tear_line;
  text += "\r\n";
  return text;
}

void WriteBadPacketNotice(CommandContext& ctx, const ImportState& state) {
  const std::string path = MessagePath(ctx.config.NetmailDir, ctx.settings.NetmailLastNumber + 1);
  StoredMessageHeader header;
  CopyToField(header.FromUser, SenderName(state.TearLine));
  CopyToField(header.ToUser, ctx.kept.SysopName);
  CopyToField(header.Subject, "Bad Packet(s) Encountered");
  CopyToField(header.DateTime, PacketDateText(state.RunTime));
  if (ctx.settings.DateStyle == 1) {
    // The marker is the last byte of the DateTime field, so it is set after the date text is
    // copied in.
    header.SetDateMarker(kDateStampValid);
    header.DateWritten = {state.RunDosDate, state.RunDosTime};
    header.DateArrived = header.DateWritten;
  }
  // The first configured address is both sender and receiver, which keeps the notice on this
  // system.
  header.DestNode = header.OrigNode = ctx.config.Nodes[0];
  header.DestNet = header.OrigNet = ctx.config.Nets[0];
  header.Attributes = kNoticeAttributes;
  const std::string text = BadPacketNoticeText(state.TearLine, ctx.settings.BadPasswordSeen == 1);
  if (WriteMessageFile(ctx.io, path, platform::OpenMode::kCreateKeep, header, text, false) ==
      MessageFileWrite::kOpenFailed) {
    // Comes before the log line because fprintf may change errno.
    platform::ReportFailure("create", path, errno);
    std::fprintf(ctx.log, "\nCould not create message about bad packet!\n");
  }
}

}  // namespace tarkel

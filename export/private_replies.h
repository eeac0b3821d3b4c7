// Private reply forwarding: a private reply written here in an echomail area goes to the
// author of the message it answers as a netmail copy, addressed from that message's origin
// line (through the zone gate for another zone), instead of travelling as echomail.
#pragma once

#include <string>

#include "config/area_table.h"
#include "export/export_state.h"
#include "run/command_context.h"

namespace tarkel {

enum class PrivateReply {
  kDone,      // forwarded, or skipped as a null message: go on with the next message
  kEchomail,  // given back: read again into MessageBuffer (sent bit set), `handle` open
  kFatal,     // the netmail copy could not be created; its line has been printed
};

// Forwards the private reply `number` of `area`, whose file is open as `handle` and whose
// MessageLength bytes are in st.MessageBuffer; without an origin line of its own it goes out
// with scan.AreaOrigin. `handle` is closed or replaced: on kEchomail
// it is the reply's file opened again, otherwise -1 or still the reply's open file.
PrivateReply ForwardPrivateReply(CommandContext& ctx, const AreaScanState& scan, MessageState& st,
                                 const AreaEntry& area, int number, int& handle);

enum class PrivateCopy { kWritten, kFailed, kFatal };

// Creates the netmail copy of the reply in st.MessageBuffer as message NetmailLastNumber + 1
// of the netmail directory (its path in `path_out`): the header, "Forwarded privately in
// response to a message in AREA:<tag>\r\r", the first TextLength text bytes, the origin
// line, "\r\n\r\n" and a NUL. kFailed after a short write (the copy is deleted and the
// disk-full line printed); kFatal when it cannot be created
// ("\n%s could not be opened - exiting\n").
PrivateCopy WritePrivateCopy(CommandContext& ctx, MessageState& st, const AreaEntry& area,
                             std::string& path_out);

}  // namespace tarkel

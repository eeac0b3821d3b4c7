// Storing messages in the message base: the next numbered file of a directory, the count of
// an area's messages, and the echo store that puts echomail for this system into its
// conference area after the secure and duplicate checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/area_table.h"
#include "config/system_config.h"
#include "import/dup_database.h"
#include "import/import_state.h"
#include "msgbase/message_dir.h"
#include "msgbase/stored_message.h"
#include "run/command_context.h"
#include "run/outcome.h"

namespace tarkel {

// The first time an area is used in this command: finds the highest message number of its
// directory, prints "Found %d messages in area %s\n" and keeps it in the area's LastNumber
// (raised to 1 when the area is empty: message 1 is kept for the high-water mark).
void CountAreaMessages(CommandContext& ctx, AreaEntry& area);

// Writes `header` and `text` (without a NUL) as message last_number + 1 of `directory` (raising
// last_number even when the file cannot be written), with the in-transit bit when the message is
// not for this system. The run's journal hears of the file before it is written. Returns 0, or
// -1 after printing that the message was lost (and without writing anything when last_number
// has no number after it: callers check OutOfMessageNumbers first).
int StoreMessageInDirectory(CommandContext& ctx, ImportState& state, StoredMessageHeader& header,
                            std::string_view text, std::string_view directory,
                            int16_t& last_number);

// The message file `path` of `directory` is about to be written: it, its folder and the
// folder's duplicate ring are made durable at the next flush point (state.Durable).
void NoteStore(ImportState& state, std::string_view directory, const std::string& path);

// The netmail-area message `path`, now stored elsewhere, is deleted: at the next flush point
// where there is a state.Durable, else at once.
void RemoveMovedSource(CommandContext& ctx, ImportState& state, const std::string& path);

// Where an echomail message comes from.
struct EchoSource {
  std::string_view name;  // the packet's path, or the netmail message file's path
  int number = 0;         // the message's number within the packet, or its netmail number
  bool from_packet = true;
  // The open netmail message file; the echo store closes it in every case and deletes the
  // file once the message is stored.
  int netmail_handle = -1;
};

// Echo store results.
constexpr int kEchoStored = 0;
constexpr int kEchoRefused = -1;
constexpr int kEchoDuplicate = -2;

// Stores one echomail message in the area named after its "AREA:". `area_at` is the offset in
// `buffer` just after "AREA:", with at least 190 bytes in front of the "AREA:", and `length`
// the number of text bytes from there. `result` is kEchoStored, or kEchoRefused /
// kEchoDuplicate after printing the reason without a line end (the caller completes the
// line); the buffer is unchanged then. A message file that cannot be written, or an area
// without a number left, is fatal.
Outcome TossEchoMessage(CommandContext& ctx, ImportState& state, DupDatabase& dups,
                        const EchoSource& source, StoredMessageHeader& header, std::string& buffer,
                        size_t area_at, size_t length, int& result);

}  // namespace tarkel

// Writing messages into area and netmail directories, and the echo store.
#include "import/area_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "import/dup_database.h"
#include "import/toss_journal.h"
#include "msgbase/message_dir.h"
#include "msgbase/text.h"
#include "platform/durable_batch.h"
#include "platform/failure_report.h"

namespace tarkel {
namespace {

constexpr char kSoh = '\001';

// Blanks are tested with the top bit cleared, so 0x8D counts like a carriage return.
bool IsBlankByte(char c) { return IsBlank(static_cast<uint8_t>(c) & 0x7F); }

// The area named by the text after "AREA:", or -1.
int FindAreaByTag(const AreaTable& areas, std::string_view name) {
  for (size_t i = 0; i < areas.Areas.size(); ++i) {
    if (EqualsIgnoreCase(areas.Areas[i].Tag, name)) return static_cast<int>(i);
  }
  return -1;
}

bool LinkedToArea(const AreaEntry& area, int16_t net, int16_t node) {
  for (int i = 0; i < area.NodeCount; ++i) {
    if (area.Nets[static_cast<size_t>(i)] == net && area.Nodes[static_cast<size_t>(i)] == node) {
      return true;
    }
  }
  return false;
}

enum class NewFile { kOk, kOpenFailed, kWriteFailed, kCloseFailed };

// Writes `head_size` bytes at `head` and then `rest` as the new message file `path`, opened
// with `mode`. A file that could not be written whole is removed again: its message still
// waits where it came from.
NewFile WriteNewMessage(BufferedFiles& io, const std::string& path, platform::OpenMode mode,
                        const void* head, size_t head_size, std::string_view rest,
                        bool check_close) {
  platform::FileSystem& files = io.files();
  const int handle = files.Open(path, mode);
  if (handle < 0) return NewFile::kOpenFailed;
  const long rest_size = static_cast<long>(rest.size());
  if (io.fast_write(handle, head, static_cast<long>(head_size)) != static_cast<long>(head_size) ||
      (rest_size > 0 && io.fast_write(handle, rest.data(), rest_size) != rest_size)) {
    (void)io.fast_close(handle);
    (void)files.Remove(path);
    return NewFile::kWriteFailed;
  }
  if (io.fast_close(handle) != 0 && check_close) {
    (void)files.Remove(path);  // what did reach the disk may be cut short
    return NewFile::kCloseFailed;
  }
  return NewFile::kOk;
}

void CloseNetmailSource(CommandContext& ctx, const EchoSource& source) {
  if (source.netmail_handle >= 0) (void)ctx.io.fast_close(source.netmail_handle);
}

// The secure check: the message must not claim to come from here, and the node it came
// through must be linked to the area.
bool Tossable(CommandContext& ctx, ImportState& state, const AreaEntry& area,
              const StoredMessageHeader& header) {
  if (IsOwnAddress(ctx.config, header.OrigNet, header.OrigNode)) {
    std::fprintf(ctx.log, "Node number %d/%d not tossable", header.OrigNet, header.OrigNode);
    return false;
  }
  if (!LinkedToArea(area, state.SendingNet, state.SendingNode)) {
    std::fprintf(ctx.log, "Node number %d/%d not tossable", state.SendingNet, state.SendingNode);
    return false;
  }
  return true;
}

// Writes the message as the next number of its area: the stored header goes directly in
// front of the body in the buffer, so header and body leave in one write. `key` is the
// duplicate key the message put into the area's ring, if it did.
Outcome WriteAreaMessage(CommandContext& ctx, ImportState& state, AreaEntry& area,
                         const EchoSource& source, StoredMessageHeader& header, std::string& buffer,
                         size_t body_at, size_t end, const DupKey* key) {
  CountAreaMessages(ctx, area);
  if (OutOfMessageNumbers(ctx.log, *area.LastNumber, area.Directory)) {
    CloseNetmailSource(ctx, source);
    return Outcome::Fatal(2);
  }
  const int number = ++*area.LastNumber;
  const std::string path = MessagePath(area.Directory, number);
  if (source.from_packet) {
    std::fprintf(ctx.log, "MAIL PKT %s:MSG %d -=> %s:%d.MSG\n", std::string(source.name).c_str(),
                 source.number, area.Tag.c_str(), number);
  } else {
    std::fprintf(ctx.log, "MAIL:%d.MSG -=> %s:%d.MSG\n", source.number, area.Tag.c_str(), number);
  }
  header.Attributes = EchomailStoredAttributes(header.Attributes);
  header.Cost = 0;
  const size_t start = body_at - StoredMessageHeader::kSize;
  const auto encoded = header.Encode();
  std::copy(encoded.begin(), encoded.end(), buffer.begin() + static_cast<long>(start));
  const size_t size = end - start;
  state.Journal->BeforeStore(area.Directory, static_cast<int16_t>(number), size, encoded, key);
  NoteStore(state, area.Directory, path);
  switch (WriteNewMessage(ctx.io, path, platform::OpenMode::kCreateKeep, &buffer[start], size, {},
                          true)) {
    case NewFile::kOk:
      break;
    case NewFile::kOpenFailed:
      platform::ReportFailure("create", path, errno);
      std::fprintf(ctx.log, "\n%s could not be opened - exiting\n", path.c_str());
      CloseNetmailSource(ctx, source);
      return Outcome::Fatal(2);
    case NewFile::kWriteFailed:
      platform::ReportFailure("write", path, errno);
      std::fprintf(ctx.log, "Didn't properly write the message body, aborting\n");
      CloseNetmailSource(ctx, source);
      return Outcome::Fatal(2);
    case NewFile::kCloseFailed:
      platform::ReportFailure("write", path, errno);
      std::fprintf(ctx.log, "Pretty strange, couldn't fast_close after write, aborting\n");
      CloseNetmailSource(ctx, source);
      return Outcome::Fatal(2);
  }
  if (source.netmail_handle >= 0) {
    CloseNetmailSource(ctx, source);
    RemoveMovedSource(ctx, state, std::string(source.name));
  }
  ctx.settings.MessagesStored = 1;
  ++state.ImportedCount;
  return Outcome::Ok();
}

}  // namespace


void RemoveMovedSource(CommandContext& ctx, ImportState& state, const std::string& path) {
  if (state.Durable != nullptr) {
    state.MovedSources.push_back(path);
  } else if (ctx.os.files.Remove(path) != 0) {
    platform::ReportFailure("delete", path, errno);
  }
}

void NoteStore(ImportState& state, std::string_view directory, const std::string& path) {
  if (state.Durable == nullptr) return;
  state.Durable->Created(path);
  // The ring, written at the end of the passes, after the message: a key in it that a power
  // cut left without its message would make the next run skip that message as a duplicate.
  state.Durable->WroteLast(DupFilePath(directory));
}

void CountAreaMessages(CommandContext& ctx, AreaEntry& area) {
  if (*area.LastNumber != -1) return;
  HighestMessageNumber(ctx.os.files, area.Directory, *area.LastNumber);
  std::fprintf(ctx.log, "Found %d messages in area %s\n", *area.LastNumber, area.Tag.c_str());
  if (*area.LastNumber == 0) *area.LastNumber = 1;
}

int StoreMessageInDirectory(CommandContext& ctx, ImportState& state, StoredMessageHeader& header,
                            std::string_view text, std::string_view directory,
                            int16_t& last_number) {
  if (NoMessageNumberLeft(last_number)) return -1;
  if (!IsOwnAddress(ctx.config, header.DestNet, header.DestNode)) {
    header.Attributes |= kMsgInTransit;
  }
  ++last_number;
  const std::string path = MessagePath(directory, last_number);
  const auto encoded = header.Encode();
  state.Journal->BeforeStore(directory, last_number, encoded.size() + text.size(), encoded,
                             nullptr);
  NoteStore(state, directory, path);
  // The close is not checked here.
  switch (WriteNewMessage(ctx.io, path, platform::OpenMode::kCreate, encoded.data(),
                          encoded.size(), text, false)) {
    case NewFile::kOpenFailed:
      platform::ReportFailure("create", path, errno);
      std::fprintf(ctx.log, "Cannot open file '%s' for message.  Message lost\n", path.c_str());
      return -1;
    case NewFile::kWriteFailed:
    case NewFile::kCloseFailed:
      platform::ReportFailure("write", path, errno);
      std::fprintf(ctx.log, "Could not write to file '%s'.  Message lost\n", path.c_str());
      return -1;
    case NewFile::kOk:
      break;
  }
  ++state.ImportedCount;
  return 0;
}

Outcome TossEchoMessage(CommandContext& ctx, ImportState& state, DupDatabase& dups,
                        const EchoSource& source, StoredMessageHeader& header, std::string& buffer,
                        size_t area_at, size_t length, int& result) {
  const size_t end = area_at + length;
  size_t pos = area_at;
  while (pos < end && (IsBlankByte(buffer[pos]) || buffer[pos] == kSoh)) ++pos;
  const size_t name_at = pos;
  // A NUL cannot be part of a tag; netmail files often end with one.
  while (pos < end && !IsBlankByte(buffer[pos]) && buffer[pos] != 0) ++pos;
  const std::string name = buffer.substr(name_at, pos - name_at);
  result = kEchoRefused;
  if (name.empty()) {
    std::fprintf(ctx.log, "Can't find the AREA name after the AREA:");
    CloseNetmailSource(ctx, source);
    return Outcome::Ok();
  }

  int index = FindAreaByTag(ctx.areas, name);
  size_t body_at;
  if (index >= 0) {
    body_at = pos;
    if (body_at < end) {
      ++body_at;  // the character that ended the name
      if (body_at < end && buffer[body_at] == '\n') ++body_at;
    }
  } else if (ctx.areas.PassThruArea != -1) {
    index = ctx.areas.PassThruArea;
    body_at = area_at - 5;  // the "AREA:" line stays with the message
  } else {
    std::fprintf(ctx.log, "Unknown Area Name '%s'", name.c_str());
    CloseNetmailSource(ctx, source);
    return Outcome::Ok();
  }
  AreaEntry& area = ctx.areas.Areas[static_cast<size_t>(index)];

  if (ctx.settings.SecureToss == 1 && !Tossable(ctx, state, area, header)) {
    CloseNetmailSource(ctx, source);
    return Outcome::Ok();
  }

  dups.LoadDupsForArea(index, area);
  DupKey key;
  bool key_recorded = false;
  if (!(area.Flags & (kPassThru | kRouteThru | kBadMsgs))) {
    key = MakeDupKey(header);
    if (dups.CheckAndRecordDup(key)) {
      std::fprintf(ctx.log, "DUPLICATE MESSAGE");
      ++ctx.settings.DuplicateCount;
      result = kEchoDuplicate;
      CloseNetmailSource(ctx, source);
      return Outcome::Ok();
    }
    key_recorded = dups.LastCheckRecorded();
  }

  if (Outcome o = WriteAreaMessage(ctx, state, area, source, header, buffer, body_at, end,
                                   key_recorded ? &key : nullptr);
      o.fatal) {
    // The message stays where it came from; when it comes again it is not a duplicate.
    dups.ForgetLastKey();
    return o;
  }
  result = kEchoStored;
  return Outcome::Ok();
}

}  // namespace tarkel

// The stored message header codec and whole-file reading and writing of messages.
#include "msgbase/stored_message.h"

#include <algorithm>
#include <cstdio>

#include "msgbase/byte_order.h"

namespace tarkel {
namespace {

// Each offset is the one before plus the width of that field: the texts take 36 + 36 + 72 + 20
// bytes, so TimesRead starts at 164, and NextReply at 188 ends the record at 190, which is kSize.
// The node pair has the destination first, the net pair the origin first; swapping either would
// misaddress messages.
constexpr size_t kFromUserAt = 0, kToUserAt = 36, kSubjectAt = 72, kDateTimeAt = 144,
                 kTimesReadAt = 164, kDestNodeAt = 166, kOrigNodeAt = 168, kCostAt = 170,
                 kOrigNetAt = 172, kDestNetAt = 174, kDateWrittenAt = 176,
                 kDateArrivedAt = 180, kReplyToAt = 184, kAttributesAt = 186,
                 kNextReplyAt = 188;

// N comes from the array, so the full field width is copied, including the bytes after a NUL. No
// terminator is looked for or added.
template <size_t N>
void GetField(const uint8_t* p, std::array<char, N>& field) {
  std::copy_n(p, N, field.begin());
}
template <size_t N>
void PutField(uint8_t* p, const std::array<char, N>& field) {
  std::copy_n(field.begin(), N, p);
}
// A stamp is two 16-bit words, the date first and the time two bytes later.
DosStamp GetStamp(const uint8_t* p) { return {GetLe16(p), GetLe16(p + 2)}; }
void PutStamp(uint8_t* p, DosStamp stamp) {
  PutLe16(p, stamp.Date);
  PutLe16(p + 2, stamp.Time);
}
// The cast keeps the bit pattern, so -2 is stored as FE FF and GetLeInt16 brings it back as -2.
void PutInt16(uint8_t* p, int16_t v) { PutLe16(p, static_cast<uint16_t>(v)); }

}  // namespace

// Goes field by field rather than copying the struct whole, so compiler padding and host byte
// order play no part.
StoredMessageHeader StoredMessageHeader::Decode(std::span<const uint8_t, kSize> in) {
  StoredMessageHeader h;
  GetField(&in[kFromUserAt], h.FromUser);
  GetField(&in[kToUserAt], h.ToUser);
  GetField(&in[kSubjectAt], h.Subject);
  GetField(&in[kDateTimeAt], h.DateTime);
  h.TimesRead = GetLe16(&in[kTimesReadAt]);
  h.DestNode = GetLeInt16(&in[kDestNodeAt]);
  h.OrigNode = GetLeInt16(&in[kOrigNodeAt]);
  h.Cost = GetLe16(&in[kCostAt]);
  h.OrigNet = GetLeInt16(&in[kOrigNetAt]);
  h.DestNet = GetLeInt16(&in[kDestNetAt]);
  h.DateWritten = GetStamp(&in[kDateWrittenAt]);
  h.DateArrived = GetStamp(&in[kDateArrivedAt]);
  h.ReplyTo = GetLeInt16(&in[kReplyToAt]);
  h.Attributes = GetLe16(&in[kAttributesAt]);
  h.NextReply = GetLeInt16(&in[kNextReplyAt]);
  return h;
}

// The fields adjoin without gaps, so all 190 bytes of `out` are overwritten and nothing of its
// earlier contents remains.
void StoredMessageHeader::Encode(std::span<uint8_t, kSize> out) const {
  PutField(&out[kFromUserAt], FromUser);
  PutField(&out[kToUserAt], ToUser);
  PutField(&out[kSubjectAt], Subject);
  PutField(&out[kDateTimeAt], DateTime);
  PutLe16(&out[kTimesReadAt], TimesRead);
  PutInt16(&out[kDestNodeAt], DestNode);
  PutInt16(&out[kOrigNodeAt], OrigNode);
  PutLe16(&out[kCostAt], Cost);
  PutInt16(&out[kOrigNetAt], OrigNet);
  PutInt16(&out[kDestNetAt], DestNet);
  PutStamp(&out[kDateWrittenAt], DateWritten);
  PutStamp(&out[kDateArrivedAt], DateArrived);
  PutInt16(&out[kReplyToAt], ReplyTo);
  PutLe16(&out[kAttributesAt], Attributes);
  PutInt16(&out[kNextReplyAt], NextReply);
}

std::array<uint8_t, StoredMessageHeader::kSize> StoredMessageHeader::Encode() const {
  std::array<uint8_t, kSize> bytes{};
  Encode(std::span<uint8_t, kSize>(bytes));
  return bytes;
}

// The slash is added unconditionally, so `directory` is expected without one at its end.
std::string MessagePath(std::string_view directory, int number) {
  std::string path(directory);
  path += '/';
  path += std::to_string(number);
  path += ".MSG";
  return path;
}

// With no NUL present, find returns the end and the whole span becomes the text; an empty span
// gives an empty string.
std::string MessageTextOf(std::span<const uint8_t> after_header) {
  const auto end = std::find(after_header.begin(), after_header.end(), uint8_t{0});
  return std::string(after_header.begin(), end);
}

std::string BuildTearLine(std::string_view version) {
  std::string line = "\r\n--- Tarkel[OS/2] V";
  line += version;
  line += "\r\n";
  return line;
}

// What `out` holds depends on the result: after kOpenFailed it is untouched, after kShort only
// file_size is new and the header and text keep their old values.
MessageFileRead ReadMessageFile(BufferedFiles& io, std::string_view path, StoredMessage& out) {
  const int handle = io.files().Open(path, platform::OpenMode::kRead);
  if (handle < 0) return MessageFileRead::kOpenFailed;
  std::array<uint8_t, StoredMessageHeader::kSize> head{};
  const long got = io.fast_read(handle, head.data(), static_cast<long>(head.size()));
  if (got < static_cast<long>(head.size())) {
    // A negative result from the read is reported as size 0, so callers see kShort for a failed
    // header read too.
    out.file_size = got > 0 ? got : 0;
    (void)io.fast_close(handle);
    return MessageFileRead::kShort;
  }
  out.header = StoredMessageHeader::Decode(head);
  out.text.clear();
  out.file_size = got;
  // The text ends at a NUL or at the end of the file, whichever comes first.
  bool ended = false;
  uint8_t chunk[4096];
  // Reading goes on after the NUL because file_size must count the whole file. For "Hi\r", a NUL
  // and "junk" after the header, the text gets 3 bytes while file_size grows by 8 to 198.
  for (;;) {
    const long n = io.fast_read(handle, chunk, static_cast<long>(sizeof chunk));
    if (n <= 0) break;
    out.file_size += n;
    if (!ended) {
      const uint8_t* end = std::find(chunk, chunk + n, uint8_t{0});
      out.text.append(static_cast<const uint8_t*>(chunk), end);
      // Stays true once a NUL is found, so later chunks are counted but never appended.
      ended = end != chunk + n;
    }
  }
  (void)io.fast_close(handle);
  return MessageFileRead::kOk;
}

MessageFileWrite WriteMessageFile(BufferedFiles& io, std::string_view path,
                                  platform::OpenMode mode, const StoredMessageHeader& header,
                                  std::string_view text, bool terminating_nul) {
  const int handle = io.files().Open(path, mode);
  if (handle < 0) return MessageFileWrite::kOpenFailed;
  const auto head = header.Encode();
  const long text_size = static_cast<long>(text.size());
  const uint8_t nul = 0;
  // The chain stops at the first short write, so text never follows an incomplete header. An empty
  // text makes no write call at all.
  if (io.fast_write(handle, head.data(), static_cast<long>(head.size())) !=
          static_cast<long>(head.size()) ||
      (text_size > 0 && io.fast_write(handle, text.data(), text_size) != text_size) ||
      (terminating_nul && io.fast_write(handle, &nul, 1) != 1)) {
    (void)io.fast_close(handle);
    return MessageFileWrite::kWriteFailed;
  }
  // Bytes gathered in a buffer may reach the file only now, so the result of the close decides
  // whether the message was really written.
  if (io.fast_close(handle) != 0) return MessageFileWrite::kCloseFailed;
  return MessageFileWrite::kOk;
}

}  // namespace tarkel

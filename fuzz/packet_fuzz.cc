// Fuzz target: an inbound packet file, read as the tosser reads it (header, password check,
// one packed message after another), with every message's date normalized in both date
// styles and its duplicate key made.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "import/dup_database.h"
#include "import/message_date.h"
#include "import/packet_reader.h"
#include "msgbase/text.h"

namespace tarkel::fuzz {
namespace {

// Stores each input as a packet in the scratch directory, opens it through the scene's buffered
// files and reads messages until the reader reports something other than a message. Each valid
// message has its buffer layout and header fields checked first, then goes to CheckNormalized once
// per date style.
constexpr char kPacketPath[] = "00000001.PKT";

// 16 Dec 2026, 10:05:07, a Wednesday.
const RunMoment kRun{{126, 11, 16, 10, 5, 7, 3}, {0x5D90, 0x50A3}};

// Built once and shared by every input; the entry for 200, 5 is there twice, so a lookup can meet
// a duplicate.
const std::vector<NodePassword>& Passwords() {
  static const std::vector<NodePassword> passwords = {
      {200, 5, "SECRET"}, {200, 5, "SECRET"}, {300, 7, "ABCDEFGH"}, {300, 9, ""}};
  return passwords;
}

// Works on a copy, so both styles start from the same message and the original is there to compare
// with.
void CheckNormalized(const StoredMessageHeader& before, int style) {
  StoredMessageHeader header = before;
  NormalizeMessageDate(header, style, kRun);
  // The date text always leaves room for the marker in the field's last byte.
  const size_t length = FieldText(header.DateTime).size();
  Check(length == 18 || length == 19, "normalized date is neither 18 nor 19 characters");
  // Relies on the length check above: at most 19 keeps this index inside the 20-byte field.
  Check(header.DateTime[length] == '\0', "normalized date has no NUL");
  if (style == 1) {
    Check(header.DateMarker() == kDateStampValid, "style 1 without the stamp marker");
    Check(header.DateArrived == kRun.Stamp, "style 1 arrival is not the run's stamp");
  } else {
    Check(header.DateMarker() == 0, "style 0 with a stamp marker");
    Check(header.DateWritten == DosStamp{} && header.DateArrived == DosStamp{},
          "style 0 with date stamps");
  }
  // Everything but the date is left alone.
  Check(header.FromUser == before.FromUser && header.ToUser == before.ToUser &&
            header.Subject == before.Subject && header.Attributes == before.Attributes,
        "normalizing touched more than the date");
  // A normalized date always reads back.
  DateTextFields fields;
  Check(ReadDateText(FieldText(header.DateTime), fields), "normalized date does not read back");
  (void)DupDateKey(header);
  (void)MakeDupKey(header);
}

}  // namespace
}  // namespace tarkel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarkel;
  using namespace tarkel::fuzz;
  // Needed because the reader gets the bare name kPacketPath, which is found only while the scene
  // is the current directory.
  const InScene in_scene;
  Scene& scene = Scene::Get();
  scene.WriteFile(kPacketPath, std::span<const uint8_t>(data, size));
  BufferedFiles& io = scene.io();

  int handle = -1;
  PacketHeader header;
  const PacketOpen opened = ReadPacketHeader(io, kPacketPath, handle, header);
  Check(opened != PacketOpen::kCannotOpen, "the packet could not be opened");
  // Checks both directions: a file with a full header must open, and a shorter one must not.
  Check((opened == PacketOpen::kOpen) == (size >= PacketHeader::kSize),
        "header read does not match the file's size");
  if (opened != PacketOpen::kOpen) return 0;
  (void)CheckPacketPassword(header, Passwords());

  PacketInput in(io, handle);
  std::string buffer;
  for (;;) {
    StoredMessageHeader message;
    size_t text_length = 0;
    const PackedRead read = ReadPackedMessage(scene.log(), kPacketPath, in, message, buffer,
                                              text_length);
    if (read != PackedRead::kMessage && read != PackedRead::kInvalid) break;
    // The buffer is a prefix of kTextOffset bytes, the text and one NUL, so a text of 10 bytes
    // needs kTextOffset + 11. This holds for kInvalid too, which is why the loop ends for it only
    // after these checks.
    Check(buffer.size() == kTextOffset + text_length + 1, "text length is not the buffer's");
    Check(buffer[kTextOffset + text_length] == '\0', "text is not NUL-terminated");
    Check(std::memchr(buffer.data() + kTextOffset, 0, text_length) == nullptr,
          "text holds a NUL");
    if (read == PackedRead::kInvalid) break;
    // The count bounds each search, so a name that fills all 36 bytes without a NUL fails here and
    // is not read beyond.
    for (const auto* field : {message.FromUser.data(), message.ToUser.data()}) {
      Check(std::memchr(field, 0, 36) != nullptr, "a name field has no NUL");
    }
    Check(std::memchr(message.Subject.data(), 0, 72) != nullptr, "the subject has no NUL");
    Check(std::memchr(message.DateTime.data(), 0, 20) != nullptr, "the date has no NUL");
    Check((message.Attributes & ~kPacketKeptAttributes) == 0, "attributes were not masked");
    CheckNormalized(message, 0);
    CheckNormalized(message, 1);
  }
  (void)io.fast_close(handle);
  // The buffered layer belongs to the scene and outlives this input, while a later file may get
  // the same handle number.
  io.Detach(handle);
  return 0;
}

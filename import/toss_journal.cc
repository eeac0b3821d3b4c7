// Writing and reading the toss journal.
#include "import/toss_journal.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "msgbase/byte_order.h"
#include "msgbase/text.h"

namespace tarkel {
namespace {

// Turns import work into a log of checksummed records and reads such a log back. When writing,
// Open starts record_, the Put helpers add the fields, Append fills in the length and CRC, and
// TossJournal::Put places the bytes at next_, through a mapped window or a plain write. When
// reading, ParseTossJournal checks the records one by one and ApplyRecord folds each into a
// TossJournalContents, which Continue takes to resume at the end of the last good record. Field
// order in the writers must match the Get calls in ApplyRecord. After a failed write, failed_
// makes Append drop records until WorkFinished starts afresh.
constexpr char kMark[] = "TARKJRN1";
// Leaves out the terminating NUL, so 8 bytes are written and compared.
constexpr size_t kMarkSize = sizeof kMark - 1;
constexpr size_t kRecordHead = 5;  // type and payload length
constexpr size_t kRecordTail = 4;  // CRC

// Tables for eight bytes at a time: [0] is the usual byte table, [k] the CRC of a byte
// followed by k zero bytes.
using Crc32Tables = std::array<std::array<uint32_t, 256>, 8>;
constexpr Crc32Tables MakeCrc32Tables() {
  Crc32Tables tables{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint32_t crc = byte;
    // The reflected form shifts right and tests the low bit. Byte 0x80 shifts down to 1 in seven
    // steps and the eighth gives the bare polynomial, so tables[0][0x80] is 0xEDB88320.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    tables[0][byte] = crc;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (size_t byte = 0; byte < 256; ++byte) {
      const uint32_t prev = tables[k - 1][byte];
      // Advances the previous table's CRC by one zero byte, the same step as the bytewise loop in
      // Crc32 with a zero input. Table k therefore needs table k - 1 finished first.
      tables[k][byte] = tables[0][prev & 0xFF] ^ (prev >> 8);
    }
  }
  return tables;
}
constexpr Crc32Tables kCrc32 = MakeCrc32Tables();

void Put8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  // Low byte first whatever the host's byte order: 0x1234 goes out as 34 12.
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v));
  Put16(out, static_cast<uint16_t>(v >> 16));
}
// Names and paths of an 8.3 system are short; a longer one is cut rather than lost.
void PutString(std::vector<uint8_t>& out, std::string_view s) {
  // The length field has 16 bits. Clamping first keeps it equal to the bytes that follow; a
  // wrapped length would make the reader take the rest of the string for the next field.
  const size_t n = std::min<size_t>(s.size(), 0xFFFF);
  Put16(out, static_cast<uint16_t>(n));
  out.insert(out.end(), s.begin(), s.begin() + static_cast<long>(n));
}
void PutIdentity(std::vector<uint8_t>& out, const FileIdentity& id) {
  Put32(out, id.Size);
  Put32(out, id.Crc);
}
void PutNames(std::vector<uint8_t>& out, const std::vector<std::string>& names) {
  const size_t n = std::min<size_t>(names.size(), 0xFFFF);
  Put16(out, static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i) PutString(out, names[i]);
}

// Reads a payload front to back; every read fails once one has run past its end.
class PayloadReader {
 public:
  explicit PayloadReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }
  // True only when every read succeeded and no byte is left over, so a payload that is too long is
  // refused like one that is too short.
  bool at_end() const { return ok_ && at_ == bytes_.size(); }

  // Take moves at_ first, so the bytes just claimed lie behind it. A failed read gives 0, which
  // lets callers read all their fields and check at_end() once.
  uint8_t Get8() { return Take(1) ? bytes_[at_ - 1] : 0; }
  uint16_t Get16() { return Take(2) ? GetLe16(&bytes_[at_ - 2]) : 0; }
  int16_t GetInt16() { return static_cast<int16_t>(Get16()); }
  uint32_t Get32() { return Take(4) ? GetLe32(&bytes_[at_ - 4]) : 0; }
  std::string GetString() {
    const size_t n = Get16();
    if (!Take(n)) return {};
    return std::string(bytes_.begin() + static_cast<long>(at_ - n),
                       bytes_.begin() + static_cast<long>(at_));
  }
  FileIdentity GetIdentity() {
    FileIdentity id;
    id.Size = Get32();
    id.Crc = Get32();
    return id;
  }
  std::vector<std::string> GetNames() {
    // A failed count reads as 0 and gives an empty list. If a name runs past the end, the later
    // ones come back empty and the whole list is dropped below.
    std::vector<std::string> names(Get16());
    for (std::string& name : names) name = GetString();
    return ok_ ? names : std::vector<std::string>{};
  }
  JournalStore GetStore() {
    JournalStore store;
    store.Directory = GetString();
    store.Number = GetInt16();
    store.Size = Get32();
    store.HeaderCrc = Get32();
    store.HasKey = Get8() != 0;
    // The key bytes are present only when the flag is set. If they are cut short, Key keeps its
    // initial value and the failed Take makes at_end() refuse the record.
    if (store.HasKey && Take(DupKey::kSize)) {
      std::copy_n(&bytes_[at_ - DupKey::kSize], DupKey::kSize, store.Key.Bytes.begin());
    }
    return store;
  }

 private:
  bool Take(size_t n) {
    // at_ never exceeds the size, so the subtraction cannot wrap, whereas at_ + n might for a huge
    // n. Once ok_ is false it stays false, even for a later read that would fit.
    if (!ok_ || bytes_.size() - at_ < n) {
      ok_ = false;
      return false;
    }
    at_ += n;
    return true;
  }

  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

// Adds one record's payload to `out`. False when it does not fit what came before (a message
// without its packet) or cannot be read.
bool ApplyRecord(char type, std::span<const uint8_t> payload, TossJournalContents& out) {
  PayloadReader in(payload);
  switch (type) {
    case 'P': {
      JournalPacket packet;
      packet.Path = in.GetString();
      packet.Id = in.GetIdentity();
      packet.HasSender = in.Get8() != 0;
      packet.Net = in.GetInt16();
      packet.Node = in.GetInt16();
      if (!in.at_end()) return false;
      // A packet read to its end and begun again (to store what a power cut took from it)
      // goes on from its earlier records.
      const auto again = std::find_if(out.Packets.begin(), out.Packets.end(), [&](const auto& p) {
        return p.Ended && p.Path == packet.Path && p.Id == packet.Id;
      });
      if (again != out.Packets.end()) {
        packet.Messages = std::move(again->Messages);
        out.Packets.erase(again);
      }
      out.Packets.push_back(std::move(packet));
      return true;
    }
    case 'M': {
      JournalMessage m;
      m.Start = in.Get32();
      m.End = in.Get32();
      m.Number = static_cast<int>(in.Get32());
      m.Store = in.GetStore();
      if (!in.at_end() || out.Packets.empty() || out.Packets.back().Ended) return false;
      out.Packets.back().Messages.push_back(std::move(m));
      return true;
    }
    case 'L': {
      if (!in.at_end() || out.Packets.empty() || out.Packets.back().Ended) return false;
      std::vector<JournalMessage>& messages = out.Packets.back().Messages;
      // One 'L' at most for each 'M': a second one in a row has no store left to refer to.
      if (messages.empty() || messages.back().Lost) return false;
      messages.back().Lost = true;
      return true;
    }
    case 'E': {
      const bool done = in.Get8() != 0;
      if (!in.at_end() || out.Packets.empty() || out.Packets.back().Ended) return false;
      out.Packets.back().Ended = true;
      out.Packets.back().Done = done;
      // Counts only for an archive begun earlier in the journal and not yet put away.
      if (done && out.Archive) out.Archive->AnyDone = true;
      return true;
    }
    case 'N': {
      JournalMove move;
      move.Source = in.GetString();
      move.SourceId = in.GetIdentity();
      move.Number = in.GetInt16();
      move.Store = in.GetStore();
      if (!in.at_end()) return false;
      out.Moves.push_back(std::move(move));
      return true;
    }
    case 'A': {
      JournalArchive archive;
      archive.Path = in.GetString();
      archive.Id = in.GetIdentity();
      archive.Net = in.GetInt16();
      archive.Node = in.GetInt16();
      archive.Before = in.GetNames();
      if (!in.at_end()) return false;
      out.Archive = std::move(archive);
      return true;
    }
    case 'U': {
      // Going through int32_t brings negative statuses back: 0xFFFFFFFF becomes -1.
      const int status = static_cast<int32_t>(in.Get32());
      if (!in.at_end() || !out.Archive || out.Archive->Unpacked) return false;
      out.Archive->Unpacked = true;
      out.Archive->Status = status;
      return true;
    }
    case 'X':
      if (!in.at_end() || !out.Archive) return false;
      // Only the archive goes; the packets recorded so far stay in the contents.
      out.Archive.reset();
      return true;
    case 'K': {
      JournalKept kept;
      kept.Path = in.GetString();
      kept.Id = in.GetIdentity();
      kept.Head = in.Get32();
      if (!in.at_end()) return false;
      // The latest record for a path replaces the earlier one, so a repeated 'K' leaves a single
      // entry.
      std::erase_if(out.Kept,
                    [&](const JournalKept& k) { return EqualsIgnoreCase(k.Path, kept.Path); });
      out.Kept.push_back(std::move(kept));
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

// Starts from all ones and inverts at the end, so no bytes give 0. For "123456789" the first loop
// takes eight bytes, the second takes the '9', and the result is 0xCBF43926.
uint32_t Crc32(std::span<const uint8_t> bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  for (; n >= 8; p += 8, n -= 8) {
    // Built byte by byte, so neither the alignment of p nor the host's byte order matters. Of the
    // eight bytes the first has seven after it and uses table 7; the last has none and uses table
    // 0.
    const uint32_t low = crc ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                                uint32_t{p[3]} << 24);
    crc = kCrc32[7][low & 0xFF] ^ kCrc32[6][(low >> 8) & 0xFF] ^ kCrc32[5][(low >> 16) & 0xFF] ^
          kCrc32[4][low >> 24] ^ kCrc32[3][p[4]] ^ kCrc32[2][p[5]] ^ kCrc32[1][p[6]] ^
          kCrc32[0][p[7]];
  }
  for (; n > 0; ++p, --n) crc = kCrc32[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::optional<FileIdentity> IdentifyFile(platform::FileSystem& files, std::string_view path,
                                         size_t head) {
  const long size = files.FileSize(path);
  if (size < 0) return std::nullopt;
  const int handle = files.Open(path, platform::OpenMode::kRead);
  if (handle < 0) return std::nullopt;
  // A file shorter than `head` is covered whole: with head 58 and a file of 40 bytes, the CRC is
  // of 40. An empty file gives size 0 and CRC 0.
  std::vector<uint8_t> bytes(std::min(head, static_cast<size_t>(size)));
  size_t got = 0;
  // A read may return fewer bytes than asked for, so it is repeated until the buffer is full. An
  // error or an early end leaves `got` short, and then no identity is given.
  while (got < bytes.size()) {
    const long n = files.Read(handle, bytes.data() + got, bytes.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  (void)files.Close(handle);
  if (got != bytes.size()) return std::nullopt;
  return FileIdentity{static_cast<uint32_t>(size), Crc32(bytes)};
}

bool ParseTossJournal(std::span<const uint8_t> bytes, TossJournalContents& out) {
  out = TossJournalContents{};
  if (bytes.size() < kMarkSize || std::memcmp(bytes.data(), kMark, kMarkSize) != 0) return false;
  size_t at = kMarkSize;
  // With the mark alone the journal is whole at 8 bytes. From here WholeLength moves only past
  // records that were accepted.
  out.WholeLength = at;
  while (at < bytes.size()) {
    const size_t left = bytes.size() - at;
    // The smallest record, one without payload, takes 9 bytes.
    if (left < kRecordHead + kRecordTail) break;
    const uint32_t length = GetLe32(&bytes[at + 1]);
    // Compared by subtraction because a damaged length near 2^32 could wrap a sum where size_t has
    // 32 bits. With 20 bytes left, the longest payload accepted is 11.
    if (length > left - kRecordHead - kRecordTail) break;
    const size_t checked = kRecordHead + length;
    // This also stops at reserved zeros: they read as type 0 and length 0 with a stored CRC of 0,
    // which is not the CRC of five zero bytes.
    if (Crc32(bytes.subspan(at, checked)) != GetLe32(&bytes[at + checked])) break;
    // A record with a good CRC that does not fit what came before ends the reading too, since
    // later records may build on it.
    if (!ApplyRecord(static_cast<char>(bytes[at]), bytes.subspan(at + kRecordHead, length), out)) {
      break;
    }
    at += checked + kRecordTail;
    out.WholeLength = at;
  }
  out.Damaged = out.WholeLength != bytes.size();
  return true;
}

namespace {

class NothingJournaled final : public ImportJournal {
 public:
  void Continue(const TossJournalContents&) override {}
  void BeginPacket(std::string_view, const FileIdentity&, std::optional<NodeAddress>) override {}
  void AtPacketMessage(uint64_t, uint64_t, int) override {}
  void StoreFailed() override {}
  void PacketEnded(bool) override {}
  void PacketHandled() override {}
  void BeginArchive(std::string_view, const FileIdentity&, int16_t, int16_t,
                    const std::vector<std::string>&) override {}
  void ArchiveUnpacked(int) override {}
  void ArchiveHandled() override {}
  void AtNetmailMessage(std::string_view, const FileIdentity&, int16_t) override {}
  void NetmailPassHandled() override {}
  void WorkFinished() override {}
  void KeepUnremovable(const JournalKept&) override {}
  const JournalKept* KeptAt(std::string_view) const override { return nullptr; }
  void ForgetKept(std::string_view) override {}
  void BeforeStore(std::string_view, int16_t, size_t, std::span<const uint8_t>,
                   const DupKey*) override {}
};

}  // namespace

ImportJournal& NoJournal() {
  // Made on the first call and shared by all callers, which works because the class has no state.
  static NothingJournaled none;
  return none;
}

TossJournal::~TossJournal() {
  // A journal still open here belongs to work that did not end; it stays for the next run.
  Close();
}

// The mapping ends before the file is cut, since some systems refuse to shorten a mapped file, and
// the cut needs the handle still open. Each step is guarded, so closing twice does nothing more.
void TossJournal::Close() {
  if (window_ != nullptr) files_.UnmapFile(window_, window_size_);
  window_ = nullptr;
  // The reserved room after the last record goes.
  if (reserved_ && handle_ >= 0) (void)files_.Resize(handle_, next_);
  reserved_ = false;
  if (handle_ >= 0) (void)files_.Close(handle_);
  handle_ = -1;
}

bool TossJournal::Start() {
  // Lets the Begin and At methods call this every time: an open journal is left as it is, and a
  // failed one is not tried again before WorkFinished clears failed_.
  if (handle_ >= 0 || failed_) return !failed_;
  // Read and write, so that it can be mapped.
  handle_ = files_.Open(path_, platform::OpenMode::kReadWriteCreate);
  // Opening may find an older journal, whose records must not follow the new ones. If the cut
  // fails the handle stays open, for Close or WorkFinished to close.
  if (handle_ < 0 || files_.Resize(handle_, 0) != 0) {
    failed_ = true;
    return false;
  }
  next_ = 0;
  plain_writes_ = false;
  // The mark has to come first, or ParseTossJournal refuses the file.
  if (!Put(kMark, kMarkSize)) failed_ = true;
  for (const JournalKept& kept : kept_) AppendKept(kept);
  return !failed_;
}

void TossJournal::AppendKept(const JournalKept& kept) {
  Open('K');
  PutString(record_, kept.Path);
  PutIdentity(record_, kept.Id);
  Put32(record_, kept.Head);
  Append();
}

void TossJournal::KeepUnremovable(const JournalKept& kept) {
  ForgetKept(kept.Path);
  kept_.push_back(kept);
  // A journal just made holds it already.
  if (handle_ >= 0 || failed_) {
    AppendKept(kept);
  } else {
    Start();
  }
}

// The pointer leads into kept_, so it is good only until KeepUnremovable, ForgetKept or Continue
// changes that list.
const JournalKept* TossJournal::KeptAt(std::string_view path) const {
  for (const JournalKept& kept : kept_) {
    if (EqualsIgnoreCase(kept.Path, path)) return &kept;
  }
  return nullptr;
}

// Changes only the list in memory. A 'K' record already in the file stays there until the journal
// is removed or begun again from kept_.
void TossJournal::ForgetKept(std::string_view path) {
  std::erase_if(kept_, [&](const JournalKept& k) { return EqualsIgnoreCase(k.Path, path); });
}

void TossJournal::Continue(const TossJournalContents& contents) {
  // Opened without creating or emptying it, since the earlier records must stay.
  handle_ = files_.Open(path_, platform::OpenMode::kReadWrite);
  failed_ = handle_ < 0;
  next_ = static_cast<long>(contents.WholeLength);
  plain_writes_ = false;
  // What follows the last whole record would hide the records written after it.
  if (!failed_ && contents.Damaged) failed_ = files_.Resize(handle_, next_) != 0;
  kept_ = contents.Kept;
  archive_in_hand_ = contents.Archive.has_value();
  // Only the last packet can still be open. If it is, stores count as its own again, without a new
  // BeginPacket.
  packet_in_hand_ = !contents.Packets.empty() && !contents.Packets.back().Ended;
  source_ = packet_in_hand_ ? Source::kPacket : Source::kNone;
}

void TossJournal::Open(char type) {
  record_.clear();
  record_.push_back(static_cast<uint8_t>(type));
  Put32(record_, 0);  // the payload length, once known
}

void TossJournal::Append() {
  const uint32_t length = static_cast<uint32_t>(record_.size() - kRecordHead);
  // The length is taken before the CRC is added and filled in before the CRC is computed, as the
  // CRC covers it. An 'E' record has 6 bytes here, so its length is 1 and it ends up 10 bytes
  // long.
  PutLe32(&record_[1], length);
  Put32(record_, Crc32(record_));
  if (handle_ < 0 || failed_) return;
  if (!Put(record_.data(), record_.size())) failed_ = true;
}

bool TossJournal::Put(const void* data, size_t size) {
  // Room for about a thousand records at a time.
  constexpr long kWindow = 4 * platform::kMapUnit;
  const long end = next_ + static_cast<long>(size);
  // A record is never split between windows: if its end lies past the current one, a new window is
  // mapped that holds all of it.
  if (!plain_writes_ && (window_ == nullptr || end > window_at_ + static_cast<long>(window_size_))) {
    if (window_ != nullptr) files_.UnmapFile(window_, window_size_);
    window_ = nullptr;
    // Mappings start at a multiple of kMapUnit. With next_ 100 bytes into the sixth unit, the
    // window starts at five units and the record goes 100 bytes into it.
    const long at = next_ - next_ % platform::kMapUnit;
    // Rounded up to whole units, counting from the window's start, so that a record larger than
    // the usual four units still fits.
    const long want = std::max(kWindow, (end - at + platform::kMapUnit - 1) /
                                            platform::kMapUnit * platform::kMapUnit);
    void* mapped = files_.MapForWriting(handle_, at, static_cast<size_t>(want));
    if (mapped == nullptr) {
      // Holds for the rest of this journal; Start and Continue try mapping again. reserved_ keeps
      // its value, so room from an earlier window is still cut off at the close.
      plain_writes_ = true;
    } else {
      window_ = static_cast<uint8_t*>(mapped);
      reserved_ = true;
      window_at_ = at;
      window_size_ = static_cast<size_t>(want);
    }
  }
  if (plain_writes_) {
    if (files_.WriteAt(handle_, data, size, next_) != static_cast<long>(size)) return false;
  } else {
    std::memcpy(window_ + (next_ - window_at_), data, size);
  }
  // Moves only once the bytes are in place, so next_ marks the end of what was fully written.
  next_ = end;
  return true;
}

void TossJournal::BeginPacket(std::string_view path, const FileIdentity& id,
                              std::optional<NodeAddress> sender) {
  Start();
  packet_in_hand_ = true;
  source_ = Source::kPacket;
  Open('P');
  PutString(record_, path);
  PutIdentity(record_, id);
  // Net and node are written even without a sender, as zeros, so the payload keeps the same fields
  // and the flag alone tells the cases apart.
  Put8(record_, sender ? 1 : 0);
  Put16(record_, static_cast<uint16_t>(sender ? sender->Net : 0));
  Put16(record_, static_cast<uint16_t>(sender ? sender->Node : 0));
  Append();
}

void TossJournal::AtPacketMessage(uint64_t start, uint64_t end, int number) {
  // Writes nothing yet. BeforeStore uses these values for each store of the message, so several
  // stores give several 'M' records with the same offsets.
  start_ = start;
  end_ = end;
  number_ = number;
}

void TossJournal::StoreFailed() {
  // Netmail moves have no record for a failed store; an 'L' could only be applied to a packet's
  // message.
  if (source_ != Source::kPacket) return;
  Open('L');
  Append();
}

void TossJournal::PacketEnded(bool done) {
  // The packet stays in hand after its 'E'; PacketHandled clears that and adds no record.
  if (!packet_in_hand_) return;
  Open('E');
  Put8(record_, done ? 1 : 0);
  Append();
}

void TossJournal::PacketHandled() {
  packet_in_hand_ = false;
  source_ = Source::kNone;
}

void TossJournal::BeginArchive(std::string_view path, const FileIdentity& id, int16_t net,
                               int16_t node, const std::vector<std::string>& before) {
  // source_ is left alone: the archive stores no messages itself, and each of its packets sets the
  // source in BeginPacket.
  Start();
  archive_in_hand_ = true;
  Open('A');
  PutString(record_, path);
  PutIdentity(record_, id);
  Put16(record_, static_cast<uint16_t>(net));
  Put16(record_, static_cast<uint16_t>(node));
  PutNames(record_, before);
  Append();
}

void TossJournal::ArchiveUnpacked(int status) {
  if (!archive_in_hand_) return;
  Open('U');
  Put32(record_, static_cast<uint32_t>(status));
  Append();
}

void TossJournal::ArchiveHandled() {
  // A second 'X' would find no archive when read back, and reading would stop there, hiding all
  // later records.
  if (!archive_in_hand_) return;
  archive_in_hand_ = false;
  Open('X');
  Append();
}

void TossJournal::AtNetmailMessage(std::string_view source, const FileIdentity& id,
                                   int16_t number) {
  Start();
  source_ = Source::kNetmail;
  // Copied because the view may not outlive this call, while BeforeStore needs the path later.
  netmail_source_ = std::string(source);
  netmail_id_ = id;
  netmail_number_ = number;
}

void TossJournal::NetmailPassHandled() { WorkFinished(); }

void TossJournal::WorkFinished() {
  archive_in_hand_ = packet_in_hand_ = false;
  source_ = Source::kNone;
  // Worked out before the handle and failed_ are reset below, as they tell whether a file may be
  // there to remove. With none of the three set, nothing is removed.
  const bool started = handle_ >= 0 || failed_ || kept_on_disk_;
  // Close is not used here because cutting off the reserved room would be wasted on a file about
  // to be removed.
  if (window_ != nullptr) files_.UnmapFile(window_, window_size_);
  window_ = nullptr;
  reserved_ = false;
  if (handle_ >= 0) (void)files_.Close(handle_);
  handle_ = -1;
  failed_ = false;
  if (started) (void)files_.Remove(path_);
  // What could not be removed is remembered beyond this run: a journal of just that.
  kept_on_disk_ = !kept_.empty() && Start();
  if (kept_on_disk_) Close();
}

void TossJournal::BeforeStore(std::string_view directory, int16_t number, size_t size,
                              std::span<const uint8_t> header, const DupKey* key) {
  // Stores made outside a packet or netmail pass belong to no work in hand and leave no record.
  if (source_ == Source::kNone || handle_ < 0 || failed_) return;
  if (source_ == Source::kPacket) {
    Open('M');
    Put32(record_, static_cast<uint32_t>(start_));
    Put32(record_, static_cast<uint32_t>(end_));
    Put32(record_, static_cast<uint32_t>(number_));
  } else {
    Open('N');
    PutString(record_, netmail_source_);
    PutIdentity(record_, netmail_id_);
    Put16(record_, static_cast<uint16_t>(netmail_number_));
  }
  // From here both types share the layout GetStore reads. For an 'M' with a directory of 8
  // characters and no key, the payload is 12 + 21 = 33 bytes and the record 42; a 10-byte key
  // makes it 52.
  PutString(record_, directory);
  Put16(record_, static_cast<uint16_t>(number));
  Put32(record_, static_cast<uint32_t>(size));
  Put32(record_, Crc32(header));
  Put8(record_, key ? 1 : 0);
  if (key) record_.insert(record_.end(), key->Bytes.begin(), key->Bytes.end());
  Append();
}

}  // namespace tarkel

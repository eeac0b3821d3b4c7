// The duplicate keys of messages and the per-area ring of recent keys.
#include "import/dup_database.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "import/message_date.h"
#include "msgbase/byte_order.h"
#include "msgbase/text.h"

namespace tarkel {
namespace {

constexpr size_t kDateKeyAt = 0, kFromHashAt = 4, kToHashAt = 6, kSubjectHashAt = 8;
constexpr size_t kSlotAt = 0, kMagicAt = 2, kTableAt = 4;  // TARKDUPS.DAT
constexpr size_t kHashedCharacters = 41;
constexpr int32_t kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// CRC-16/XMODEM a byte at a time: the remainder of each byte value shifted through the
// polynomial 0x1021, most significant bit first.
constexpr std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    uint16_t crc = static_cast<uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>(crc << 1 ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
    table[byte] = crc;
  }
  return table;
}
constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();

// The text of a NUL-padded header field, without a copy.
template <size_t N>
std::string_view FieldView(const std::array<char, N>& field) {
  const auto end = std::find(field.begin(), field.end(), '\0');
  return std::string_view(field.data(), static_cast<size_t>(end - field.begin()));
}

// Entries naming one directory share its file, and so one ring, also when they spell it with
// other letter cases or separators: letters in upper case, backslashes as slashes, no "."
// components and no doubled or trailing separators.
std::string RingKeyOf(std::string_view directory) {
  const bool absolute = !directory.empty() && (directory[0] == '/' || directory[0] == '\\');
  std::string key = absolute ? "/" : "";
  size_t start = 0;
  while (start <= directory.size()) {
    size_t end = directory.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = directory.size();
    const std::string_view part = directory.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!key.empty() && key.back() != '/') key += '/';
      for (char c : part) key += UpperAscii(c);
    }
    start = end + 1;
  }
  return key;
}

// ((Y - 80) * 365 + D + days before M) * 86400 + minute * 60 + hour * 3600, in 32-bit
// arithmetic that wraps as the key always has.
int32_t DateKeyOf(int64_t year, int64_t day, int month, int64_t hour, int64_t minute) {
  const uint32_t days = static_cast<uint32_t>(year - 80) * 365u + static_cast<uint32_t>(day) +
                        static_cast<uint32_t>(kDaysBeforeMonth[month]);
  return static_cast<int32_t>(days * 86400u + static_cast<uint32_t>(minute) * 60u +
                              static_cast<uint32_t>(hour) * 3600u);
}

// An empty place of a ring's index.
constexpr uint16_t kNoSlot = 0xFFFF;

uint8_t* SlotBytes(std::vector<uint8_t>& image, size_t slot) {
  return image.data() + kTableAt + slot * DupKey::kSize;
}
const uint8_t* SlotBytes(const std::vector<uint8_t>& image, size_t slot) {
  return image.data() + kTableAt + slot * DupKey::kSize;
}

bool IsZeroKey(const uint8_t* key) {
  return std::all_of(key, key + DupKey::kSize, [](uint8_t b) { return b == 0; });
}

// Where a key's search in an index of `mask` + 1 places begins.
size_t IndexHome(const uint8_t* key, size_t mask) {
  uint64_t head;
  uint16_t tail;
  std::memcpy(&head, key, sizeof head);
  std::memcpy(&tail, key + sizeof head, sizeof tail);
  uint64_t x = (head ^ (uint64_t{tail} << 47)) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  return static_cast<size_t>(x) & mask;
}

// Places in the index of a ring of `window` keys: a power of two, at least twice the window.
size_t IndexSize(int window) {
  size_t size = 4;
  while (size < 2 * static_cast<size_t>(window)) size *= 2;
  return size;
}

// Puts `slot`, whose key is `key`, into the index.
void IndexInsert(std::vector<uint16_t>& index, size_t slot, const uint8_t* key) {
  const size_t mask = index.size() - 1;
  size_t i = IndexHome(key, mask);
  while (index[i] != kNoSlot) i = (i + 1) & mask;
  index[i] = static_cast<uint16_t>(slot);
}

// Takes `slot`, whose key is `key`, out of the index, moving back the entries after it that
// would no longer be found past the gap.
void IndexErase(std::vector<uint16_t>& index, const std::vector<uint8_t>& image, size_t slot,
                const uint8_t* key) {
  const size_t mask = index.size() - 1;
  size_t hole = IndexHome(key, mask);
  while (index[hole] != slot) hole = (hole + 1) & mask;
  for (size_t j = (hole + 1) & mask; index[j] != kNoSlot; j = (j + 1) & mask) {
    const size_t home = IndexHome(SlotBytes(image, index[j]), mask);
    if (((j - home) & mask) >= ((j - hole) & mask)) {
      index[hole] = index[j];
      hole = j;
    }
  }
  index[hole] = kNoSlot;
}

}  // namespace

std::string DupFilePath(std::string_view directory) {
  std::string path(directory);
  path += "/TARKDUPS.DAT";
  return path;
}

int32_t DupKey::DateKey() const { return static_cast<int32_t>(GetLe32(&Bytes[kDateKeyAt])); }

int32_t DupDateKey(const StoredMessageHeader& header) {
  if (header.DateMarker() == kDateStampValid) {
    const uint16_t date = header.DateWritten.Date, time = header.DateWritten.Time;
    // The DOS year as it stands, counted from 1980.
    const int month = ((date >> 5) & 0x0F) - 1;
    // A month field of 0 or 13-15 names no month; the key would index outside the table.
    if (month < 0 || month > 11) return kNoDateKey;
    return DateKeyOf(date >> 9, date & 0x1F, month, time >> 11, (time >> 5) & 0x3F);
  }
  DateTextFields fields;
  if (!ReadDateText(FieldText(header.DateTime), fields)) return kNoDateKey;
  const int month = MonthIndexOf(fields.MonthWord);
  if (month < 0) return kNoDateKey;
  return DateKeyOf(fields.Year, fields.Day, month, fields.Hour, fields.Minute);
}

uint16_t DupTextHash(std::string_view text) {
  uint16_t crc = 0;
  const size_t n = std::min(text.size(), kHashedCharacters);
  for (size_t i = 0; i < n && text[i] != '\0'; ++i) {
    const uint8_t c = static_cast<uint8_t>(UpperAscii(text[i]));
    crc = static_cast<uint16_t>(crc << 8 ^ kCrcTable[(crc >> 8 ^ c) & 0xFF]);
  }
  return crc;
}

DupKey MakeDupKey(const StoredMessageHeader& header) {
  std::string_view subject = FieldView(header.Subject);
  if (subject.size() >= 4 && (subject[0] == 'R' || subject[0] == 'r') &&
      (subject[1] == 'E' || subject[1] == 'e') && subject[2] == ':' && subject[3] == ' ') {
    subject.remove_prefix(4);
  }
  DupKey key;
  PutLe32(&key.Bytes[kDateKeyAt], static_cast<uint32_t>(DupDateKey(header)));
  PutLe16(&key.Bytes[kFromHashAt], DupTextHash(FieldView(header.FromUser)));
  PutLe16(&key.Bytes[kToHashAt], DupTextHash(FieldView(header.ToUser)));
  PutLe16(&key.Bytes[kSubjectHashAt], DupTextHash(subject));
  return key;
}

DupDatabase::DupDatabase(BufferedFiles& io, int window, size_t memory_budget)
    : io_(io), window_(std::clamp(window, 0, kMaxWindow)), memory_budget_(memory_budget) {}

uint16_t DupDatabase::next_slot() const { return loaded_ ? loaded_->next_slot : 0; }

std::span<const uint8_t> DupDatabase::table() const {
  if (loaded_ == nullptr) return {};
  return std::span<const uint8_t>(loaded_->image).subspan(kTableAt);
}

size_t DupDatabase::held_rings() const { return rings_.size(); }

size_t DupDatabase::RingBytes(int window) {
  if (window <= 0) return 0;
  return kTableAt + static_cast<size_t>(window) * DupKey::kSize +
         IndexSize(window) * sizeof(uint16_t);
}

size_t DupDatabase::MaxRings() const {
  return std::max<size_t>(1, memory_budget_ / std::max<size_t>(RingBytes(window_), 1));
}

void DupDatabase::IndexRing(Ring& ring) const {
  ring.index.assign(IndexSize(window_), kNoSlot);
  ring.zero_slots = 0;
  for (size_t slot = 0; slot < static_cast<size_t>(window_); ++slot) {
    const uint8_t* const key = SlotBytes(ring.image, slot);
    if (IsZeroKey(key)) {
      ++ring.zero_slots;
    } else {
      IndexInsert(ring.index, slot, key);
    }
  }
}

bool DupDatabase::RingHolds(const Ring& ring, const uint8_t* key) {
  if (IsZeroKey(key)) return ring.zero_slots > 0;
  const size_t mask = ring.index.size() - 1;
  for (size_t i = IndexHome(key, mask); ring.index[i] != kNoSlot; i = (i + 1) & mask) {
    if (std::memcmp(SlotBytes(ring.image, ring.index[i]), key, DupKey::kSize) == 0) return true;
  }
  return false;
}

void DupDatabase::SetSlot(Ring& ring, size_t slot, const uint8_t* key) {
  uint8_t* const bytes = SlotBytes(ring.image, slot);
  if (IsZeroKey(bytes)) {
    --ring.zero_slots;
  } else {
    IndexErase(ring.index, ring.image, slot, bytes);
  }
  std::memmove(bytes, key, DupKey::kSize);
  if (IsZeroKey(bytes)) {
    ++ring.zero_slots;
  } else {
    IndexInsert(ring.index, slot, bytes);
  }
}

void DupDatabase::LoadDupsForArea(int area, const AreaEntry& entry) {
  last_recorded_ = Recorded{};
  if (window_ == 0) return;
  if (area == loaded_area_ && loaded_ != nullptr) return;
  loaded_area_ = kNoArea;
  loaded_ = nullptr;
  if (entry.Flags & (kPassThru | kRouteThru | kBadMsgs)) return;
  Ring* ring = nullptr;
  const size_t at = area >= 0 ? static_cast<size_t>(area) : 0;
  if (area >= 0 && at < ring_of_area_.size()) ring = ring_of_area_[at];
  if (ring == nullptr) {
    ring = FindOrLoadRing(entry.Directory);
    if (area >= 0) {
      if (ring_of_area_.size() <= at) ring_of_area_.resize(at + 1, nullptr);
      ring_of_area_[at] = ring;
    }
  }
  ring->last_use = ++uses_;
  loaded_ = ring;
  loaded_area_ = area;
}

DupDatabase::Ring* DupDatabase::FindOrLoadRing(std::string_view directory) {
  std::string file_key = RingKeyOf(directory);
  for (const auto& held : rings_) {
    if (held->file_key == file_key) return held.get();
  }
  if (rings_.size() >= MaxRings()) EvictLeastRecentlyUsed();
  auto ring = std::make_unique<Ring>();
  ring->directory = std::string(directory);
  ring->file_key = std::move(file_key);
  ReadRing(*ring);
  rings_.push_back(std::move(ring));
  return rings_.back().get();
}

void DupDatabase::EvictLeastRecentlyUsed() {
  if (rings_.empty()) return;
  auto oldest = std::min_element(rings_.begin(), rings_.end(), [](const auto& a, const auto& b) {
    return a->last_use < b->last_use;
  });
  Ring* ring = oldest->get();
  SaveRing(*ring);
  for (Ring*& cached : ring_of_area_) {
    if (cached == ring) cached = nullptr;
  }
  if (loaded_ == ring) {
    loaded_ = nullptr;
    loaded_area_ = kNoArea;
  }
  if (last_recorded_.ring == ring) last_recorded_ = Recorded{};
  rings_.erase(oldest);
}

void DupDatabase::ReadRing(Ring& ring) {
  ring.image.assign(kTableAt + static_cast<size_t>(window_) * DupKey::kSize, 0);
  ring.next_slot = 0;
  ring.write_whole = true;
  ring.first_changed = ring.end_changed = 0;
  const int handle = io_.files().Open(DupFilePath(ring.directory), platform::OpenMode::kRead);
  if (handle >= 0) {
    // Index, magic and table in one read; a shorter file leaves the rest of the table zero.
    const long wanted = static_cast<long>(ring.image.size());
    const long got = io_.fast_read(handle, ring.image.data(), wanted);
    (void)io_.fast_close(handle);
    const uint16_t slot = got >= 2 ? GetLe16(&ring.image[kSlotAt]) : 0;
    if (got >= static_cast<long>(kTableAt) && GetLe16(&ring.image[kMagicAt]) == kMagic) {
      // An index from a file written with a larger window, or a damaged one, starts the
      // ring over rather than pointing outside the table.
      ring.next_slot = slot < window_ ? slot : 0;
      // Only a whole table behind a usable index is what a save would write again.
      ring.write_whole = got != wanted || slot >= window_;
    } else {
      std::fill(ring.image.begin(), ring.image.end(), 0);
    }
  }
  PutLe16(&ring.image[kSlotAt], ring.next_slot);
  PutLe16(&ring.image[kMagicAt], kMagic);
  IndexRing(ring);
}

void DupDatabase::SaveRing(Ring& ring) {
  PutLe16(&ring.image[kSlotAt], ring.next_slot);
  if (!ring.write_whole) {
    if (ring.first_changed == ring.end_changed) return;  // the file holds the ring
    if (WriteChangedSlots(ring)) return;
    ring.write_whole = true;  // the file may hold part of it: it is written whole
  }
  if (WriteWholeRing(ring)) ring.write_whole = false;
}

bool DupDatabase::WriteWholeRing(Ring& ring) {
  const int handle =
      io_.files().Open(DupFilePath(ring.directory), platform::OpenMode::kCreateKeep);
  if (handle < 0) return false;
  const long wanted = static_cast<long>(ring.image.size());
  const bool written = io_.fast_write(handle, ring.image.data(), wanted) == wanted;
  const bool closed = io_.fast_close(handle) == 0;
  if (!written || !closed) return false;
  ring.first_changed = ring.end_changed = 0;
  return true;
}

// The index and the changed slots, in place: the same bytes as a whole write, since the file
// holds everything else already.
bool DupDatabase::WriteChangedSlots(Ring& ring) {
  const int handle = io_.files().Open(DupFilePath(ring.directory), platform::OpenMode::kReadWrite);
  if (handle < 0) return false;
  const size_t from = kTableAt + ring.first_changed * DupKey::kSize;
  const size_t to = kTableAt + ring.end_changed * DupKey::kSize;
  bool written;
  if (ring.first_changed == 0) {
    const long wanted = static_cast<long>(to);
    written = io_.fast_write(handle, ring.image.data(), wanted) == wanted;
  } else {
    const long wanted = static_cast<long>(to - from);
    written = io_.fast_write(handle, ring.image.data(), 2) == 2 &&
              io_.fast_seek(handle, static_cast<long>(from), platform::kSeekSet) ==
                  static_cast<long>(from) &&
              io_.fast_write(handle, ring.image.data() + from, wanted) == wanted;
  }
  const bool closed = io_.fast_close(handle) == 0;
  if (!written || !closed) return false;
  ring.first_changed = ring.end_changed = 0;
  return true;
}

void DupDatabase::ForgetLastKey() {
  Ring* ring = last_recorded_.ring;
  if (ring == nullptr) return;
  // The slot gets its old bytes back; it may stay in the changed range, which then writes
  // what the file holds already.
  SetSlot(*ring, last_recorded_.slot, last_recorded_.previous.data());
  ring->next_slot = static_cast<uint16_t>(last_recorded_.slot);
  last_recorded_ = Recorded{};
}

void DupDatabase::SaveChangedRings() {
  for (const auto& ring : rings_) SaveRing(*ring);
}

void DupDatabase::SaveAndUnload() {
  SaveChangedRings();
  rings_.clear();
  ring_of_area_.clear();
  last_recorded_ = Recorded{};
  loaded_ = nullptr;
  loaded_area_ = kNoArea;
}

bool DupDatabase::CheckAndRecordDup(const DupKey& key) {
  last_recorded_ = Recorded{};
  if (loaded_ == nullptr || key.DateKey() == kNoDateKey) return false;
  return CheckAndRecordIn(*loaded_, key);
}

void DupDatabase::RestoreKey(std::string_view directory, const DupKey& key) {
  last_recorded_ = Recorded{};
  if (window_ == 0 || key.DateKey() == kNoDateKey) return;
  Ring* ring = FindOrLoadRing(directory);
  ring->last_use = ++uses_;
  (void)CheckAndRecordIn(*ring, key);
  last_recorded_ = Recorded{};
}

bool DupDatabase::CheckAndRecordIn(Ring& ring, const DupKey& key) {
  // Every slot counts, empty ones too: an all-zero key matches a zero slot.
  if (RingHolds(ring, key.Bytes.data())) return true;
  const size_t at = ring.next_slot;
  last_recorded_.ring = &ring;
  last_recorded_.slot = at;
  std::copy_n(SlotBytes(ring.image, at), DupKey::kSize, last_recorded_.previous.begin());
  SetSlot(ring, at, key.Bytes.data());
  if (ring.first_changed == ring.end_changed) {
    ring.first_changed = at;
    ring.end_changed = at + 1;
  } else {
    ring.first_changed = std::min(ring.first_changed, at);
    ring.end_changed = std::max(ring.end_changed, at + 1);
  }
  if (++ring.next_slot >= window_) ring.next_slot = 0;
  return false;
}

}  // namespace tarkel

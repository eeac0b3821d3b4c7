// The duplicate keys of messages and the per-area ring of recent keys.
#include "import/dup_database.h"

#include <algorithm>
#include <cstring>

#include "import/message_date.h"
#include "msgbase/byte_order.h"
#include "msgbase/text.h"

namespace tarkel {
namespace {

constexpr size_t kDateKeyAt = 0, kFromHashAt = 4, kToHashAt = 6, kSubjectHashAt = 8;
constexpr size_t kSlotAt = 0, kMagicAt = 2, kTableAt = 4;  // TARKDUPS.DAT
constexpr size_t kHashedCharacters = 41;
constexpr int32_t kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

std::string DupFilePath(std::string_view directory) {
  std::string path(directory);
  path += "/TARKDUPS.DAT";
  return path;
}

// ((Y - 80) * 365 + D + days before M) * 86400 + minute * 60 + hour * 3600, in 32-bit
// arithmetic that wraps as the key always has.
int32_t DateKeyOf(int64_t year, int64_t day, int month, int64_t hour, int64_t minute) {
  const uint32_t days = static_cast<uint32_t>(year - 80) * 365u + static_cast<uint32_t>(day) +
                        static_cast<uint32_t>(kDaysBeforeMonth[month]);
  return static_cast<int32_t>(days * 86400u + static_cast<uint32_t>(minute) * 60u +
                              static_cast<uint32_t>(hour) * 3600u);
}

}  // namespace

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
    crc ^= static_cast<uint16_t>(static_cast<uint8_t>(UpperAscii(text[i])) << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>(crc << 1 ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

DupKey MakeDupKey(const StoredMessageHeader& header) {
  std::string subject = FieldText(header.Subject);
  if (subject.size() >= 4 && (subject[0] == 'R' || subject[0] == 'r') &&
      (subject[1] == 'E' || subject[1] == 'e') && subject[2] == ':' && subject[3] == ' ') {
    subject.erase(0, 4);
  }
  DupKey key;
  PutLe32(&key.Bytes[kDateKeyAt], static_cast<uint32_t>(DupDateKey(header)));
  PutLe16(&key.Bytes[kFromHashAt], DupTextHash(FieldText(header.FromUser)));
  PutLe16(&key.Bytes[kToHashAt], DupTextHash(FieldText(header.ToUser)));
  PutLe16(&key.Bytes[kSubjectHashAt], DupTextHash(subject));
  return key;
}

DupDatabase::DupDatabase(BufferedFiles& io, int window)
    : io_(io),
      window_(std::clamp(window, 0, kMaxWindow)),
      table_(static_cast<size_t>(window_) * DupKey::kSize, 0) {}

void DupDatabase::LoadDupsForArea(int area, const AreaEntry& entry) {
  if (window_ == 0 || area == loaded_area_) return;
  if (loaded_area_ != kNoArea) {
    SaveDupsOfLoadedArea();
    std::fill(table_.begin(), table_.end(), 0);
    next_slot_ = 0;
  }
  if (entry.Flags & (kPassThru | kRouteThru | kBadMsgs)) {
    loaded_area_ = kNoArea;
    loaded_directory_.clear();
    return;
  }
  loaded_area_ = area;
  loaded_directory_ = entry.Directory;
  ReadRing(DupFilePath(entry.Directory));
}

void DupDatabase::ReadRing(const std::string& path) {
  next_slot_ = 0;
  const int handle = io_.files().Open(path, platform::OpenMode::kRead);
  if (handle < 0) return;
  uint8_t word[2];
  if (io_.fast_read(handle, word, 2) == 2) {
    const uint16_t slot = GetLe16(word);
    if (io_.fast_read(handle, word, 2) == 2 && GetLe16(word) == kMagic) {
      // An index from a file written with a larger window, or a damaged one, starts the
      // ring over rather than pointing outside the table.
      next_slot_ = slot < window_ ? slot : 0;
      (void)io_.fast_read(handle, table_.data(), static_cast<long>(table_.size()));
    }
  }
  (void)io_.fast_close(handle);
}

void DupDatabase::SaveDupsOfLoadedArea() {
  if (loaded_area_ == kNoArea) return;
  const int handle =
      io_.files().Open(DupFilePath(loaded_directory_), platform::OpenMode::kCreateKeep);
  if (handle < 0) return;
  std::vector<uint8_t> bytes(kTableAt + table_.size());
  PutLe16(&bytes[kSlotAt], next_slot_);
  PutLe16(&bytes[kMagicAt], kMagic);
  std::copy(table_.begin(), table_.end(), bytes.begin() + kTableAt);
  (void)io_.fast_write(handle, bytes.data(), static_cast<long>(bytes.size()));
  (void)io_.fast_close(handle);
}

void DupDatabase::SaveAndUnload() {
  SaveDupsOfLoadedArea();
  loaded_area_ = kNoArea;
  loaded_directory_.clear();
}

bool DupDatabase::CheckAndRecordDup(const DupKey& key) {
  if (window_ == 0 || key.DateKey() == kNoDateKey) return false;
  for (size_t at = 0; at < table_.size(); at += DupKey::kSize) {
    if (std::memcmp(&table_[at], key.Bytes.data(), DupKey::kSize) == 0) return true;
  }
  std::copy(key.Bytes.begin(), key.Bytes.end(), table_.begin() + next_slot_ * DupKey::kSize);
  if (++next_slot_ >= window_) next_slot_ = 0;
  return false;
}

}  // namespace tarkel

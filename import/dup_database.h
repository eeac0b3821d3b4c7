// Duplicate detection: a 10-byte key per message (date, and hashes of the names and the
// subject), kept for the last N messages of an area in a ring that lives in the area's
// TARKDUPS.DAT. One area's ring is in memory at a time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/area_table.h"
#include "msgbase/buffered_file.h"
#include "msgbase/stored_message.h"

namespace tarkel {

// The date key of a message whose date cannot be read; never a duplicate, never recorded.
constexpr int32_t kNoDateKey = 1000000000;

// Date key (signed 32-bit), then the hashes of FromUser, ToUser and Subject, little-endian.
struct DupKey {
  static constexpr size_t kSize = 10;
  std::array<uint8_t, kSize> Bytes{};
  int32_t DateKey() const;
};

// Minutes since a base of the message's date, from DateWritten when the date marker is 0xFF,
// else from the DateTime text; kNoDateKey when there is no usable date.
int32_t DupDateKey(const StoredMessageHeader& header);
// CRC-16/XMODEM of the first 41 characters of `text` (up to a NUL), letters a-z taken as A-Z.
uint16_t DupTextHash(std::string_view text);
// The key of a message; a subject starting "Re: " (any case) is hashed from its fifth
// character on.
DupKey MakeDupKey(const StoredMessageHeader& header);

class DupDatabase {
 public:
  static constexpr uint16_t kMagic = 0xABCD;
  static constexpr int kNoArea = -1;
  // The next-slot index is a 16-bit word in TARKDUPS.DAT.
  static constexpr int kMaxWindow = 65535;

  // `window` keys per area (at most kMaxWindow). A window of 0 or less keeps no table:
  // nothing is a duplicate, and no TARKDUPS.DAT is read or written.
  DupDatabase(BufferedFiles& io, int window);

  int window() const { return window_; }
  int loaded_area() const { return loaded_area_; }
  uint16_t next_slot() const { return next_slot_; }
  const std::vector<uint8_t>& table() const { return table_; }

  // Makes `area` (its index in the area table) the loaded area: the ring of the area loaded
  // before is saved and cleared, and the ring of `entry` read from its TARKDUPS.DAT. Areas
  // flagged PASSTHRU, ROUTETHRU or BAD_MSGS leave no area loaded.
  void LoadDupsForArea(int area, const AreaEntry& entry);
  // Writes the loaded area's ring to its TARKDUPS.DAT; failures pass silently.
  void SaveDupsOfLoadedArea();
  // SaveDupsOfLoadedArea, then no area is loaded.
  void SaveAndUnload();
  // True for a duplicate; a new key is recorded in the slot at the next-slot index.
  bool CheckAndRecordDup(const DupKey& key);

 private:
  void ReadRing(const std::string& path);

  BufferedFiles& io_;
  int window_;
  std::vector<uint8_t> table_;  // window_ entries of DupKey::kSize bytes
  int loaded_area_ = kNoArea;
  std::string loaded_directory_;
  uint16_t next_slot_ = 0;
};

}  // namespace tarkel

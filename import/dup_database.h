// Duplicate detection: a 10-byte key per message (date, and hashes of the names and the
// subject), kept for the last N messages of an area in a ring that lives in the area's
// TARKDUPS.DAT. The rings of the areas that the packets of a run (or the netmail pass) touch
// stay in memory until they end, so interleaved areas cost one read and one write of each
// ring; the toss journal holds the new keys until then.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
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

// The file of the duplicate ring of the message directory `directory`.
std::string DupFilePath(std::string_view directory);

// Minutes since a base of the message's date, from DateWritten when the date marker is 0xFF,
// else from the DateTime text; kNoDateKey when there is no usable date.
int32_t DupDateKey(const StoredMessageHeader& header);
// CRC-16/XMODEM of the first 41 characters of `text` (up to a NUL), letters a-z taken as A-Z.
uint16_t DupTextHash(std::string_view text);
// The key of a message; a subject starting "Re: " (any case) is hashed from its fifth
// character on.
DupKey MakeDupKey(const StoredMessageHeader& header);

// The duplicate rings of the packets of a run, or of one netmail pass. Each ring is read from
// its file at the first use of its area and written back by SaveChangedRings; the files end
// up byte for byte as if each area's ring had been read before and written after every use.
// Area entries naming the same directory share one ring.
class DupDatabase {
 public:
  static constexpr uint16_t kMagic = 0xABCD;
  static constexpr int kNoArea = -1;
  // The next-slot index is a 16-bit word in TARKDUPS.DAT.
  static constexpr int kMaxWindow = 65535;
  // Rings held at once stay within this many bytes (at least one ring is held); the least
  // recently used one is written back and dropped to make room.
  static constexpr size_t kDefaultMemoryBudget = 4u << 20;

  // `window` keys per area (at most kMaxWindow). A window of 0 or less keeps no table:
  // nothing is a duplicate, and no TARKDUPS.DAT is read or written.
  DupDatabase(BufferedFiles& io, int window, size_t memory_budget = kDefaultMemoryBudget);

  // What one ring of `window` keys holds in memory: its table and the index of its keys.
  static size_t RingBytes(int window);

  int window() const { return window_; }
  // The area whose ring CheckAndRecordDup uses, or kNoArea.
  int loaded_area() const { return loaded_area_; }
  // The next-slot index and the table of the loaded area's ring (0 and empty without one).
  uint16_t next_slot() const;
  std::span<const uint8_t> table() const;
  // Rings held in memory.
  size_t held_rings() const;

  // Makes `area` (its index in the area table) the loaded area, reading its ring from its
  // TARKDUPS.DAT unless it is held already. Areas flagged PASSTHRU, ROUTETHRU or BAD_MSGS
  // leave no area loaded.
  void LoadDupsForArea(int area, const AreaEntry& entry);
  // Writes every held ring whose TARKDUPS.DAT does not hold it yet: whole when the file was
  // missing, short or damaged (or a write failed), else the index and the changed slots in
  // place. Failures pass silently. The rings stay held.
  void SaveChangedRings();
  // SaveChangedRings, then no ring is held and no area is loaded.
  void SaveAndUnload();
  // True for a duplicate; a new key is recorded in the loaded ring's slot at its next-slot
  // index.
  bool CheckAndRecordDup(const DupKey& key);
  // Takes back the key that the last CheckAndRecordDup recorded, for a message that could not
  // be stored after all: its next arrival must not count as a duplicate of itself. Does
  // nothing when that call recorded nothing.
  void ForgetLastKey();
  // True when the last CheckAndRecordDup recorded its key in a ring.
  bool LastCheckRecorded() const { return last_recorded_.ring != nullptr; }
  // Puts the key of a message that an earlier run stored into the ring of `directory`, as
  // CheckAndRecordDup would have, unless the ring holds it already. The loaded area stays.
  void RestoreKey(std::string_view directory, const DupKey& key);

 private:
  struct Ring {
    std::string directory;  // as the area names it
    std::string file_key;   // the directory's spelling folded; equal keys share the ring
    // The file as a save writes it: next-slot index, magic, then the table.
    std::vector<uint8_t> image;
    uint16_t next_slot = 0;
    // The file must be written whole: it was missing, short or damaged, or a write failed.
    bool write_whole = true;
    // Otherwise the file holds the image but for the index and the slots [first_changed,
    // end_changed), which a save writes in place.
    size_t first_changed = 0, end_changed = 0;
    uint64_t last_use = 0;
    // Where the keys stand, so that a check looks at a few slots rather than at all of them:
    // an open-addressed table (linear probing) of slot numbers, 0xFFFF where empty (a window
    // has at most 65535 slots, numbered from 0), holding every slot but those of ten zero
    // bytes, which are only counted.
    std::vector<uint16_t> index;
    size_t zero_slots = 0;
  };

  Ring* FindOrLoadRing(std::string_view directory);
  // True when `ring` holds `key`; otherwise records it at the ring's next slot.
  bool CheckAndRecordIn(Ring& ring, const DupKey& key);
  // The index of the keys: made from the whole table, looked up, and kept up to date by
  // SetSlot, through which every change of a slot goes.
  void IndexRing(Ring& ring) const;
  static bool RingHolds(const Ring& ring, const uint8_t* key);
  static void SetSlot(Ring& ring, size_t slot, const uint8_t* key);
  void ReadRing(Ring& ring);
  void SaveRing(Ring& ring);
  bool WriteWholeRing(Ring& ring);
  bool WriteChangedSlots(Ring& ring);
  void EvictLeastRecentlyUsed();
  size_t MaxRings() const;

  // What the last CheckAndRecordDup overwrote, for ForgetLastKey.
  struct Recorded {
    Ring* ring = nullptr;  // nullptr: nothing to take back
    size_t slot = 0;
    std::array<uint8_t, DupKey::kSize> previous{};
  };

  BufferedFiles& io_;
  int window_;
  size_t memory_budget_;
  std::vector<std::unique_ptr<Ring>> rings_;
  std::vector<Ring*> ring_of_area_;  // by area index; nullptr until used
  Ring* loaded_ = nullptr;
  int loaded_area_ = kNoArea;
  uint64_t uses_ = 0;
  Recorded last_recorded_;
};

}  // namespace tarkel

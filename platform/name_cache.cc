// Per-directory name tables for case-blind path resolution.
#include "platform/name_cache.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <utility>
#include <vector>

#include "platform/find_file.h"

namespace tarkel::platform {
namespace {

// FNV-1a over the lower-cased bytes, finished so that the low bits mix well too.
uint32_t CaseBlindHash(std::string_view name) {
  uint32_t h = 2166136261u;
  for (char c : name) {
    // Lower-casing first gives all spellings of a name one hash, so they share a probe path, which
    // Find relies on. The cast keeps bytes above 127 from being sign-extended into the upper bits.
    h ^= static_cast<unsigned char>(LowerAscii(c));
    h *= 16777619u;
  }
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

EntryKind KindOf(unsigned char type) {
  switch (type) {
    case DT_REG: return EntryKind::kFile;
    case DT_DIR: return EntryKind::kDirectory;
    default: return EntryKind::kUnknown;  // links, devices, or a file system that does not say
  }
}

}  // namespace

// `offset` is that of the kind byte; the name starts one further. `exact` means something only
// when the result is true. The stored NUL ends the comparison before it can run into the next
// entry.
bool NameSet::SameName(uint32_t offset, std::string_view name, bool& exact) const {
  const char* stored = text_.data() + offset + 1;
  exact = true;
  for (size_t i = 0; i < name.size(); ++i) {
    if (stored[i] == '\0') return false;
    if (stored[i] == name[i]) continue;
    if (LowerAscii(stored[i]) != LowerAscii(name[i])) return false;
    exact = false;
  }
  return stored[name.size()] == '\0';
}

std::string_view NameSet::NameAt(uint32_t offset) const {
  return std::string_view(text_.data() + offset + 1);
}

// Finding a spelling that differs in case does not end the search, since the exact one may lie
// further along the probe path. With "README" and "Readme" stored, "readme" goes past both and
// returns "README", the lower in byte order. The loop ends because Reserve and ReserveFor leave
// empty slots in the table.
NameSet::Match NameSet::Find(std::string_view name) const {
  Match best;
  if (slots_.empty()) return best;
  const size_t mask = slots_.size() - 1;
  for (size_t i = CaseBlindHash(name) & mask;; i = (i + 1) & mask) {
    const uint32_t slot = slots_[i];
    if (slot == 0) break;
    bool exact;
    if (slot == kErased || !SameName(slot - 1, name, exact)) continue;
    const std::string_view stored = NameAt(slot - 1);
    if (exact || best.name.empty() || stored < best.name) {
      best.name = stored;
      best.kind = static_cast<EntryKind>(text_[slot - 1]);
      if (exact) break;
    }
  }
  return best;
}

// An erased slot met on the way is only remembered, and the walk goes on to an empty one: the same
// spelling may stand behind it, and filling the slot early would store the name twice. A name
// already present keeps the kind it was first given.
void NameSet::Insert(std::string_view name, EntryKind kind) {
  Reserve();
  const size_t mask = slots_.size() - 1;
  size_t free_slot = slots_.size();
  size_t i = CaseBlindHash(name) & mask;
  for (;; i = (i + 1) & mask) {
    const uint32_t slot = slots_[i];
    if (slot == 0) break;
    if (slot == kErased) {
      if (free_slot == slots_.size()) free_slot = i;
      continue;
    }
    bool exact;
    if (SameName(slot - 1, name, exact) && exact) return;
  }
  if (free_slot == slots_.size()) {
    free_slot = i;
  } else {
    --erased_;
  }
  // Offsets are stored plus one, because the first name starts at offset 0 and 0 marks an empty
  // slot.
  slots_[free_slot] = static_cast<uint32_t>(text_.size()) + 1;
  text_ += static_cast<char>(kind);
  text_ += name;
  text_ += '\0';
  ++live_;
}

void NameSet::Erase(std::string_view name) {
  if (slots_.empty()) return;
  const size_t mask = slots_.size() - 1;
  for (size_t i = CaseBlindHash(name) & mask;; i = (i + 1) & mask) {
    const uint32_t slot = slots_[i];
    if (slot == 0) return;
    bool exact;
    if (slot == kErased || !SameName(slot - 1, name, exact) || !exact) continue;
    // Setting the slot to 0 instead would cut the probe path and hide names that were placed
    // beyond it.
    slots_[i] = kErased;
    --live_;
    ++erased_;
    // The two extra bytes are the kind and the NUL; they stay in text_ until a rebuild.
    dead_bytes_ += name.size() + 2;
    break;
  }
  // Names come and go by the thousand while messages are rewritten: keep the dead part small.
  if (dead_bytes_ > 4096 && dead_bytes_ > text_.size() / 2) Rebuild(slots_.size());
}

void NameSet::Reserve() {
  // At most 70% of the slots in use, erased ones counted (they lengthen every probe).
  if ((live_ + erased_ + 1) * 10 <= slots_.size() * 7) return;
  // With 16 slots, 11 can be in use; the next insert rebuilds. If all 11 are live, 12 * 3 exceeds
  // 32 and the table doubles to 32; if only 5 are, 6 * 3 does not, and the rebuild at 16 just
  // clears the erased slots. A set without a table also starts here, with 16.
  size_t size = 16;
  while ((live_ + 1) * 3 > size * 2) size *= 2;  // at most two thirds full after the rebuild
  Rebuild(size);
}

void NameSet::ReserveFor(size_t count, size_t text_bytes) {
  size_t size = 16;
  while ((count + 1) * 3 > size * 2) size *= 2;
  // The table never shrinks here. Two thirds full stays below the 70% at which Reserve rebuilds,
  // so filling an empty set with `count` names triggers no rebuild.
  if (size > slots_.size()) Rebuild(size);
  text_.reserve(text_.size() + text_bytes + 2 * count);
}

// `size` must be a power of two, for the mask, and larger than the number of live names, or the
// search for a free slot would not end. Names move to new offsets, so views returned by Find
// become invalid.
void NameSet::Rebuild(size_t size) {
  std::string text;
  text.reserve(text_.size() - dead_bytes_ + text_.size() / 8);
  std::vector<uint32_t> slots(size, 0);
  for (const uint32_t slot : slots_) {
    if (slot == 0 || slot == kErased) continue;
    const std::string_view name = NameAt(slot - 1);
    size_t i = CaseBlindHash(name) & (size - 1);
    while (slots[i] != 0) i = (i + 1) & (size - 1);
    // Taken before the append, when the new text's length is still the offset at which this entry
    // will start.
    slots[i] = static_cast<uint32_t>(text.size()) + 1;
    text.append(text_, slot - 1, name.size() + 2);
  }
  text_ = std::move(text);
  slots_ = std::move(slots);
  erased_ = 0;
  dead_bytes_ = 0;
}

DirectoryStamp DirectoryStamp::Of(const struct stat& st) {
  DirectoryStamp stamp;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.links = st.st_nlink;
  stamp.size = st.st_size;
  stamp.modified = st.st_mtim;
  return stamp;
}

bool DirectoryStamp::operator==(const DirectoryStamp& o) const {
  return device == o.device && inode == o.inode && links == o.links && size == o.size &&
         modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
}

// `on_disk` and `kind` are written only for kFound; on the other answers they keep what the caller
// had in them.
NameCache::Answer NameCache::Find(std::string_view dir, std::string_view name,
                                  std::string& on_disk, EntryKind* kind) const {
  const auto it = dirs_.find(dir);
  if (it == dirs_.end()) return Answer::kNotListed;
  const NameSet::Match match = it->second.names.Find(name);
  if (match.name.empty()) return Answer::kMissing;
  on_disk.assign(match.name);
  if (kind != nullptr) *kind = match.kind;
  return Answer::kFound;
}

bool NameCache::ListDirectory(const char* dir, DirectoryStamp& stamp,
                              const std::function<void(const char*, EntryKind)>& each) {
  DIR* d = opendir(dir);
  if (d == nullptr) return false;
  // The stamp comes first, so that a change made during the listing shows as a newer one.
  struct stat st;
  // Asks the open directory rather than the path, so stamp and entries belong to the same
  // directory even if the path is renamed meanwhile.
  if (fstat(dirfd(d), &st) != 0) {
    closedir(d);
    return false;
  }
  stamp = DirectoryStamp::Of(st);
  while (const struct dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // The name lives in readdir's buffer and may be overwritten by the next read, so `each` has to
    // copy what it keeps.
    each(e->d_name, KindOf(e->d_type));
  }
  closedir(d);
  return true;
}

bool NameCache::ListInto(const char* dir, DirectoryStamp& stamp, NameSet& names,
                         std::vector<std::pair<std::string, EntryKind>>* entries) {
  // Every entry first, so that the set is made the right size at once: packed into one text
  // (kind, name, NUL) when nobody wants them one by one, a tenth of the memory of a string
  // each, which in a folder of many thousand messages is felt.
  if (entries == nullptr) {
    std::string listed;
    size_t count = 0;
    if (!ListDirectory(dir, stamp, [&](const char* name, EntryKind kind) {
          listed += static_cast<char>(kind);
          listed += name;
          listed += '\0';
          ++count;
        })) {
      return false;
    }
    // Takes off each entry's kind byte and NUL: "1.MSG" and "RING" fill 7 + 6 = 13 bytes, of which
    // 9 are names.
    names.ReserveFor(count, listed.size() - 2 * count);
    for (size_t at = 0; at < listed.size();) {
      const std::string_view name(listed.data() + at + 1);
      names.Insert(name, static_cast<EntryKind>(listed[at]));
      at += name.size() + 2;
    }
    return true;
  }
  std::vector<std::pair<std::string, EntryKind>> listed;
  size_t text_bytes = 0;
  if (!ListDirectory(dir, stamp, [&](const char* name, EntryKind kind) {
        listed.emplace_back(name, kind);
        text_bytes += listed.back().first.size();
      })) {
    return false;
  }
  names.ReserveFor(listed.size(), text_bytes);
  for (const auto& [name, kind] : listed) names.Insert(name, kind);
  if (entries != nullptr) *entries = std::move(listed);
  return true;
}

bool NameCache::Load(const std::string& dir) {
  NameSet names;
  DirectoryStamp stamp;
  if (!ListInto(dir.c_str(), stamp, names)) {
    // A directory that can no longer be listed takes its cached subdirectories with it.
    ForgetTree(dir);
    return false;
  }
  Keep(dir, std::move(names), stamp);
  return true;
}

void NameCache::Keep(std::string_view dir, NameSet names, const DirectoryStamp& stamp) {
  auto it = dirs_.find(dir);
  if (it == dirs_.end()) it = dirs_.emplace(std::string(dir), Listing{}).first;
  it->second.names = std::move(names);
  it->second.stamp = stamp;
  // The new stamp already covers our earlier changes, so Refresh may compare stamps again.
  it->second.changed_by_us = false;
}

bool NameCache::Refresh(const std::string& dir, bool even_after_ours) {
  const auto it = dirs_.find(dir);
  if (it == dirs_.end() || (it->second.changed_by_us && !even_after_ours)) return false;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    ForgetTree(dir);
    return true;
  }
  if (DirectoryStamp::Of(st) == it->second.stamp) return false;
  Load(dir);
  return true;
}

size_t NameCache::CountOf(std::string_view dir) const {
  const auto it = dirs_.find(dir);
  return it == dirs_.end() ? 0 : it->second.names.size();
}

// A directory that is not cached is left so: entering this one name would make a partial listing
// look complete, and Find would answer kMissing for the rest.
void NameCache::Added(std::string_view dir, std::string_view name, EntryKind kind) {
  const auto it = dirs_.find(dir);
  if (it == dirs_.end()) return;
  it->second.names.Insert(name, kind);
  it->second.changed_by_us = true;
}

// Unlike Added, this leaves changed_by_us alone, so a later Refresh still compares stamps and can
// pick up other names made by the same outsider.
void NameCache::Noticed(std::string_view dir, std::string_view name, EntryKind kind) {
  const auto it = dirs_.find(dir);
  if (it != dirs_.end()) it->second.names.Insert(name, kind);
}

void NameCache::Removed(std::string_view dir, std::string_view name) {
  const auto it = dirs_.find(dir);
  if (it == dirs_.end()) return;
  it->second.names.Erase(name);
  it->second.changed_by_us = true;
}

void NameCache::ForgetTree(std::string_view dir) {
  if (const auto it = dirs_.find(dir); it != dirs_.end()) dirs_.erase(it);
  // Everything below `dir` sorts together, right after `dir` + "/".
  std::string below(dir);
  // The slash keeps "/msg" from taking "/msg2" along. The search starts from "/msg/" because
  // "/msg-old" sorts between "/msg" and it. For "/" no second slash is added, so every absolute
  // path matches.
  if (below.empty() || below.back() != '/') below += '/';
  auto it = dirs_.lower_bound(below);
  while (it != dirs_.end() && it->first.compare(0, below.size(), below) == 0) {
    it = dirs_.erase(it);
  }
}

size_t NameCache::BytesHeld() const {
  size_t bytes = 0;
  for (const auto& [dir, listing] : dirs_) {
    bytes += dir.capacity() + sizeof(listing) + listing.names.BytesHeld();
  }
  return bytes;
}

}  // namespace tarkel::platform

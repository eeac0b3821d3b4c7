// Per-directory name tables for case-blind path resolution.
#include "platform/name_cache.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "platform/find_file.h"

namespace tarkel::platform {
namespace {

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool ListDirectory(const std::string& dir, std::vector<std::string>& names) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  while (const struct dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  closedir(d);
  return true;
}

}  // namespace

bool NameCache::Find(const std::string& dir, std::string_view name, std::string& on_disk) {
  Directory* d = nullptr;
  if (auto it = dirs_.find(dir); it != dirs_.end()) {
    d = &it->second;
  } else {
    d = Load(dir);
    if (d == nullptr) return false;
  }
  if (Lookup(*d, name, on_disk)) return true;

  // Not known: another program may have made it since we listed the directory. The
  // directory's time tells; a name in the exact spelling is also tried by the operation itself.
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    dirs_.erase(dir);
    return false;
  }
  if (SameTime(st.st_mtim, d->changed)) return false;
  d = Load(dir);
  return d != nullptr && Lookup(*d, name, on_disk);
}

NameCache::Directory* NameCache::Load(const std::string& dir) {
  struct stat st;
  std::vector<std::string> names;
  // The time is taken before the listing, so a change made during it shows as a newer time.
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !ListDirectory(dir, names)) {
    dirs_.erase(dir);
    return nullptr;
  }
  Fill(dir, names, st.st_mtim);
  return &dirs_[dir];
}

void NameCache::Fill(const std::string& dir, const std::vector<std::string>& names,
                     const struct timespec& changed) {
  Directory& d = dirs_[dir];
  d.by_lower.clear();
  d.by_lower.reserve(names.size());
  for (const std::string& n : names) d.by_lower[LowerAscii(n)].push_back(n);
  for (auto& [lower, spellings] : d.by_lower) {
    if (spellings.size() > 1) std::sort(spellings.begin(), spellings.end());
  }
  d.changed = changed;
}

bool NameCache::Lookup(const Directory& d, std::string_view name, std::string& on_disk) {
  auto it = d.by_lower.find(LowerAscii(name));
  if (it == d.by_lower.end() || it->second.empty()) return false;
  for (const std::string& s : it->second) {
    if (s == name) {
      on_disk = s;
      return true;
    }
  }
  on_disk = it->second.front();
  return true;
}

void NameCache::Insert(Directory& d, std::string_view name) {
  std::vector<std::string>& spellings = d.by_lower[LowerAscii(name)];
  auto pos = std::lower_bound(spellings.begin(), spellings.end(), name);
  if (pos == spellings.end() || *pos != name) spellings.insert(pos, std::string(name));
}

void NameCache::NoteChange(const std::string& dir, Directory& d) {
  // Our own change moves the directory's time; remember the new one so that it is not
  // taken for a change by another program.
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    d.changed = st.st_mtim;
  } else {
    dirs_.erase(dir);
  }
}

void NameCache::Added(const std::string& dir, std::string_view name) {
  auto it = dirs_.find(dir);
  if (it == dirs_.end()) return;
  Insert(it->second, name);
  NoteChange(dir, it->second);
}

void NameCache::Removed(const std::string& dir, std::string_view name) {
  auto it = dirs_.find(dir);
  if (it == dirs_.end()) return;
  auto lower = it->second.by_lower.find(LowerAscii(name));
  if (lower != it->second.by_lower.end()) {
    std::vector<std::string>& spellings = lower->second;
    spellings.erase(std::remove(spellings.begin(), spellings.end(), name), spellings.end());
    if (spellings.empty()) it->second.by_lower.erase(lower);
  }
  NoteChange(dir, it->second);
}

void NameCache::ForgetTree(const std::string& dir) {
  const std::string below = dir == "/" ? dir : dir + "/";
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    if (it->first == dir || it->first.compare(0, below.size(), below) == 0) {
      it = dirs_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tarkel::platform

// A small tmpfs for the full-disk tests: mounted on a fresh directory for one test, filled with
// a filler file to leave a chosen number of pages free. Mounting needs root: tests skip
// elsewhere, except under CI, where they must run.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/e2e_support.h"

namespace tarkel::e2e {

inline constexpr long kPage = 4096;

// A tmpfs mounted on a fresh directory for one test, unmounted at its end.
class SmallDisk {
 public:
  explicit SmallDisk(const char* size) {
    if (::geteuid() != 0) {
      why_ = "mounting a tmpfs needs root";
      return;
    }
    std::string pattern = EnvOr("TMPDIR", "/tmp") + "/tarkel-disk-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      why_ = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    path_ = pattern;
    const std::string options = std::string("size=") + size + ",mode=0755";
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why_ = std::string("mount -t tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  std::string Join(std::string_view relative) const { return path_ + "/" + std::string(relative); }

  // Empties the disk.
  void Clear() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(path_, ec)) fs::remove_all(entry.path(), ec);
  }

  long FreeBytes() const {
    struct statvfs st;
    if (::statvfs(path_.c_str(), &st) != 0) return -1;
    return static_cast<long>(st.f_bavail * st.f_frsize);
  }

  // Takes all but `pages` free pages with a filler file.
  void FillLeaving(long pages) const {
    const long size = (FreeBytes() / kPage - pages) * kPage;
    const int fd = ::open(Join("FILLER").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    if (size > 0) {
      EXPECT_EQ(0, ::posix_fallocate(fd, 0, size));
    }
    ::close(fd);
    EXPECT_EQ(pages, FreeBytes() / kPage);
  }

  void Unfill() const { ::unlink(Join("FILLER").c_str()); }

 private:
  std::string path_;
  std::string why_;
  bool mounted_ = false;
};

#define TARKEL_REQUIRE_SMALL_DISK(disk)                  \
  do {                                                   \
    if (!(disk).mounted()) {                             \
      if (::tarkel::e2e::InCi() && ::geteuid() != 0) FAIL() << (disk).why(); \
      GTEST_SKIP() << (disk).why();                      \
    }                                                    \
  } while (0)

}  // namespace tarkel::e2e

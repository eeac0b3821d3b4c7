// The buffered file layer under all packet and message traffic: fast_read, fast_write,
// fast_seek and fast_close over file handles, with optional 8192-byte buffers that belong to
// the handle number and stay attached until they are detached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/platform.h"

namespace tarkel {

class BufferedFiles {
 public:
  static constexpr long kBufferSize = 8192;

  explicit BufferedFiles(platform::FileSystem& files) : files_(files) {}

  // Attaches an 8192-byte buffer to `handle` unless it already has one.
  void Attach(int handle);
  // Releases the buffer of `handle`; the handle works unbuffered from then on.
  void Detach(int handle);

  // n when all bytes were taken; -1 when writing a full buffer wrote short;
  // unbuffered: the system write's result.
  long fast_write(int handle, const void* data, long n);
  // Bytes delivered: n, or fewer at the end of the file or after a read error.
  long fast_read(int handle, void* buffer, long n);
  // Writes gathered bytes or drops read-ahead, then seeks. Returns the new position or -1.
  long fast_seek(int handle, long offset, int whence);
  // Writes gathered bytes and closes; 0, or -1 when the write or the close fails.
  int fast_close(int handle);

  platform::FileSystem& files() { return files_; }

 private:
  struct Entry {
    std::unique_ptr<uint8_t[]> Base;
    long Cursor = 0;    // offset into Base
    long Count = -1;    // held bytes; negative: unbuffered
    bool Writing = false;  // held bytes are gathered writes, not read-ahead
  };
  // The entry of a buffered handle, or nullptr when the handle works unbuffered.
  Entry* Find(int handle);
  int EmptyBuffer(int handle, Entry& e, long& dropped_out);

  platform::FileSystem& files_;
  std::vector<Entry> table_;  // indexed by handle number, grown as handles appear
};

}  // namespace tarkel

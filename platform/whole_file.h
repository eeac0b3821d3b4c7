// A file read or written whole through the FileSystem: the one loop that reads a file to its
// end, and the one open, write and close of a file's whole content.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace tarkel::platform {

enum class WholeFileRead {
  kRead,        // every byte, up to the end of the file
  kCannotOpen,  // nothing was read
  kReadFailed,  // a read failed on the way: `out` holds the bytes before it
};
// Puts the content of the file at `path` into `out` (whatever it held before is dropped).
WholeFileRead ReadWholeFile(FileSystem& files, std::string_view path, std::string& out);
WholeFileRead ReadWholeFile(FileSystem& files, std::string_view path, std::vector<uint8_t>& out);

enum class WholeFileWrite {
  kWritten,
  kCannotOpen,   // nothing was made or changed
  kWriteFailed,  // the write came out short or the close failed: the file is left as it got
};
// Opens `path` with `mode` (one of the modes that write), writes all of `bytes` and closes it.
WholeFileWrite WriteWholeFile(FileSystem& files, std::string_view path, OpenMode mode,
                              std::string_view bytes);

}  // namespace tarkel::platform

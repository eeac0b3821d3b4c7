// Reading and writing a file whole.
#include "platform/whole_file.h"

#include <cstddef>

namespace tarkel::platform {
namespace {

constexpr size_t kReadChunk = 65536;

// Reads the file at `path` to its end into `out`, a string or a byte vector.
template <typename Bytes>
WholeFileRead ReadInto(FileSystem& files, std::string_view path, Bytes& out) {
  out.clear();
  const int handle = files.Open(path, OpenMode::kRead);
  if (handle < 0) return WholeFileRead::kCannotOpen;
  typename Bytes::value_type chunk[kReadChunk];
  long got = 0;
  while ((got = files.Read(handle, chunk, sizeof chunk)) > 0) {
    out.insert(out.end(), chunk, chunk + got);
  }
  (void)files.Close(handle);  // nothing was written: a failed close loses nothing
  return got == 0 ? WholeFileRead::kRead : WholeFileRead::kReadFailed;
}

}  // namespace

WholeFileRead ReadWholeFile(FileSystem& files, std::string_view path, std::string& out) {
  return ReadInto(files, path, out);
}

WholeFileRead ReadWholeFile(FileSystem& files, std::string_view path, std::vector<uint8_t>& out) {
  return ReadInto(files, path, out);
}

WholeFileWrite WriteWholeFile(FileSystem& files, std::string_view path, OpenMode mode,
                              std::string_view bytes) {
  const int handle = files.Open(path, mode);
  if (handle < 0) return WholeFileWrite::kCannotOpen;
  const bool written =
      bytes.empty() || files.Write(handle, bytes.data(), bytes.size()) ==
                           static_cast<long>(bytes.size());
  const bool closed = files.Close(handle) == 0;
  return written && closed ? WholeFileWrite::kWritten : WholeFileWrite::kWriteFailed;
}

}  // namespace tarkel::platform

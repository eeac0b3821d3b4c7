// The buffered file layer: read-ahead and gathered writes in 8192-byte blocks for handles
// that have a buffer attached, plain system calls for all others.
#include "msgbase/buffered_file.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace tarkel {

BufferedFiles::Entry* BufferedFiles::Find(int handle) {
  if (handle < 0 || static_cast<size_t>(handle) >= table_.size()) return nullptr;
  Entry& e = table_[static_cast<size_t>(handle)];
  return e.Count < 0 ? nullptr : &e;
}

void BufferedFiles::Attach(int handle) {
  if (handle < 0) return;
  if (static_cast<size_t>(handle) >= table_.size()) table_.resize(static_cast<size_t>(handle) + 1);
  Entry& e = table_[static_cast<size_t>(handle)];
  if (e.Base) return;  // keeps its buffer as it is
  e.Base.reset(new (std::nothrow) uint8_t[kBufferSize]);
  if (!e.Base) return;  // the handle goes on unbuffered
  e.Cursor = 0;
  e.Count = 0;
  e.Writing = false;
}

void BufferedFiles::Detach(int handle) {
  if (handle < 0 || static_cast<size_t>(handle) >= table_.size()) return;
  Entry& e = table_[static_cast<size_t>(handle)];
  e.Base.reset();
  e.Cursor = 0;
  e.Count = -1;
  e.Writing = false;
}

// Empties the buffer: gathered writes go to the file, read-ahead is dropped. Returns 0, or -1
// when the gathered bytes were not all written. `dropped_out` is the number of read-ahead
// bytes dropped, by which the file position is ahead of the caller's position.
int BufferedFiles::EmptyBuffer(int handle, Entry& e, long& dropped_out) {
  int result = 0;
  dropped_out = 0;
  if (e.Count > 0) {
    if (e.Writing) {
      if (files_.Write(handle, e.Base.get(), static_cast<size_t>(e.Count)) != e.Count) result = -1;
    } else {
      dropped_out = e.Count;
    }
  }
  e.Count = 0;
  e.Cursor = 0;
  e.Writing = false;
  return result;
}

long BufferedFiles::fast_write(int handle, const void* data, long n) {
  Entry* e = Find(handle);
  if (!e) return n < 0 ? -1 : files_.Write(handle, data, static_cast<size_t>(n));
  if (n < 0) return -1;
  if (!e->Writing && e->Count > 0) {
    // Read-ahead held: step the file back to where the caller is before writing there.
    long dropped = 0;
    (void)EmptyBuffer(handle, *e, dropped);
    if (files_.Seek(handle, -dropped, platform::kSeekCur) < 0) return -1;
  }
  e->Writing = true;
  const uint8_t* from = static_cast<const uint8_t*>(data);
  long remaining = n;
  while (remaining > 0) {
    if (e->Count + remaining > kBufferSize) {
      const long part = kBufferSize - e->Count;
      std::memcpy(e->Base.get() + e->Cursor, from, static_cast<size_t>(part));
      from += part;
      remaining -= part;
      const long written = files_.Write(handle, e->Base.get(), static_cast<size_t>(kBufferSize));
      e->Count = 0;
      e->Cursor = 0;
      if (written != kBufferSize) return -1;  // the rest of this call is lost
    } else {
      std::memcpy(e->Base.get() + e->Cursor, from, static_cast<size_t>(remaining));
      e->Cursor += remaining;
      e->Count += remaining;
      remaining = 0;
    }
  }
  return n;
}

long BufferedFiles::fast_read(int handle, void* buffer, long n) {
  Entry* e = Find(handle);
  if (!e) return n < 0 ? -1 : files_.Read(handle, buffer, static_cast<size_t>(n));
  if (n < 0) return -1;
  if (e->Writing) {
    // Gathered writes go out first, so a read sees them and the position is right.
    long dropped = 0;
    if (EmptyBuffer(handle, *e, dropped) != 0) return -1;
  }
  uint8_t* to = static_cast<uint8_t*>(buffer);
  long delivered = 0;
  while (delivered < n) {
    if (e->Count == 0 && n - delivered >= kBufferSize) {
      // A read of a buffer's size or more goes straight into the caller's memory.
      const long got = files_.Read(handle, to + delivered, static_cast<size_t>(n - delivered));
      if (got <= 0) return delivered;
      delivered += got;
      continue;
    }
    if (e->Count == 0) {
      e->Cursor = 0;
      const long got = files_.Read(handle, e->Base.get(), static_cast<size_t>(kBufferSize));
      if (got <= 0) {
        e->Count = 0;
        return delivered;
      }
      e->Count = got;
    }
    const long take = std::min(e->Count, n - delivered);
    std::memcpy(to + delivered, e->Base.get() + e->Cursor, static_cast<size_t>(take));
    delivered += take;
    e->Cursor += take;
    e->Count -= take;
  }
  return delivered;
}

long BufferedFiles::fast_seek(int handle, long offset, int whence) {
  Entry* e = Find(handle);
  if (!e) return files_.Seek(handle, offset, whence);
  long dropped = 0;
  const int emptied = EmptyBuffer(handle, *e, dropped);
  // The file stands ahead of the caller by the dropped read-ahead; a relative seek counts
  // from where the caller is.
  if (whence == platform::kSeekCur) offset -= dropped;
  const long position = files_.Seek(handle, offset, whence);
  return emptied != 0 ? -1 : position;
}

int BufferedFiles::fast_close(int handle) {
  int result = 0;
  if (Entry* e = Find(handle)) {
    long dropped = 0;
    result = EmptyBuffer(handle, *e, dropped);
  }
  if (files_.Close(handle) != 0) result = -1;
  return result;
}

}  // namespace tarkel

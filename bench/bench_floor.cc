// The least file-system work a toss or a scan of the benchmark system can do, timed beside tarkel.
//
//   bench_floor import              in a system folder: toss INBOUND/*.PKT into the areas
//   bench_floor export OUTBOUND     in a system folder: scan every area into one packet per node
//   bench_floor import-flush, bench_floor export-flush OUTBOUND
//                                   the same with the flush points tarkel makes: one syncfs(2)
//                                   each (import: once the packets are tossed, before they are
//                                   removed, and once the rings are written; export: once the
//                                   packets are written, before the high-water marks)
//   bench_floor maint AREA KEEP     keep an area's newest KEEP messages and renumber them 2, 3, ...
//   bench_floor maint-checked AREA KEEP   the same with the checks and link words (RunMaint)
//
// Both read CONFIG.DOG and AREAS.BBS as the benchmark generator writes them (names already in the
// case that is on disk), touch every file that a real run must touch, as often as it must, and
// otherwise do as little as they can: plain POSIX calls, whole-file reads, one write per stored
// message, large write buffers for packets. What they skip is everything that is not file work
// (checks, date parsing, SEEN-BY merging) and every file operation that a smarter program could
// avoid. They are not a second implementation: only the benchmark's inputs are understood.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tarkel::bench {
namespace {

// Whether the flushing floor runs (import-flush, export-flush).
bool g_flushing = false;

// A flush point: everything written on the file system of the current directory reaches the disk.
void FlushPoint() {
  if (!g_flushing) return;
  const int fd = open(".", O_RDONLY | O_DIRECTORY);
  if (fd < 0 || syncfs(fd) != 0) std::fprintf(stderr, "bench_floor: cannot flush\n");
  if (fd >= 0) close(fd);
}

constexpr size_t kStoredHeaderSize = 190;
constexpr size_t kPacketHeaderSize = 58;
constexpr size_t kPackedHeaderSize = 14;
constexpr size_t kMessageBufferSize = 14526;
constexpr size_t kDupWindow = 1000;   // keys per area kept in TARKDUPS.DAT
constexpr size_t kDupKeySize = 10;
constexpr size_t kPacketBufferSize = 64 * 1024;

struct Node {
  int net = 0;
  int node = 0;
  bool operator<(const Node& o) const { return net != o.net ? net < o.net : node < o.node; }
  bool operator==(const Node& o) const { return net == o.net && node == o.node; }
};

struct Area {
  std::string dir;
  std::string tag;
  std::vector<Node> links;
  int last_number = -1;        // -1: directory not listed yet
  bool dups_loaded = false;
};

struct System {
  Node own;
  std::string netmail_dir;
  std::string inbound_dir;
  std::vector<Area> areas;
  std::unordered_map<std::string, int> area_by_tag;  // upper-case tag -> index
};

void PutLe16(uint8_t* p, int v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

int GetLe16(const uint8_t* p) { return int16_t(uint16_t(p[0] | p[1] << 8)); }

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return s;
}

std::string SlashPath(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::strchr(" \t\r\n", line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !std::strchr(" \t\r\n", line[j])) ++j;
    if (j > i) out.emplace_back(line, i, j - i);
    i = j;
  }
  return out;
}

int ReadWholeFile(const std::string& path, std::vector<uint8_t>& out) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return -1;
  }
  out.resize(size_t(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  out.resize(got);
  close(fd);
  return 0;
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<uint8_t> data;
  std::vector<std::string> out;
  if (ReadWholeFile(path, data) != 0) return out;
  std::string cur;
  for (uint8_t c : data) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else if (c != '\r') {
      cur.push_back(char(c));
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// "250/1 30 251/5": a bare number is a node of the net written last (of our own net at first).
std::vector<Node> ParseNodes(const std::vector<std::string>& words, size_t from, int default_net) {
  std::vector<Node> out;
  int net = default_net;
  for (size_t i = from; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.empty() || w[0] == '-' || w[0] == ';') break;
    size_t slash = w.find('/');
    if (slash == std::string::npos) {
      out.push_back({net, std::atoi(w.c_str())});
    } else {
      size_t colon = w.find(':');
      size_t net_at = colon == std::string::npos ? 0 : colon + 1;
      net = std::atoi(w.c_str() + net_at);
      out.push_back({net, std::atoi(w.c_str() + slash + 1)});
    }
  }
  return out;
}

int LoadSystem(System& sys) {
  std::vector<std::string> cfg = Lines("CONFIG.DOG");
  if (cfg.empty()) {
    std::fprintf(stderr, "bench_floor: no CONFIG.DOG here\n");
    return -1;
  }
  for (const std::string& line : cfg) {
    std::vector<std::string> w = Words(line);
    if (w.size() < 2) continue;
    std::string key = Upper(w[0]);
    if (key == "NODE") {
      std::vector<Node> n = ParseNodes(w, 1, 0);
      if (!n.empty()) sys.own = n[0];
    } else if (key == "MAIL") {
      sys.netmail_dir = SlashPath(w[1]);
    } else if (key == "FILES") {
      sys.inbound_dir = SlashPath(w[1]);
    }
  }
  std::vector<std::string> areas = Lines("AREAS.BBS");
  if (areas.empty()) {
    std::fprintf(stderr, "bench_floor: no AREAS.BBS here\n");
    return -1;
  }
  for (size_t i = 1; i < areas.size(); ++i) {  // line 0: origin text and sysop
    std::vector<std::string> w = Words(areas[i]);
    if (w.size() < 2 || w[0][0] == '-' || w[0][0] == ';') continue;
    Area a;
    a.dir = SlashPath(w[0]);
    a.tag = w[1];
    a.links = ParseNodes(w, 2, sys.own.net);
    sys.area_by_tag.emplace(Upper(a.tag), int(sys.areas.size()));
    sys.areas.push_back(std::move(a));
  }
  return 0;
}

bool EndsWithNoCase(std::string_view name, std::string_view ext) {
  if (name.size() < ext.size()) return false;
  for (size_t i = 0; i < ext.size(); ++i) {
    char c = name[name.size() - ext.size() + i];
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c != ext[i]) return false;
  }
  return true;
}

// One directory listing: the names ending in `ext` (any case).
std::vector<std::string> ListNames(const std::string& dir, std::string_view ext) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = readdir(d)) {
    if (e->d_type == DT_DIR) continue;
    if (EndsWithNoCase(e->d_name, ext)) out.emplace_back(e->d_name);
  }
  closedir(d);
  return out;
}

std::vector<int> MessageNumbers(const std::string& dir) {
  std::vector<int> out;
  for (const std::string& name : ListNames(dir, ".MSG")) {
    int n = std::atoi(name.c_str());
    if (n > 0) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

int HighestNumber(const std::string& dir) {
  std::vector<int> n = MessageNumbers(dir);
  return n.empty() ? 0 : n.back();
}

// ---------------------------------------------------------------------------------------------
// import

struct PackedMessage {
  const uint8_t* fixed = nullptr;     // the 14-byte packed header
  std::string_view date, to, from, subject;
  const uint8_t* text = nullptr;
  size_t text_len = 0;
};

// Splits off the next packed message at `pos`; false at the end marker or a cut-off message.
bool NextPackedMessage(const std::vector<uint8_t>& pkt, size_t& pos, PackedMessage& m) {
  if (pos + kPackedHeaderSize > pkt.size() || GetLe16(&pkt[pos]) != 2) return false;
  m.fixed = &pkt[pos];
  size_t at = pos + kPackedHeaderSize;
  std::string_view* fields[] = {&m.date, &m.to, &m.from, &m.subject};
  for (std::string_view* f : fields) {
    const void* nul = std::memchr(&pkt[at], 0, pkt.size() - at);
    if (!nul) return false;
    size_t len = size_t(static_cast<const uint8_t*>(nul) - &pkt[at]);
    *f = std::string_view(reinterpret_cast<const char*>(&pkt[at]), len);
    at += len + 1;
    if (at >= pkt.size()) return false;
  }
  const void* nul = std::memchr(&pkt[at], 0, pkt.size() - at);
  if (!nul) return false;
  m.text = &pkt[at];
  m.text_len = size_t(static_cast<const uint8_t*>(nul) - &pkt[at]);
  pos = at + m.text_len + 1;
  return true;
}

void CopyField(uint8_t* dst, size_t size, std::string_view s) {
  size_t n = std::min(s.size(), size - 1);
  std::memcpy(dst, s.data(), n);
}

void BuildStoredHeader(const PackedMessage& m, uint8_t* h) {
  std::memset(h, 0, kStoredHeaderSize);
  CopyField(h + 0, 36, m.from);
  CopyField(h + 36, 36, m.to);
  CopyField(h + 72, 72, m.subject);
  CopyField(h + 144, 20, m.date);
  PutLe16(h + 166, GetLe16(m.fixed + 4));   // destination node
  PutLe16(h + 168, GetLe16(m.fixed + 2));   // origin node
  PutLe16(h + 172, GetLe16(m.fixed + 6));   // origin net
  PutLe16(h + 174, GetLe16(m.fixed + 8));   // destination net
  PutLe16(h + 186, GetLe16(m.fixed + 10) & 0x0005);
}

// Creates dir/number.MSG holding the header and the body, in one write.
int StoreMessage(const std::string& dir, int number, const uint8_t* header, const uint8_t* body,
                 size_t body_len) {
  char path[512];
  std::snprintf(path, sizeof path, "%s/%d.MSG", dir.c_str(), number);
  int fd = open(path, O_WRONLY | O_CREAT, 0666);
  if (fd < 0) {
    std::fprintf(stderr, "bench_floor: cannot create %s\n", path);
    return -1;
  }
  struct iovec iov[2] = {{const_cast<uint8_t*>(header), kStoredHeaderSize},
                         {const_cast<uint8_t*>(body), body_len}};
  ssize_t want = ssize_t(kStoredHeaderSize + body_len);
  ssize_t wrote = writev(fd, iov, 2);
  close(fd);
  return wrote == want ? 0 : -1;
}

uint64_t Fnv(uint64_t h, std::string_view s) {
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return (h ^ 0xff) * 1099511628211ull;  // field separator
}

// The duplicate ring of an area is read once and written back once per run.
void LoadDups(const Area& a) {
  std::vector<uint8_t> ring;
  ReadWholeFile(a.dir + "/TARKDUPS.DAT", ring);
}

void SaveDups(const Area& a, const std::vector<uint64_t>& keys) {
  std::vector<uint8_t> ring(4 + kDupWindow * kDupKeySize, 0);
  PutLe16(&ring[0], int(keys.size() % kDupWindow));
  PutLe16(&ring[2], 0xABCD);
  size_t first = keys.size() > kDupWindow ? keys.size() - kDupWindow : 0;
  for (size_t i = first; i < keys.size(); ++i) {
    std::memcpy(&ring[4 + (i % kDupWindow) * kDupKeySize], &keys[i], sizeof(uint64_t));
  }
  int fd = open((a.dir + "/TARKDUPS.DAT").c_str(), O_WRONLY | O_CREAT, 0666);
  if (fd < 0) return;
  if (write(fd, ring.data(), ring.size()) != ssize_t(ring.size())) {
    std::fprintf(stderr, "bench_floor: short write of %s/TARKDUPS.DAT\n", a.dir.c_str());
  }
  close(fd);
}

int RunImport() {
  System sys;
  if (LoadSystem(sys) != 0) return 2;
  std::printf("Importing Messages to Tarkel System:\n\n");
  int netmail_last = HighestNumber(sys.netmail_dir);
  (void)ListNames(".", ".PKT");  // loose packets in the current directory (none in the benchmark)

  std::vector<std::string> packets = ListNames(sys.inbound_dir, ".PKT");
  std::sort(packets.begin(), packets.end(), [](const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  });
  std::unordered_set<uint64_t> seen;
  std::vector<std::vector<uint64_t>> area_keys(sys.areas.size());
  std::vector<uint8_t> pkt;
  uint8_t header[kStoredHeaderSize];
  int stored = 0, dups = 0;
  for (const std::string& name : packets) {
    std::string path = sys.inbound_dir + "/" + name;
    std::printf("Tossing packet '%s'\n", path.c_str());
    if (ReadWholeFile(path, pkt) != 0 || pkt.size() < kPacketHeaderSize) continue;
    size_t pos = kPacketHeaderSize;
    PackedMessage m;
    for (int msg_no = 1; NextPackedMessage(pkt, pos, m); ++msg_no) {
      BuildStoredHeader(m, header);
      const uint8_t* t = m.text;
      const uint8_t* end = m.text + m.text_len;
      while (t < end && (*t == 1 || std::strchr(" \t\r\n\v\f", *t & 0x7f))) ++t;
      int area_index = -1;
      const uint8_t* body = m.text;
      if (end - t >= 5 && std::memcmp(t, "AREA:", 5) == 0) {
        const uint8_t* tag = t + 5;
        while (tag < end && (*tag == 1 || *tag == ' ')) ++tag;
        const uint8_t* tag_end = tag;
        while (tag_end < end && !std::strchr(" \t\r\n\v\f", *tag_end & 0x7f)) ++tag_end;
        auto it = sys.area_by_tag.find(Upper(std::string(tag, tag_end)));
        if (it != sys.area_by_tag.end()) area_index = it->second;
        body = tag_end < end ? tag_end + 1 : end;
        if (body < end && *body == '\n') ++body;
      }
      if (area_index < 0) {  // netmail, stored whole
        ++netmail_last;
        std::printf("MAIL PKT %s:MSG %d -=> MAIL:%d.MSG from %d/%d\n", path.c_str(), msg_no,
                    netmail_last, GetLe16(m.fixed + 6), GetLe16(m.fixed + 2));
        if (StoreMessage(sys.netmail_dir, netmail_last, header, m.text, m.text_len) != 0) return 2;
        ++stored;
        continue;
      }
      Area& a = sys.areas[size_t(area_index)];
      if (!a.dups_loaded) {
        LoadDups(a);
        a.dups_loaded = true;
      }
      uint64_t key = Fnv(Fnv(Fnv(Fnv(1469598103934665603ull + uint64_t(area_index), m.date), m.from),
                             m.to), m.subject);
      if (!seen.insert(key).second) {
        std::printf("MAIL PKT %s:MSG %d -=> DUPLICATE MESSAGE\n", path.c_str(), msg_no);
        ++dups;
        continue;
      }
      area_keys[size_t(area_index)].push_back(key);
      if (a.last_number < 0) {
        a.last_number = std::max(HighestNumber(a.dir), 1);  // 1.MSG is the high-water mark
      }
      int number = ++a.last_number;
      std::printf("MAIL PKT %s:MSG %d -=> %s:%d.MSG\n", path.c_str(), msg_no, a.tag.c_str(), number);
      if (StoreMessage(a.dir, number, header, body, size_t(end - body)) != 0) return 2;
      ++stored;
    }
    if (!g_flushing && unlink(path.c_str()) != 0) {
      std::fprintf(stderr, "bench_floor: cannot delete %s\n", path.c_str());
    }
  }
  if (g_flushing) {  // the packets go once their mail is on the disk
    FlushPoint();
    for (const std::string& name : packets) {
      const std::string path = sys.inbound_dir + "/" + name;
      if (unlink(path.c_str()) != 0) std::fprintf(stderr, "bench_floor: cannot delete %s\n", path.c_str());
    }
  }
  for (size_t i = 0; i < sys.areas.size(); ++i) {
    if (sys.areas[i].dups_loaded) SaveDups(sys.areas[i], area_keys[i]);
  }
  FlushPoint();
  std::printf("\nImporting %d messages with %d dups\n", stored, dups);
  return stored > 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// export

class PacketFile {
 public:
  int Open(const std::string& path, const uint8_t* header) {
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd_ < 0) return -1;
    buf_.reset(new uint8_t[kPacketBufferSize]);
    Append(header, kPacketHeaderSize);
    return 0;
  }
  bool IsOpen() const { return fd_ >= 0; }
  void Append(const void* data, size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (used_ + len > kPacketBufferSize) {
      Flush();
      if (len >= kPacketBufferSize) {
        WriteAll(p, len);
        return;
      }
    }
    std::memcpy(buf_.get() + used_, p, len);
    used_ += len;
  }
  int Finish() {
    static const uint8_t kEndMarker[2] = {0, 0};
    Append(kEndMarker, 2);
    Flush();
    int rc = close(fd_) == 0 && !failed_ ? 0 : -1;
    fd_ = -1;
    return rc;
  }

 private:
  void Flush() {
    WriteAll(buf_.get(), used_);
    used_ = 0;
  }
  void WriteAll(const uint8_t* p, size_t len) {
    while (len > 0) {
      ssize_t n = write(fd_, p, len);
      if (n <= 0) {
        failed_ = true;
        return;
      }
      p += n;
      len -= size_t(n);
    }
  }
  int fd_ = -1;
  std::unique_ptr<uint8_t[]> buf_;
  size_t used_ = 0;
  bool failed_ = false;
};

// CR, the SEEN-BY lines of the area's nodes, and the PATH line of our own address.
std::string AreaSeenBy(const std::vector<Node>& nodes, Node own) {
  std::string out = "\r\nSEEN-BY: ";
  size_t line = 10;
  int last_net = -100;
  char item[32];
  for (const Node& n : nodes) {
    if (n.net == last_net) {
      std::snprintf(item, sizeof item, "%d ", n.node);
    } else {
      std::snprintf(item, sizeof item, "%d/%d ", n.net, n.node);
    }
    if (line + std::strlen(item) >= 70) {
      out += "\r\nSEEN-BY: ";
      line = 11;
      std::snprintf(item, sizeof item, "%d/%d ", n.net, n.node);
    }
    last_net = n.net;
    out += item;
    line += std::strlen(item);
  }
  char path[64];
  std::snprintf(path, sizeof path, "\r\n\001PATH: %d/%d\r\n\r\n", own.net, own.node);
  return out + path;
}

void StoreHighWaterMark(const std::string& dir, int mark) {
  std::string path = dir + "/1.MSG";
  uint8_t h[kStoredHeaderSize];
  int fd = open(path.c_str(), O_RDWR);
  if (fd >= 0) {
    if (read(fd, h, sizeof h) == ssize_t(sizeof h)) {
      PutLe16(h + 184, mark);
      if (pwrite(fd, h, sizeof h, 0) != ssize_t(sizeof h)) std::fprintf(stderr, "bench_floor: %s\n", path.c_str());
    }
    close(fd);
    return;
  }
  static const char kText[] =
      "NOECHO\r\n\r\nIgnore this message!\r\rIt is only used by the Tarkel System.\r\r";
  std::vector<uint8_t> file(kStoredHeaderSize + sizeof kText - 1, 0);
  CopyField(&file[0], 36, "--- Tarkel[OS/2] V4.00");
  CopyField(&file[36], 36, "--- Tarkel[OS/2] V4.00");
  CopyField(&file[72], 72, "Tarkel High Water Mark Stored Here");
  PutLe16(&file[184], mark);
  PutLe16(&file[186], 9);
  std::memcpy(&file[kStoredHeaderSize], kText, sizeof kText - 1);
  fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return;
  if (write(fd, file.data(), file.size()) != ssize_t(file.size())) {
    std::fprintf(stderr, "bench_floor: short write of %s\n", path.c_str());
  }
  close(fd);
}

int ReadHighWaterMark(const std::string& dir) {
  int fd = open((dir + "/1.MSG").c_str(), O_RDONLY);
  if (fd < 0) return 0;
  uint8_t h[kStoredHeaderSize];
  ssize_t n = read(fd, h, sizeof h);
  close(fd);
  return n >= 186 ? GetLe16(h + 184) : 1;
}

int RunExport(const std::string& outbound) {
  System sys;
  if (LoadSystem(sys) != 0) return 2;
  std::printf("Exporting Messages from Tarkel System:\n\n");
  int netmail_last = HighestNumber(sys.netmail_dir);
  std::printf("MAIL area '%s' has highest message %d\n", sys.netmail_dir.c_str(), netmail_last);
  std::vector<std::pair<std::string, int>> marks;  // written after the flush point

  uint8_t packet_header[kPacketHeaderSize] = {};
  PutLe16(packet_header + 0, sys.own.node);
  PutLe16(packet_header + 18, 2);
  PutLe16(packet_header + 20, sys.own.net);
  std::vector<std::pair<Node, PacketFile>> packets;  // one per destination, open for the whole run
  auto packet_for = [&](Node n) -> PacketFile* {
    for (auto& [node, file] : packets) {
      if (node == n) return &file;
    }
    char path[512];
    std::snprintf(path, sizeof path, "%s/%04x%04x.OUT", outbound.c_str(), unsigned(uint16_t(n.net)),
                  unsigned(uint16_t(n.node)));
    PutLe16(packet_header + 2, n.node);
    PutLe16(packet_header + 22, n.net);
    packets.emplace_back(n, PacketFile());
    if (packets.back().second.Open(path, packet_header) != 0) {
      std::fprintf(stderr, "bench_floor: cannot create %s\n", path);
      packets.pop_back();
      return nullptr;
    }
    return &packets.back().second;
  };

  std::vector<uint8_t> buf(kMessageBufferSize + 1);
  int examined = 0, copies = 0;
  for (const Area& a : sys.areas) {
    std::vector<Node> nodes = a.links;
    nodes.push_back(sys.own);
    std::stable_sort(nodes.begin(), nodes.end());
    std::string seen_by = AreaSeenBy(nodes, sys.own);
    std::string area_line = "AREA:" + a.tag + "\r";
    int origin_fd = open((a.dir + "/ORIGIN").c_str(), O_RDONLY);  // an area may have its own origin
    if (origin_fd >= 0) close(origin_fd);

    int mark = ReadHighWaterMark(a.dir);
    std::vector<int> numbers = MessageNumbers(a.dir);
    auto first = std::upper_bound(numbers.begin(), numbers.end(), mark);
    if (first == numbers.end()) {
      std::printf("No messages to process in message area '%s'\n", a.tag.c_str());
      if (numbers.empty() || numbers.back() != mark) StoreHighWaterMark(a.dir, numbers.empty() ? 1 : numbers.back());
      continue;
    }
    std::printf("Processing messages numbered %d-%d in message area '%s'\n", *first, numbers.back(),
                a.tag.c_str());
    for (auto it = first; it != numbers.end(); ++it) {
      char path[512];
      std::snprintf(path, sizeof path, "%s/%d.MSG", a.dir.c_str(), *it);
      int fd = open(path, O_RDWR);
      if (fd < 0) continue;
      size_t got = 0;
      while (got < kMessageBufferSize) {
        ssize_t n = read(fd, buf.data() + got, kMessageBufferSize - got);
        if (n <= 0) break;
        got += size_t(n);
      }
      if (got <= kStoredHeaderSize) {
        close(fd);
        continue;
      }
      ++examined;
      while (got > kStoredHeaderSize && (buf[got - 1] == 0 || (buf[got - 1] & 0x7f) == '\r' ||
                                         (buf[got - 1] & 0x7f) == '\n')) {
        --got;
      }
      // The origin line closes the text; the stored copy gets the control lines after it.
      std::string_view text(reinterpret_cast<const char*>(&buf[kStoredHeaderSize]), got - kStoredHeaderSize);
      size_t origin_at = text.find("\r * Origin:");
      size_t text_len = origin_at == std::string_view::npos ? text.size() : origin_at + 1;
      std::string tail(text.substr(text_len));
      tail += seen_by;
      if (pwrite(fd, tail.data(), tail.size(), off_t(kStoredHeaderSize + text_len)) != ssize_t(tail.size())) {
        std::fprintf(stderr, "bench_floor: cannot rewrite %s\n", path);
      }
      close(fd);

      uint8_t packed[kPackedHeaderSize] = {};
      PutLe16(packed + 0, 2);
      PutLe16(packed + 2, sys.own.node);
      PutLe16(packed + 6, sys.own.net);
      PutLe16(packed + 10, GetLe16(&buf[186]) & 0x0001);
      const uint8_t* h = buf.data();
      size_t date_len = strnlen(reinterpret_cast<const char*>(h + 144), 19);
      size_t to_len = strnlen(reinterpret_cast<const char*>(h + 36), 35);
      size_t from_len = strnlen(reinterpret_cast<const char*>(h + 0), 35);
      size_t subject_len = strnlen(reinterpret_cast<const char*>(h + 72), 71);
      static const uint8_t kNul = 0;
      for (const Node& n : a.links) {
        if (n == sys.own) continue;
        PacketFile* p = packet_for(n);
        if (!p) return 2;
        PutLe16(packed + 4, n.node);
        PutLe16(packed + 8, n.net);
        p->Append(packed, sizeof packed);
        p->Append(h + 144, date_len);
        p->Append(&kNul, 1);
        p->Append(h + 36, to_len);
        p->Append(&kNul, 1);
        p->Append(h + 0, from_len);
        p->Append(&kNul, 1);
        p->Append(h + 72, subject_len);
        p->Append(&kNul, 1);
        p->Append(area_line.data(), area_line.size());
        p->Append(text.data(), text_len);
        p->Append(tail.data(), tail.size());
        p->Append(&kNul, 1);
        ++copies;
      }
    }
    if (g_flushing) {
      marks.emplace_back(a.dir, numbers.back());
    } else {
      StoreHighWaterMark(a.dir, numbers.back());
    }
  }
  int rc = 0;
  for (auto& [node, file] : packets) {
    if (file.Finish() != 0) {
      std::fprintf(stderr, "bench_floor: write failed for the packet to %d/%d\n", node.net, node.node);
      rc = 2;
    }
  }
  // The marks reach the disk only after the packets that carry what they stand for.
  FlushPoint();
  for (const auto& [dir, mark] : marks) StoreHighWaterMark(dir, mark);
  std::printf("\nExporting %d messages created %d outbound messages\n", examined, copies);
  return rc;
}


// The upkeep's floor: in an area folder, the deletes and renames that keeping the newest `keep`
// messages and renumbering them 2, 3, ... needs (1.MSG stays as it is). With `checked`, also
// the least that a careful upkeep must look at and write besides: the size of each message it
// removes (one that is cut short must stay), the reply links of each kept one (read from its
// header) and, where a link changes, the two link words.
int RunMaint(const std::string& dir, int keep, bool checked) {
  std::vector<int> numbers;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    std::fprintf(stderr, "bench_floor: cannot list %s\n", dir.c_str());
    return 2;
  }
  while (const dirent* e = readdir(d)) {
    const int n = std::atoi(e->d_name);
    if (n > 1) numbers.push_back(n);
  }
  closedir(d);
  std::sort(numbers.begin(), numbers.end());
  const size_t first_kept = numbers.size() > static_cast<size_t>(keep) ? numbers.size() - keep : 0;
  auto path = [&](int n) { return dir + "/" + std::to_string(n) + ".MSG"; };
  for (size_t i = 0; i < first_kept; ++i) {
    struct stat st;
    if (checked && (stat(path(numbers[i]).c_str(), &st) != 0 || st.st_size < 190)) continue;
    if (unlink(path(numbers[i]).c_str()) != 0) return 2;
  }
  std::unordered_map<int, int> new_number;
  std::vector<std::pair<int, int>> links(numbers.size());  // reply-to, next-reply
  for (size_t i = first_kept; i < numbers.size(); ++i) {
    new_number[numbers[i]] = static_cast<int>(i - first_kept) + 2;
    if (!checked) continue;
    uint8_t header[kStoredHeaderSize];
    const int fd = open(path(numbers[i]).c_str(), O_RDONLY);
    if (fd < 0 || pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return 2;
    close(fd);
    links[i] = {GetLe16(header + 184), GetLe16(header + 188)};
  }
  auto relink = [&](int old) {
    const auto it = new_number.find(old);
    return it == new_number.end() ? 0 : it->second;
  };
  for (size_t i = first_kept; i < numbers.size(); ++i) {
    const int to = new_number[numbers[i]];
    const int reply_to = relink(links[i].first), next_reply = relink(links[i].second);
    if (checked && (reply_to != links[i].first || next_reply != links[i].second)) {
      uint8_t word[2];
      const int fd = open(path(numbers[i]).c_str(), O_RDWR);
      if (fd < 0) return 2;
      PutLe16(word, reply_to);
      if (pwrite(fd, word, 2, 184) != 2) return 2;
      PutLe16(word, next_reply);
      if (pwrite(fd, word, 2, 188) != 2) return 2;
      close(fd);
    }
    if (to != numbers[i] && rename(path(numbers[i]).c_str(), path(to).c_str()) != 0) return 2;
  }
  std::printf("kept %zu of %zu\n", numbers.size() - first_kept, numbers.size());
  return 0;
}

}  // namespace
}  // namespace tarkel::bench

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "import-flush") == 0 ||
                    std::strcmp(argv[1], "export-flush") == 0)) {
    tarkel::bench::g_flushing = true;
    argv[1][6] = '\0';  // "import" or "export"
  }
  if (argc == 2 && std::strcmp(argv[1], "import") == 0) return tarkel::bench::RunImport();
  if (argc == 3 && std::strcmp(argv[1], "export") == 0) {
    return tarkel::bench::RunExport(tarkel::bench::SlashPath(argv[2]));
  }
  if (argc == 4 && (std::strcmp(argv[1], "maint") == 0 || std::strcmp(argv[1], "maint-checked") == 0)) {
    return tarkel::bench::RunMaint(tarkel::bench::SlashPath(argv[2]), std::atoi(argv[3]),
                                   std::strcmp(argv[1], "maint-checked") == 0);
  }
  std::fprintf(stderr, "usage: bench_floor import[-flush] | bench_floor export[-flush] OUTBOUND"
                       "   (in a system folder)\n"
                       "       bench_floor maint|maint-checked AREA-FOLDER KEEP\n");
  return 2;
}

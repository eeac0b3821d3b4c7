// Loading the areas file into the AreaTable, line by line, and the node-list sort that the
// table's columns and the export's address lists share.
#include "config/areas_file.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config/config_text.h"
#include "config/line_reader.h"
#include "config/mailer_config.h"

namespace tarkel {
namespace {

constexpr size_t kOriginChars = 126;
constexpr size_t kPasswordChars = 8;
// Option values start after the tenth character of the line.
constexpr size_t kOptionValueAt = 10;
// The table's counts are 16-bit; nothing is added past this.
constexpr size_t kMaxCount = INT16_MAX;

// The next word of `line` from `pos`: none when the character at `pos` is a NUL, a carriage
// return or a Ctrl-Z, or when only blanks follow. Otherwise `pos` ends up after the word.
// A word is taken whole, however long.
bool NextWord(std::string_view line, size_t& pos, std::string& word) {
  if (pos >= line.size()) return false;
  char c = line[pos];
  if (c == '\0' || c == '\r' || c == '\x1a') return false;
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  if (pos >= line.size()) return false;
  size_t start = pos;
  while (pos < line.size() && !IsBlank(line[pos])) ++pos;
  word.assign(line.substr(start, pos - start));
  return true;
}

// The line starts with `keyword`, compared without regard to case.
bool StartsWithKeyword(std::string_view line, std::string_view keyword) {
  if (line.size() < keyword.size()) return false;
  return EqualsIgnoreCase(line.substr(0, keyword.size()), keyword);
}

std::string_view OptionValue(std::string_view line) {
  return line.substr(std::min(kOptionValueAt, line.size()));
}

int16_t PrimaryZone(const SystemConfig& config) {
  return config.Zones.empty() ? int16_t{0} : config.Zones[0];
}
int16_t PrimaryNet(const SystemConfig& config) {
  return config.Nets.empty() ? int16_t{0} : config.Nets[0];
}

// The distinct nodes of one area line, in the order written. A line is read whole, so it may
// list many thousands: whether a node is there already is one look-up.
struct LineNodes {
  std::vector<int16_t> zones, nets, nodes;
  std::unordered_set<uint64_t> taken;

  size_t size() const { return nets.size(); }
  // Appends the node unless the line gave it already; false when it had.
  bool Take(int16_t zone, int16_t net, int16_t node) {
    const uint64_t key = uint64_t{static_cast<uint16_t>(zone)} << 32 |
                         uint64_t{static_cast<uint16_t>(net)} << 16 | static_cast<uint16_t>(node);
    if (!taken.insert(key).second) return false;
    zones.push_back(zone);
    nets.push_back(net);
    nodes.push_back(node);
    return true;
  }
};

// Makes an entry's columns exactly NodeCount + `own` long; the spare places get zone, net
// and node 0, no packet and the entry's own tag.
void SizeColumns(AreaEntry& entry, size_t own) {
  size_t count = static_cast<size_t>(entry.NodeCount);
  for (auto* column : {&entry.Zones, &entry.Nets, &entry.Nodes}) {
    column->resize(count);
    column->resize(count + own, 0);
  }
  entry.PacketHandles.resize(count);
  entry.PacketHandles.resize(count + own, -1);
  entry.NodeTags.resize(count);
  entry.NodeTags.resize(count + own, entry.Tag);
}

// Appends `nodes` to an entry's node list, each with no packet and `tag`, up to the 16-bit
// count.
void AppendNodes(AreaEntry& entry, const LineNodes& nodes, const std::string& tag, size_t own) {
  SizeColumns(entry, 0);
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (static_cast<size_t>(entry.NodeCount) + own >= kMaxCount) break;
    entry.Zones.push_back(nodes.zones[i]);
    entry.Nets.push_back(nodes.nets[i]);
    entry.Nodes.push_back(nodes.nodes[i]);
    entry.PacketHandles.push_back(-1);
    entry.NodeTags.push_back(tag);
    ++entry.NodeCount;
  }
  SizeColumns(entry, own);
}

class AreasFileLoader {
 public:
  AreasFileLoader(const AreasFileInput& in, AreaTable& areas, KeptBetweenCommands& kept)
      : in_(in),
        areas_(areas),
        kept_(kept),
        own_(static_cast<size_t>(std::max<int16_t>(in.OwnSeenByCount, 0))) {}

  void HandleLine(std::string_view line);
  void Finish();

 private:
  void OptionLine(std::string_view line);
  void ZoneGateLine(std::string_view value);
  void PasswordLine(std::string_view value);
  void BossNodeLine(std::string_view value);
  void OriginLine(std::string_view line);
  void AreaLine(std::string_view line);
  bool AreaDirectory(std::string& word);
  LineNodes ReadNodes(std::string_view line, size_t pos);
  void AddZoneGate(int16_t net, int16_t node);

  const AreasFileInput& in_;
  AreaTable& areas_;
  KeptBetweenCommands& kept_;
  size_t own_;
  bool origin_seen_ = false;
};

void AreasFileLoader::HandleLine(std::string_view line) {
  if (!line.empty() && line[0] == ';') return;
  if (!line.empty() && line[0] == '-') {
    OptionLine(line);
    return;
  }
  size_t pos = 0;
  std::string word;
  if (!NextWord(line, pos, word)) return;
  if (!origin_seen_) {
    origin_seen_ = true;
    OriginLine(line);
    return;
  }
  AreaLine(line);
}

void AreasFileLoader::OptionLine(std::string_view line) {
  if (StartsWithKeyword(line, "-ZONEGATE=")) {
    ZoneGateLine(OptionValue(line));
  } else if (StartsWithKeyword(line, "-PASSWORD")) {
    PasswordLine(OptionValue(line));
  } else if (StartsWithKeyword(line, "-PICKUPDIR=")) {
    // The mailer's setting; nothing for us.
  } else if (StartsWithKeyword(line, "-POINTNET=")) {
    areas_.PointNet = ToInt16(ReadAtoi(OptionValue(line)));
  } else if (StartsWithKeyword(line, "-BOSSNODE=")) {
    BossNodeLine(OptionValue(line));
  }
}

void AreasFileLoader::AddZoneGate(int16_t net, int16_t node) {
  if (areas_.ZoneGateNets.size() >= kMaxCount) return;
  areas_.ZoneGateNets.push_back(net);
  areas_.ZoneGateNodes.push_back(node);
  areas_.ZoneGateCount = static_cast<int16_t>(areas_.ZoneGateNets.size());
}

// "net/node" sets the running net; a bare number is a node of the running net, which starts
// as the primary net.
void AreasFileLoader::ZoneGateLine(std::string_view value) {
  int16_t running_net = PrimaryNet(in_.config);
  size_t pos = 0;
  for (;;) {
    while (pos < value.size() && IsBlank(value[pos])) ++pos;
    if (pos >= value.size()) return;
    int16_t a = ToInt16(ReadAtoi(value, pos));
    if (pos < value.size() && value[pos] == '/') {
      ++pos;
      int16_t b = ToInt16(ReadAtoi(value, pos));
      running_net = a;
      AddZoneGate(a, b);
    } else {
      AddZoneGate(running_net, a);
    }
    while (pos < value.size() && !IsBlank(value[pos])) ++pos;
  }
}

// "[net/]node password": digits and blanks before the password are skipped, so a password
// never begins with a digit.
void AreasFileLoader::PasswordLine(std::string_view value) {
  size_t pos = 0;
  NodePassword password;
  int16_t a = ToInt16(ReadAtoi(value, pos));
  if (pos < value.size() && value[pos] == '/') {
    ++pos;
    password.Net = a;
    password.Node = ToInt16(ReadAtoi(value, pos));
  } else {
    password.Net = PrimaryNet(in_.config);
    password.Node = a;
  }
  while (pos < value.size() && (IsDigit(value[pos]) || IsBlank(value[pos]))) ++pos;
  size_t start = pos;
  while (pos < value.size() && !IsBlank(value[pos])) ++pos;
  password.Password.assign(value.substr(start, std::min(pos - start, kPasswordChars)));
  UpperCaseInPlace(password.Password);
  if (areas_.Passwords.size() >= kMaxCount) return;
  areas_.Passwords.push_back(std::move(password));
  areas_.PasswordCount = static_cast<int16_t>(areas_.Passwords.size());
}

// "net/node" makes this system a point of that node; a bare node is in the primary net.
void AreasFileLoader::BossNodeLine(std::string_view value) {
  int16_t a = ToInt16(ReadAtoi(value));
  size_t slash = value.find('/');
  if (slash != std::string_view::npos) {
    areas_.BossNet = a;
    areas_.BossNode = ToInt16(ReadAtoi(value.substr(slash + 1)));
  } else {
    areas_.BossNode = a;
    areas_.BossNet = PrimaryNet(in_.config);
  }
}

// "origin text ! sysop name": the text after the last "!" names the sysop.
void AreasFileLoader::OriginLine(std::string_view line) {
  std::string text(line);
  while (!text.empty() && IsBlank(text.back())) text.pop_back();
  size_t bang = text.rfind('!');
  if (bang != std::string::npos) {
    size_t name = bang + 1;
    while (name < text.size() && IsBlank(text[name])) ++name;
    kept_.SysopName = text.substr(name, kOriginChars);
    size_t cut = bang;
    while (cut > 0 && IsBlank(text[cut - 1])) --cut;
    text.resize(cut);
  }
  kept_.OriginText = text.substr(0, kOriginChars);
}

// The directory word: an existing directory, or a Fido area number whose directory the BBS
// files name. False (after the lookup's message) when it is neither.
bool AreasFileLoader::AreaDirectory(std::string& word) {
  RemoveTrailingSeparator(word);
  UpperCaseInPlace(word);
  if (IsDirectory(in_.files, word)) return true;
  return ResolveFidoArea(in_.files, in_.log, word, true) == 0;
}

// The node words after the tag: "zone:net/node", "net/node" or a node of the running net,
// which starts as the primary net. Words that are not numbers and repeated nodes are dropped.
LineNodes AreasFileLoader::ReadNodes(std::string_view line, size_t pos) {
  LineNodes taken;
  int16_t running_net = PrimaryNet(in_.config);
  std::string word;
  while (NextWord(line, pos, word)) {
    int numbers[3] = {0, 0, 0};
    int16_t zone, net, node;
    int read = ScanNumbers(word, ":/", numbers);
    if (read == 0) continue;
    if (read == 3) {
      zone = ToInt16(numbers[0]);
      net = ToInt16(numbers[1]);
      node = ToInt16(numbers[2]);
    } else {
      // Never the zone of an earlier word.
      zone = PrimaryZone(in_.config);
      if (ScanNumbers(word, "/", numbers) == 2) {
        net = ToInt16(numbers[0]);
        node = ToInt16(numbers[1]);
      } else {
        net = running_net;
        node = ToInt16(numbers[0]);
      }
    }
    if (!taken.Take(zone, net, node)) continue;
    running_net = net;
  }
  return taken;
}

void AreasFileLoader::AreaLine(std::string_view line) {
  size_t pos = 0;
  std::string directory, tag;
  NextWord(line, pos, directory);
  if (!AreaDirectory(directory)) return;
  if (!NextWord(line, pos, tag)) return;
  if (areas_.Areas.size() >= kMaxCount) return;
  UpperCaseInPlace(tag);

  AreaEntry entry;
  entry.Directory = std::move(directory);
  entry.Tag = std::move(tag);
  int16_t index = static_cast<int16_t>(areas_.Areas.size());
  if (entry.Tag == "PASSTHRU") {
    entry.Flags |= kPassThru;
    areas_.PassThruArea = index;
  } else if (entry.Tag == "ROUTETHRU") {
    entry.Flags |= kRouteThru;
    areas_.RouteThruArea = index;
  } else if (entry.Tag == "BAD_MSGS") {
    entry.Flags |= kBadMsgs;
    areas_.BadMsgsArea = index;
  } else if (entry.Tag == "MAIL_DIR") {
    entry.Flags |= kMailDir;
  }

  LineNodes nodes = ReadNodes(line, pos);
  AppendNodes(entry, nodes, entry.Tag, own_);

  auto first = std::find_if(areas_.Areas.begin(), areas_.Areas.end(),
                            [&](const AreaEntry& e) { return e.Directory == entry.Directory; });
  if (first != areas_.Areas.end()) {
    // A later line for the same directory: the first entry also sends this line's nodes
    // what the directory holds, under this line's tag.
    entry.LastNumber = first->LastNumber;
    entry.Flags |= kIsAlias;
    first->Flags |= kHasAliases;
    AppendNodes(*first, nodes, entry.Tag, own_);
    SortNodeList(*first);
  } else {
    entry.LastNumber = std::make_shared<int16_t>(-1);
  }
  SortNodeList(entry);
  areas_.Areas.push_back(std::move(entry));
  areas_.AreaCount = static_cast<int16_t>(areas_.Areas.size());
}

// The zone gate keeps its place; the nodes written in SEEN-BY lines to it are sorted.
void AreasFileLoader::Finish() {
  if (areas_.ZoneGateCount < 2) return;
  int rest = areas_.ZoneGateCount - 1;
  SortNodeList({}, std::span<int16_t>(areas_.ZoneGateNets).subspan(1),
               std::span<int16_t>(areas_.ZoneGateNodes).subspan(1), rest, false, {}, {});
}

}  // namespace

int LoadAreasFile(const AreasFileInput& in, std::string_view path, AreaTable& areas,
                  KeptBetweenCommands& kept) {
  std::string file_name(path);
  if (file_name.empty()) file_name = "AREAS.BBS";
  platform::FileSystem& files = in.files;
  int handle = files.Open(file_name, platform::OpenMode::kRead);
  if (handle < 0) return -1;
  AreasFileLoader loader(in, areas, kept);
  LineReader reader(files, handle);
  std::string line;
  // Lines are read whole, so that a directory word is never cut, however deep it lies.
  while (reader.Next(LineReader::kWholeLine, line)) loader.HandleLine(line);
  files.Close(handle);
  loader.Finish();
  return 0;
}

void ReleaseAreaTable(AreaTable& areas) { areas = AreaTable{}; }

namespace {

// Puts the first `order.size()` entries of `column` in the order `order` gives.
template <typename T>
void Permute(std::span<T> column, const std::vector<size_t>& order) {
  std::vector<T> sorted;
  sorted.reserve(order.size());
  for (const size_t from : order) sorted.push_back(std::move(column[from]));
  std::move(sorted.begin(), sorted.end(), column.begin());
}

}  // namespace

// A stable sort (entries with equal net and node keep their order, as a bubble sort keeps
// them). The lists are mostly sorted already; a line read whole may list thousands of nodes.
void SortNodeList(std::span<int16_t> zones, std::span<int16_t> nets, std::span<int16_t> nodes,
                  int count, bool with_extras, std::span<int16_t> handles,
                  std::span<std::string> tags) {
  size_t n = count > 0 ? static_cast<size_t>(count) : 0;
  n = std::min({n, nets.size(), nodes.size()});
  bool carry_zones = !zones.empty();
  bool carry_handles = with_extras && !handles.empty();
  bool carry_tags = with_extras && !tags.empty();
  if (carry_zones) n = std::min(n, zones.size());
  if (carry_handles) n = std::min(n, handles.size());
  if (carry_tags) n = std::min(n, tags.size());
  const auto before = [&](size_t a, size_t b) {
    return nets[a] < nets[b] || (nets[a] == nets[b] && nodes[a] < nodes[b]);
  };
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  if (std::is_sorted(order.begin(), order.end(), before)) return;
  std::stable_sort(order.begin(), order.end(), before);
  Permute(nets, order);
  Permute(nodes, order);
  if (carry_zones) Permute(zones, order);
  if (carry_handles) Permute(handles, order);
  if (carry_tags) Permute(tags, order);
}

void SortNodeList(AreaEntry& entry) {
  SortNodeList(entry.Zones, entry.Nets, entry.Nodes, entry.NodeCount, true, entry.PacketHandles,
               entry.NodeTags);
}

}  // namespace tarkel

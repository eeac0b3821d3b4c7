// The areas file (AREAS.BBS by default) read into the AreaTable: origin text and sysop name,
// option lines (zone gate, packet passwords, point net, boss node) and one entry per area
// line with its directory, tag and linked nodes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "config/area_table.h"
#include "config/kept_between_commands.h"
#include "config/system_config.h"
#include "platform/platform.h"

namespace tarkel {

// What the areas file is read with and against.
struct AreasFileInput {
  platform::FileSystem& files;
  std::FILE* log;              // why an area line's directory is passed over
  const SystemConfig& config;  // read before: node shorthand is completed from the primary address
  int16_t OwnSeenByCount = 0;  // final: the spare node columns of every entry
};

// Reads the areas file `path` (empty: AREAS.BBS in the current directory; used whole, at any
// length) into `areas`, each line whole, and the origin line into kept.OriginText and
// SysopName.
//
// Every entry's five node columns have exactly NodeCount + OwnSeenByCount elements: the
// first NodeCount are the area's nodes, sorted by net and node; the spare ones (zone, net and
// node 0, handle -1, the entry's own tag) are for the export driver to overwrite with the
// own addresses, raising NodeCount, before it sorts the columns again.
//
// Returns 0 when the file was read, -1 when it could not be opened (nothing is loaded; the
// caller prints "Could not process AREAS file\n").
int LoadAreasFile(const AreasFileInput& in, std::string_view path, AreaTable& areas,
                  KeptBetweenCommands& kept);

// Empties `areas` and frees what it held (entries, columns, shared LastNumber cells,
// passwords). OriginText and SysopName, kept between commands, stay.
void ReleaseAreaTable(AreaTable& areas);

// Sorts the first `count` entries of parallel columns in place, ascending by net, then node,
// keeping the order of equal entries; the zone is carried along but is no key. An empty
// `zones` span means there is no zone column. With `with_extras`, `handles` and `tags` are
// carried along too. Columns shorter than `count` limit the sort to their length.
void SortNodeList(std::span<int16_t> zones, std::span<int16_t> nets, std::span<int16_t> nodes,
                  int count, bool with_extras, std::span<int16_t> handles,
                  std::span<std::string> tags);

// SortNodeList over an area's first NodeCount nodes, handles and tags included.
void SortNodeList(AreaEntry& entry);

}  // namespace tarkel

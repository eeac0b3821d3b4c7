// Member names of an archive: ARC headers read here, ZIP members listed by unzip.
#include "platform/archive_members.h"

#include <fstream>
#include <iterator>

#include "platform/archive_tool.h"

namespace tarkel::platform {

std::vector<std::string> ArchiveMemberNames(const std::string& path) {
  std::vector<std::string> names;
  switch (DetectArchiveFormat(path)) {
    case ArchiveFormat::kArc: {
      std::ifstream in(path, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      std::vector<ArcMember> members;
      (void)ReadArcMembers(bytes, members);  // a cut archive: the members before the cut
      for (ArcMember& member : members) names.push_back(std::move(member.name));
      break;
    }
    case ArchiveFormat::kZip:
      (void)ListZipMembers(path, names);
      break;
    default:
      break;
  }
  return names;
}

}  // namespace tarkel::platform

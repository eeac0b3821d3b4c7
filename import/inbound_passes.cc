// Finding packets and ARCmail archives, and what happens to them after tossing.
#include "import/inbound_passes.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "import/packet_tosser.h"
#include "import/toss_journal.h"
#include "msgbase/message_dir.h"
#include "platform/durable_batch.h"
#include "platform/failure_report.h"

namespace tarkel {
namespace {

constexpr const char* kDayCodes[] = {"SU?", "MO?", "TU?", "WE?", "TH?", "FR?", "SA?"};

// The match after the first `skip` matches of `pattern`. Every call searches from the start,
// since tossing has renamed and deleted entries of the directory.
bool FindMatchAfter(CommandContext& ctx, const std::string& pattern, int skip, std::string& name) {
  FindFile(ctx.os.files, pattern, 0, name, 0);
  for (int i = 0; i < skip && !name.empty(); ++i) FindFile(ctx.os.files, pattern, 1, name, 0);
  if (name.empty()) return false;
  ctx.os.files.FindClose();
  return true;
}

std::string JoinPath(std::string_view directory, std::string_view name) {
  std::string path(directory);
  path += '/';
  path += name;
  return path;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsLetterOrDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Keeps a rejected packet: renamed to *.BAD when its name has eight characters before the
// dot, else left as it is. Returns false when it stays under its own name.
bool KeepRejectedPacket(CommandContext& ctx, std::string_view directory, const std::string& name,
                        const std::string& path) {
  ctx.settings.BadPacketSeen = 1;
  std::fprintf(ctx.log, "Problem with packet '%s' ", path.c_str());
  const size_t dot = name.find('.');
  if (dot != 8) {
    std::fprintf(ctx.log, "- continuing\n");
    return false;
  }
  std::string bad_name = name;
  bad_name.replace(dot + 1, 3, "BAD");
  const std::string bad_path = JoinPath(directory, bad_name);
  if (ctx.os.files.Rename(path, bad_path) != 0) {
    // A *.BAD of that name is kept from before; this packet must not be lost either.
    platform::ReportRenameFailure(path, bad_path, errno);
    std::fprintf(ctx.log, "rename failed - continuing\n");
    return false;
  }
  std::fprintf(ctx.log, "renamed '%s'\n", bad_path.c_str());
  return true;
}

const char* BlockReason(platform::RemoveBlock block) {
  switch (block) {
    case platform::RemoveBlock::kFolderNotWritable:
      return "the folder is not writable by this user";
    case platform::RemoveBlock::kFolderNotSearchable:
      return "the folder is not searchable by this user";
    case platform::RemoveBlock::kReadOnly:
      return "the folder is on a read-only file system";
    case platform::RemoveBlock::kStickyNotOwner:
      return "the folder is sticky and the file belongs to another user";
    case platform::RemoveBlock::kNone:
      break;
  }
  return "";
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Remembers, in the journal, that the mail of the file at `path` is stored although the file
// could not be removed, so that no later run stores it again.
void RememberUnremovable(CommandContext& ctx, ImportState& state, const std::string& path,
                         size_t head) {
  state.LeftAlone = true;
  const std::optional<FileIdentity> id = IdentifyFile(ctx.os.files, path, head);
  if (id) state.Journal->KeepUnremovable({path, *id, static_cast<uint32_t>(head)});
}

// A packet or archive that an earlier run took in but could not remove: removed now when it
// can be, else left alone again. False when the journal knows nothing of it.
bool TakenInBefore(CommandContext& ctx, ImportState& state, const std::string& path,
                   bool archive) {
  const JournalKept* kept = state.Journal->KeptAt(path);
  if (kept == nullptr) return false;
  const std::optional<FileIdentity> now = IdentifyFile(ctx.os.files, path, kept->Head);
  if (!now || *now != kept->Id) {  // another file of that name came since
    state.Journal->ForgetKept(path);
    return false;
  }
  if (ctx.os.files.Remove(path) == 0) {
    if (archive) {
      std::fprintf(ctx.log, "Removed '%s', unpacked by an earlier run\n", path.c_str());
    } else {
      std::fprintf(ctx.log, "Removed '%s', tossed by an earlier run\n", path.c_str());
    }
    state.Journal->ForgetKept(path);
    return true;
  }
  const char* const reason = std::strerror(errno);
  if (archive) {
    std::fprintf(ctx.log,
                 "Archive '%s' was unpacked by an earlier run and cannot be removed: %s - left "
                 "alone\n",
                 path.c_str(), reason);
  } else {
    std::fprintf(ctx.log,
                 "Packet '%s' was tossed by an earlier run and cannot be removed: %s - left "
                 "alone\n",
                 path.c_str(), reason);
  }
  state.LeftAlone = true;
  return true;
}

// True, after saying why, when the packet at `path` is not to be tossed: it was tossed before,
// or it could not be removed afterwards.
bool LeavePacketAlone(CommandContext& ctx, ImportState& state, const std::string& path) {
  if (TakenInBefore(ctx, state, path, /*archive=*/false)) return true;
  const platform::RemoveBlock block = ctx.os.files.WhyCannotRemove(path);
  if (block == platform::RemoveBlock::kNone) return false;
  std::fprintf(ctx.log, "Not tossing '%s': it could not be removed from '%s' afterwards (%s)\n",
               path.c_str(), FolderOf(path).c_str(), BlockReason(block));
  state.LeftAlone = true;
  return true;
}

// The same for an archive, whose packets are also unpacked into, and removed from, the
// current directory.
bool LeaveArchiveAlone(CommandContext& ctx, ImportState& state, const std::string& path,
                       const std::string& name) {
  if (TakenInBefore(ctx, state, path, /*archive=*/true)) return true;
  const platform::RemoveBlock block = ctx.os.files.WhyCannotRemove(path);
  if (block != platform::RemoveBlock::kNone) {
    std::fprintf(ctx.log,
                 "Not unpacking '%s': it could not be removed from '%s' afterwards (%s)\n",
                 path.c_str(), FolderOf(path).c_str(), BlockReason(block));
    state.LeftAlone = true;
    return true;
  }
  const platform::RemoveBlock here = ctx.os.files.WhyCannotRemove(JoinPath(".", name));
  if (here == platform::RemoveBlock::kNone) return false;
  std::fprintf(ctx.log,
               "Not unpacking '%s': its packets could not be removed from '.' afterwards (%s)\n",
               path.c_str(), BlockReason(here));
  state.LeftAlone = true;
  return true;
}

// True when the areas file names the node: as a link of an area or with a password.
bool NodeOfAreasFile(const AreaTable& areas, int16_t net, int16_t node) {
  for (const AreaEntry& area : areas.Areas) {
    for (int i = 0; i < area.NodeCount; ++i) {
      if (area.Nets[static_cast<size_t>(i)] == net && area.Nodes[static_cast<size_t>(i)] == node) {
        return true;
      }
    }
  }
  for (const NodePassword& password : areas.Passwords) {
    if (password.Net == net && password.Node == node) return true;
  }
  return false;
}

// Deletes a packet tossed to its end. One that cannot be deleted would be found and tossed
// again at once, and by every later run: the journal keeps it from that.
bool RemoveDonePacket(CommandContext& ctx, ImportState& state, const std::string& path) {
  if (ctx.os.files.Remove(path) == 0) return true;
  const int error = errno;
  platform::ReportFailure("delete", path, error);
  std::fprintf(ctx.log, "Could not remove tossed packet '%s': %s - it will not be tossed again\n",
               path.c_str(), std::strerror(error));
  RememberUnremovable(ctx, state, path, PacketHeader::kSize);
  return false;
}

}  // namespace

std::optional<NodeAddress> BundleSender(const CommandContext& ctx, NodeAddress decoded) {
  if (NodeOfAreasFile(ctx.areas, decoded.Net, decoded.Node)) return decoded;
  return std::nullopt;
}

namespace {

// The journal, and its name, reach the disk before what it records: after a cut between the
// two it names stores that did not reach the disk, which the next run looks at and stores
// again. The other way round it would not know of stores that did, and the next run would
// store every message of those packets a second time.
int FlushJournal(CommandContext& ctx, std::string& failed) {
  for (const char* path : {kTossJournalName, "."}) {
    if (ctx.os.files.FlushPath(path) != 0 && errno != ENOENT) {
      failed = path;
      return -1;
    }
  }
  return 0;
}

}  // namespace

void FlushThenRemove(CommandContext& ctx, ImportState& state) {
  if (state.Durable == nullptr) return;
  if (state.Durable->empty() && state.DonePackets.empty() && state.MovedSources.empty()) return;
  std::string failed;
  if (FlushJournal(ctx, failed) != 0 || state.Durable->Flush() != 0) {
    const int error = errno;
    platform::ReportFailure("flush", failed.empty() ? state.Durable->failed_path() : failed,
                            error);
    for (const std::string& path : state.DonePackets) {
      std::fprintf(ctx.log, "Could not make the mail of '%s' safe on the disk: %s - left alone\n",
                   path.c_str(), std::strerror(error));
    }
    if (!state.DonePackets.empty()) state.LeftAlone = true;
    state.DonePackets.clear();
    state.MovedSources.clear();  // moved again by the next run: the rings know them
    return;
  }
  std::vector<std::string> moved;
  moved.swap(state.MovedSources);
  for (const std::string& path : moved) {
    if (ctx.os.files.Remove(path) != 0) {
      platform::ReportFailure("delete", path, errno);
    } else {
      state.Durable->Named(path);
    }
  }
  std::vector<std::string> done;
  done.swap(state.DonePackets);
  for (const std::string& path : done) {
    if (RemoveDonePacket(ctx, state, path)) state.Durable->Named(path);
  }
  // The removals too, before a journal that no longer names them can take the old one's place.
  if (!state.Durable->empty()) (void)state.Durable->Flush();
}

bool PutAwayPacket(CommandContext& ctx, ImportState& state, const std::string& path,
                   PacketResult result) {
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  bool gone = false;
  if (result == PacketResult::kDone) {
    if (state.Durable != nullptr) {
      state.DonePackets.push_back(path);  // it stays until its mail is on the disk
    } else {
      gone = RemoveDonePacket(ctx, state, path);
    }
  } else {
    gone = KeepRejectedPacket(ctx, directory, name, path);
  }
  state.Journal->PacketHandled();
  return gone;
}

std::vector<std::string> PacketNames(CommandContext& ctx, std::string_view directory) {
  std::vector<std::string> names;
  const std::string pattern = JoinPath(directory, "*.PKT");
  std::string name;
  for (int more = 0; FindFile(ctx.os.files, pattern, more, name, 0), !name.empty(); more = 1) {
    names.push_back(name);
  }
  return names;
}

bool PutAwayArchive(CommandContext& ctx, ImportState& state, const std::string& path,
                    bool unpacked, bool any_done) {
  if (!unpacked) return false;
  if (!any_done) {
    std::fprintf(ctx.log, "\nNo ARCmail packets from '%s' - ARCHIVE NOT REMOVED!\n",
                 path.c_str());
    return false;
  }
  std::fprintf(ctx.log, "\nTossing successful - deleting ARCmail packet '%s'\n", path.c_str());
  if (ctx.os.files.Remove(path) == 0) return true;
  const int error = errno;
  platform::ReportFailure("delete", path, error);
  std::fprintf(ctx.log, "Could not remove '%s': %s - it will not be unpacked again\n",
               path.c_str(), std::strerror(error));
  RememberUnremovable(ctx, state, path, kArchiveIdentityBytes);
  return false;
}

Outcome TossDirectory(CommandContext& ctx, ImportState& state, std::string_view directory,
                      std::optional<NodeAddress> sending, bool& any_done) {
  any_done = false;
  // Packets stepped over in this run: they stay where they are.
  std::set<std::string> left;
  // One search lists the packets, which are tossed in its order; once they are through, the
  // directory is searched again for packets that came meanwhile, until a search finds none but
  // those stepped over. (A search from the start after every packet would give the same order
  // at the cost of a search of the whole directory per packet.)
  for (bool found = true; found;) {
    found = false;
    for (const std::string& name : PacketNames(ctx, directory)) {
      if (left.count(name) != 0) continue;
      const std::string path = JoinPath(directory, name);
      if (ctx.os.files.FileSize(path) < 0) continue;  // gone since the search
      found = true;
      // Tossed to its end already, it waits for the flush point to go.
      if (std::find(state.DonePackets.begin(), state.DonePackets.end(), path) !=
          state.DonePackets.end()) {
        left.insert(name);
        continue;
      }
      if (name.find('\\') != std::string::npos) {
        // Paths take a backslash as a separator, so this name would lead somewhere else.
        std::fprintf(ctx.log, "Packet '%s' has a backslash in its name - left alone\n",
                     path.c_str());
        left.insert(name);
        continue;
      }
      if (LeavePacketAlone(ctx, state, path)) {
        left.insert(name);
        continue;
      }
      std::fprintf(ctx.log, "Tossing packet '%s'\n", path.c_str());
      PacketResult result = PacketResult::kDone;
      if (Outcome o = TossPacket(ctx, state, path, sending, result); o.fatal) return o;
      if (result == PacketResult::kDone) any_done = true;
      if (!PutAwayPacket(ctx, state, path, result)) left.insert(name);
    }
  }
  // One flush point for the directory: the packets tossed to their end go once their mail
  // is on the disk.
  FlushThenRemove(ctx, state);
  return Outcome::Ok();
}

bool IsArcmailName(std::string_view name) {
  if (name.size() < 8) return false;
  for (size_t i = 0; i < 8; ++i) {
    if (HexValue(name[i]) < 0) return false;
  }
  return IsLetterOrDigit(name.back());
}

NodeAddress ArcmailSender(std::string_view name, int16_t primary_net, int16_t primary_node) {
  int net_diff = 0, node_diff = 0;
  for (size_t i = 0; i < 4; ++i) {
    net_diff = net_diff * 16 + HexValue(name[i]);
    node_diff = node_diff * 16 + HexValue(name[i + 4]);
  }
  NodeAddress sender;
  // 16-bit arithmetic: FFFF is one net below ours.
  sender.Net = static_cast<int16_t>(primary_net + net_diff);
  sender.Node = static_cast<int16_t>(primary_node + node_diff);
  return sender;
}

Outcome UnpackArcmail(CommandContext& ctx, ImportState& state) {
  const std::string& inbound = ctx.config.InboundDir;
  for (const char* day_code : kDayCodes) {
    const std::string pattern = JoinPath(inbound, std::string("*.") + day_code);
    int left = 0;
    std::string name;
    while (FindMatchAfter(ctx, pattern, left, name)) {
      if (!IsArcmailName(name)) {
        ++left;
        continue;
      }
      const std::string path = JoinPath(inbound, name);
      if (LeaveArchiveAlone(ctx, state, path, name)) {
        ++left;
        continue;
      }
      const NodeAddress sender = ArcmailSender(name, ctx.config.Nets[0], ctx.config.Nodes[0]);
      std::fprintf(ctx.log, "Unpacking packet '%s' from %d/%d\n", path.c_str(), sender.Net,
                   sender.Node);
      // With the archive in the journal, a run killed while its packets are tossed is finished
      // without unpacking it (and storing its mail) again, and one killed while the archiver
      // runs clears away what the archiver had made.
      ImportJournal& journal = *state.Journal;
      const FileIdentity id =
          IdentifyFile(ctx.os.files, path, kArchiveIdentityBytes).value_or(FileIdentity{});
      journal.BeginArchive(path, id, sender.Net, sender.Node, PacketNames(ctx, "."));
      std::vector<std::string> words = ctx.settings.ArchiverWords;
      words.push_back(ctx.os.files.HostPath(path));
      words.push_back("*.PKT");
      std::fflush(ctx.log);  // the archiver writes to the same output
      const int status = ctx.os.programs.Run(words);
      const bool unpacked = status == 0;
      journal.ArchiveUnpacked(status);
      if (!unpacked) {
        std::fprintf(ctx.log, "\nError while attempting to unARC '%s'\n", path.c_str());
        std::fprintf(ctx.log, "'%s' will be left intact for future processing\n", path.c_str());
        state.ArchiverFailed = true;
      }
      bool any_done = false;
      if (Outcome o = TossDirectory(ctx, state, ".", BundleSender(ctx, sender), any_done);
          o.fatal) {
        return o;
      }
      if (!PutAwayArchive(ctx, state, path, unpacked, any_done)) ++left;
      journal.ArchiveHandled();
    }
  }
  return Outcome::Ok();
}

}  // namespace tarkel

// Finishing the work that a killed import left in its toss journal.
#include "import/toss_recovery.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/area_store.h"
#include "import/dup_database.h"
#include "import/inbound_passes.h"
#include "import/packet_tosser.h"
#include "import/toss_journal.h"
#include "msgbase/message_dir.h"
#include "msgbase/stored_message.h"
#include "msgbase/text.h"
#include "platform/archive_tool.h"
#include "platform/durable_batch.h"
#include "platform/whole_file.h"

namespace tarkel {
namespace {

enum class Stored { kWhole, kCut, kNot };

// Whether the message file a store names was written. The file is ours when its size is not
// above the recorded one and its header is the recorded one (a file under 190 bytes has no
// header to tell it by: nothing but a write cut short leaves one). A file that is not ours
// (another program may have taken the number since) counts as kNot and stays.
Stored StateOf(platform::FileSystem& files, const JournalStore& store) {
  const std::string path = MessagePath(store.Directory, store.Number);
  const std::optional<FileIdentity> id = IdentifyFile(files, path, StoredMessageHeader::kSize);
  if (!id || id->Size > store.Size) return Stored::kNot;
  if (id->Size >= StoredMessageHeader::kSize && id->Crc != store.HeaderCrc) return Stored::kNot;
  return id->Size == store.Size ? Stored::kWhole : Stored::kCut;
}

// True when a store of the run that stopped was written whole. A file it cut short (or a power
// cut left short) goes: its message is stored again from where it came.
bool StoredWhole(CommandContext& ctx, const JournalStore& store) {
  switch (StateOf(ctx.os.files, store)) {
    case Stored::kWhole:
      return true;
    case Stored::kCut: {
      const std::string path = MessagePath(store.Directory, store.Number);
      if (ctx.os.files.Remove(path) == 0) {
        std::fprintf(ctx.log, "Removed '%s', cut short when the last run was killed\n",
                     path.c_str());
      }
      return false;
    }
    case Stored::kNot:
      break;
  }
  return false;
}

bool SameFile(platform::FileSystem& files, const std::string& path, const FileIdentity& id,
              size_t head) {
  const std::optional<FileIdentity> now = IdentifyFile(files, path, head);
  return now && *now == id;
}

// Where the toss of `packet` goes on, and which of its messages are stored again. Every store
// the journal names is looked at, for a power cut can take a message whose record reached the
// disk: one not stored whole is tried again (its file, if cut short, goes), except the furthest
// message taken up in a packet not read to its end, where the toss goes on. A message at or
// behind the furthest one reached is such a second try. The keys of what was stored go into
// `dups`.
PacketResume ResumePointOf(CommandContext& ctx, const JournalPacket& packet, DupDatabase& dups) {
  PacketResume resume;
  for (size_t i = 0; i < packet.Messages.size(); ++i) {
    const JournalMessage& m = packet.Messages[i];
    const bool again = m.Start < resume.Offset;
    if (again) {
      std::erase_if(resume.Retry, [&](const auto& r) { return r.first == m.Start; });
    }
    const bool stored = !m.Lost && StoredWhole(ctx, m.Store);
    if (!again) {
      // Taken up when the run stopped: the toss goes on here.
      if (!stored && !m.Lost && !packet.Ended && i + 1 == packet.Messages.size()) break;
      resume.Offset = m.End;
      resume.Number = m.Number + 1;
    }
    // A message whose store failed in a packet read to its end made it rejected, and stays in it.
    if (!stored && !(m.Lost && packet.Ended)) resume.Retry.emplace_back(m.Start, m.Number);
    if (stored && m.Store.HasKey) dups.RestoreKey(m.Store.Directory, m.Store.Key);
  }
  return resume;
}

// The keys of a packet that has gone: it went only once what was stored from it was on the
// disk. One that was not read to its end (it had gone when a run went on with it) may have
// lost its last message.
void RestoreKeysOfGonePacket(const JournalPacket& packet, DupDatabase& dups) {
  size_t stored = packet.Messages.size();
  if (!packet.Ended && stored > 0) --stored;
  for (size_t i = 0; i < stored; ++i) {
    const JournalMessage& m = packet.Messages[i];
    if (m.Store.HasKey && !m.Lost) dups.RestoreKey(m.Store.Directory, m.Store.Key);
  }
}

// The moves of the netmail-area pass: each is finished when its copy is whole (the source, if
// still there, goes at the flush point), else its source stays to be moved again. The keys go
// back into the rings.
void FinishNetmailMoves(CommandContext& ctx, ImportState& state,
                        const std::vector<JournalMove>& moves, DupDatabase& dups) {
  for (const JournalMove& move : moves) {
    if (!StoredWhole(ctx, move.Store)) continue;
    if (SameFile(ctx.os.files, move.Source, move.SourceId, StoredMessageHeader::kSize)) {
      std::fprintf(ctx.log, "Removed '%s', moved before the last run was killed\n",
                   move.Source.c_str());
      RemoveMovedSource(ctx, state, move.Source);
    }
    if (move.Store.HasKey) dups.RestoreKey(move.Store.Directory, move.Store.Key);
  }
}

// The message directories of the node: the netmail area's and every area's of the areas file.
std::vector<std::string> MessageDirectories(const CommandContext& ctx) {
  std::vector<std::string> directories{ctx.config.NetmailDir};
  for (const AreaEntry& area : ctx.areas.Areas) {
    if (std::none_of(directories.begin(), directories.end(),
                     [&](const std::string& d) { return EqualsIgnoreCase(d, area.Directory); })) {
      directories.push_back(area.Directory);
    }
  }
  return directories;
}

// A message file that a power cut left without its bytes: its name reached the disk but what
// was written into it did not (empty, shorter than a header, or a header of zeros).
bool LeftWithoutItsBytes(platform::FileSystem& files, const std::string& path) {
  const long size = files.FileSize(path);
  if (size < 0) return false;
  if (size < static_cast<long>(StoredMessageHeader::kSize)) return true;
  const int handle = files.Open(path, platform::OpenMode::kRead);
  if (handle < 0) return false;
  uint8_t header[StoredMessageHeader::kSize];
  const long got = files.Read(handle, header, sizeof header);
  (void)files.Close(handle);
  return got == static_cast<long>(sizeof header) &&
         std::all_of(header, header + sizeof header, [](uint8_t b) { return b == 0; });
}

// After a run that stopped with work in hand, the message files it was writing when the power
// went, whose records may not have reached the journal, go: their messages are still in their
// packets (which go only after a flush point) and are stored again.
void RemoveEmptiedMessages(CommandContext& ctx) {
  for (const std::string& directory : MessageDirectories(ctx)) {
    for (const std::string& name : ctx.os.files.ListFiles(MessageSearchPattern(directory))) {
      if (MessageNumberOfName(name) <= 0) continue;
      const std::string path = directory + "/" + name;
      if (LeftWithoutItsBytes(ctx.os.files, path) && ctx.os.files.Remove(path) == 0) {
        std::fprintf(ctx.log, "Removed '%s', left without its text when the last run stopped\n",
                     path.c_str());
      }
    }
  }
}

// The message files the journal names, written by the run that stopped: they are made durable,
// with their folders and rings, before anything that relies on them goes.
void NoteJournalStores(ImportState& state, const TossJournalContents& journal) {
  const auto note = [&](const JournalStore& store) {
    NoteStore(state, store.Directory, MessagePath(store.Directory, store.Number));
  };
  for (const JournalPacket& packet : journal.Packets) {
    for (const JournalMessage& m : packet.Messages) note(m.Store);
  }
  for (const JournalMove& move : journal.Moves) note(move.Store);
}

// New netmail follows the highest number in the netmail directory, once a message the killed
// run cut short has gone: the netmail-area pass, which counts it otherwise, has not run yet.
void NumberNetmailOn(CommandContext& ctx) {
  HighestMessageNumber(ctx.os.files, ctx.config.NetmailDir, ctx.settings.NetmailLastNumber);
}

std::optional<NodeAddress> SenderOf(const JournalPacket& packet) {
  if (!packet.HasSender) return std::nullopt;
  NodeAddress sender;
  sender.Net = packet.Net;
  sender.Node = packet.Node;
  return sender;
}

// A packet read to its end that is still there: put away as it ended, once what a power cut
// took from it (`resume`'s retries) is stored again. `done` becomes true when it ended as done.
Outcome FinishEndedPacket(CommandContext& ctx, ImportState& state, const JournalPacket& packet,
                          const PacketResume& resume, bool& done) {
  PacketResult result = packet.Done ? PacketResult::kDone : PacketResult::kRejected;
  if (!resume.Retry.empty()) {
    NumberNetmailOn(ctx);
    std::fprintf(ctx.log, "Storing again %zu messages of packet '%s' that did not reach the disk\n",
                 resume.Retry.size(), packet.Path.c_str());
    state.Journal->BeginPacket(packet.Path, packet.Id, SenderOf(packet));
    if (Outcome o = TossPacket(ctx, state, packet.Path, SenderOf(packet), result, &resume);
        o.fatal) {
      return o;
    }
    if (!packet.Done) result = PacketResult::kRejected;  // as it ended
  }
  done = result == PacketResult::kDone;
  (void)PutAwayPacket(ctx, state, packet.Path, result);
  return Outcome::Ok();
}

// The packet begun last: tossed on from where the run that stopped left it, or, when it was
// read to its end, put away. A packet no longer there (or another file of its name) is left
// alone. `done` becomes true when it ended as done.
Outcome FinishLastPacket(CommandContext& ctx, ImportState& state, const JournalPacket& packet,
                         DupDatabase& dups, bool& done) {
  done = false;
  const bool there = SameFile(ctx.os.files, packet.Path, packet.Id, PacketHeader::kSize);
  if (packet.Ended) {
    if (there) {
      return FinishEndedPacket(ctx, state, packet, ResumePointOf(ctx, packet, dups), done);
    }
    RestoreKeysOfGonePacket(packet, dups);
    done = packet.Done;
    return Outcome::Ok();
  }
  const PacketResume resume = ResumePointOf(ctx, packet, dups);
  NumberNetmailOn(ctx);
  if (!there) {
    state.Journal->PacketHandled();
    return Outcome::Ok();
  }
  std::fprintf(ctx.log, "Resuming packet '%s' at message %d\n", packet.Path.c_str(),
               resume.Number);
  PacketResult result = PacketResult::kDone;
  if (Outcome o = TossPacket(ctx, state, packet.Path, SenderOf(packet), result, &resume);
      o.fatal) {
    return o;
  }
  done = result == PacketResult::kDone;
  (void)PutAwayPacket(ctx, state, packet.Path, result);
  return Outcome::Ok();
}

// The names the members of the archive at `path` get when unpacked here, for an archive whose
// members can be read (ARC, ZIP); nullopt for any other.
std::optional<std::vector<std::string>> ArchiveMemberNames(CommandContext& ctx,
                                                           const std::string& path) {
  const std::string host = ctx.os.files.HostPath(path);
  std::vector<std::string> names;
  switch (platform::DetectArchiveFormat(host)) {
    case platform::ArchiveFormat::kArc: {
      std::vector<uint8_t> bytes;
      if (platform::ReadWholeFile(ctx.os.files, path, bytes) ==
          platform::WholeFileRead::kCannotOpen) {
        return std::nullopt;
      }
      const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      std::vector<platform::ArcMember> members;
      // A damaged archive still lists the members in front of the damage, which are all that
      // an archiver could have unpacked.
      if (!platform::ReadArcMembers(text, members) && members.empty()) return std::nullopt;
      for (const platform::ArcMember& m : members) names.push_back(m.name);
      break;
    }
    case platform::ArchiveFormat::kZip:
      if (platform::ListZipMembers(host, names) != 0) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  for (std::string& name : names) name = platform::MemberBaseName(name);
  return names;
}

// The archiver was killed: the packets it had made may be cut short. They go, and the archive
// is unpacked again by this run. Where the archive's members can be read, only packets of
// their names go (a packet that came meanwhile from elsewhere stays); else every packet that
// was not there before the unpack.
void ClearCutUnpack(CommandContext& ctx, const JournalArchive& archive) {
  const std::optional<std::vector<std::string>> members = ArchiveMemberNames(ctx, archive.Path);
  for (const std::string& name : PacketNames(ctx, ".")) {
    bool before = false;
    for (const std::string& old : archive.Before) before = before || old == name;
    if (before) continue;
    if (members && std::none_of(members->begin(), members->end(), [&](const std::string& m) {
          return EqualsIgnoreCase(m, name);
        })) {
      continue;
    }
    const std::string path = "./" + name;
    if (ctx.os.files.Remove(path) == 0) {
      std::fprintf(ctx.log, "Removed '%s', left by an unpack that was cut short\n", path.c_str());
    }
  }
}

// The packets of the journal: the earlier ones were read to their end, and those still there
// are put away as they ended, once what a power cut took from them is stored again; the last
// one is finished; with an archive in hand, the rest of its packets are tossed and it is put
// away.
Outcome FinishPackets(CommandContext& ctx, ImportState& state, const TossJournalContents& journal,
                      DupDatabase& dups) {
  // Every key of what was stored goes back first, so that the packet tossed on meets them all.
  std::vector<std::pair<const JournalPacket*, PacketResume>> ended;
  for (size_t i = 0; i + 1 < journal.Packets.size(); ++i) {
    const JournalPacket& packet = journal.Packets[i];
    if (!packet.Ended || !SameFile(ctx.os.files, packet.Path, packet.Id, PacketHeader::kSize)) {
      RestoreKeysOfGonePacket(packet, dups);
    } else {
      ended.emplace_back(&packet, ResumePointOf(ctx, packet, dups));
    }
  }
  // Then the last one, which, not read to its end, is the journal's packet in hand; then the
  // earlier ones still there.
  bool last_done = false;
  if (!journal.Packets.empty()) {
    if (Outcome o = FinishLastPacket(ctx, state, journal.Packets.back(), dups, last_done);
        o.fatal) {
      return o;
    }
  }
  for (const auto& [packet, resume] : ended) {
    bool done = false;
    if (Outcome o = FinishEndedPacket(ctx, state, *packet, resume, done); o.fatal) return o;
  }
  if (!journal.Archive) return Outcome::Ok();
  const JournalArchive& archive = *journal.Archive;
  if (!archive.Unpacked) {
    ClearCutUnpack(ctx, archive);
    return Outcome::Ok();
  }
  NodeAddress sender;
  sender.Net = archive.Net;
  sender.Node = archive.Node;
  NumberNetmailOn(ctx);
  bool tossed_now = false;
  if (Outcome o = TossDirectory(ctx, state, ".", BundleSender(ctx, sender), tossed_now);
      o.fatal) {
    return o;
  }
  // A packet of the archive that ended as done before the kill counts, as does the last one.
  const bool any_done = archive.AnyDone || last_done || tossed_now;
  if (SameFile(ctx.os.files, archive.Path, archive.Id, kArchiveIdentityBytes)) {
    (void)PutAwayArchive(ctx, state, archive.Path, archive.Status == 0, any_done);
  }
  state.Journal->ArchiveHandled();
  return Outcome::Ok();
}

}  // namespace

Outcome FinishInterruptedToss(CommandContext& ctx, ImportState& state) {
  std::vector<uint8_t> bytes;
  // Only a journal that cannot be opened counts as none; one whose read fails on the way is
  // taken as far as it was read.
  if (platform::ReadWholeFile(ctx.os.files, kTossJournalName, bytes) ==
      platform::WholeFileRead::kCannotOpen) {
    return Outcome::Ok();
  }
  TossJournalContents journal;
  if (!ParseTossJournal(bytes, journal)) {
    // A power cut can leave it without its bytes, before the first flush point of its run.
    RemoveEmptiedMessages(ctx);
    std::fprintf(ctx.log, "Toss journal '%s' is unreadable - removed\n", kTossJournalName);
    (void)ctx.os.files.Remove(kTossJournalName);
    return Outcome::Ok();
  }
  NoteJournalStores(state, journal);
  state.Journal->Continue(journal);
  // What could not be removed and has gone since (or is another file now) is forgotten.
  for (const JournalKept& kept : journal.Kept) {
    if (!SameFile(ctx.os.files, kept.Path, kept.Id, kept.Head)) {
      state.Journal->ForgetKept(kept.Path);
    }
  }
  DupDatabase dups(ctx.io, state.DupWindow);
  state.Dups = &dups;
  FinishNetmailMoves(ctx, state, journal.Moves, dups);
  Outcome o = FinishPackets(ctx, state, journal, dups);
  if (!journal.Packets.empty() || journal.Archive || !journal.Moves.empty()) {
    RemoveEmptiedMessages(ctx);
  }
  state.Dups = nullptr;
  dups.SaveAndUnload();
  FlushThenRemove(ctx, state);
  if (o.fatal) return o;
  state.Journal->WorkFinished();
  return Outcome::Ok();
}

}  // namespace tarkel

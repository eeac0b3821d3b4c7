// The toss journal: what an import has done so far with the work in hand (the packets it
// tosses, an ARCmail archive with its packets, or the netmail-area pass), so that the next
// import can finish that work after a run that was killed, without losing or doubling a
// message and with every duplicate key it had learnt back in its ring. The rings of the
// packet passes stay in memory for the whole run; the journal is what keeps their new keys
// until they are written at its end.
//
// The journal is the file TARKTOSS.$$$ in the node's directory; it exists only while work is
// in hand, or while a packet or archive whose mail was stored could not be removed (so that
// it is never tossed again); a run that ends normally otherwise leaves none. A record that
// names a message file is in the journal before the file is written, so after a kill only the
// last such record can name a file that is missing or cut short. Records go into room reserved
// ahead in the file and mapped into memory, so that one costs no system call (a store there is
// in the file as soon as it is made, killed or not); where that cannot be had, each record is
// written with one write. The reserved room after the last record holds zeros until the
// journal is closed, which cuts it off.
//
// File layout, little-endian: the 8 bytes "TARKJRN1", then records, each
//   type (1 byte) | payload length (4) | payload | CRC-32 of type, length and payload (4).
// Strings in a payload are a 2-byte length and the bytes. Payloads by type:
//   'P' packet begun:   path, size (4), CRC of its 58-byte header (4), has sender (1), net (2),
//                       node (2)
//   'M' packet message about to be stored: start offset (4), end offset (4), number (4),
//                       then the store
//   'L' the store of the last 'M' failed and its message was lost: no payload
//   'E' packet tossed to its end: done (1)
//   'N' netmail-area message about to be moved: source path, source size (4), CRC of the
//                       source's header (4), its number (2), then the store
//   'A' archive begun:  path, size (4), CRC of its first bytes (4), net (2), node (2), count (2)
//                       and the names of the *.PKT files lying in the current directory before
//   'U' archive unpacked: archiver status (4)
//   'X' archive put away (deleted or kept): no payload
//   'K' packet or archive whose mail is stored but that could not be removed: path, size (4),
//       CRC of its first bytes (4), how many first bytes that CRC covers (4). Every journal
//       begins with the 'K' records still in force, and one that has nothing else holds them.
// A store is: directory, message number (2), file size (4), CRC of the 190-byte header (4),
// has key (1), then the 10-byte duplicate key when it has one (its ring is the directory's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/node_address.h"
#include "import/dup_database.h"
#include "platform/platform.h"

namespace tarkel {

// In the current directory, the node's. No other file the system makes there ends in ".$$$".
inline constexpr char kTossJournalName[] = "TARKTOSS.$$$";

// CRC-32 (the zip polynomial, reflected) of `bytes`.
uint32_t Crc32(std::span<const uint8_t> bytes);

// What tells one file from another of the same name: its size and a CRC of its first bytes.
struct FileIdentity {
  uint32_t Size = 0;
  uint32_t Crc = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at `path` from its size and the CRC of its first `head` bytes (of
// all of them when it is shorter); nullopt when it cannot be read.
std::optional<FileIdentity> IdentifyFile(platform::FileSystem& files, std::string_view path,
                                         size_t head);

// A message file about to be written.
struct JournalStore {
  std::string Directory;
  int16_t Number = 0;
  uint32_t Size = 0;       // header and text
  uint32_t HeaderCrc = 0;  // of the 190-byte header
  bool HasKey = false;     // the message's duplicate key went into the directory's ring
  DupKey Key;
};

// A message of the packet in hand about to be stored.
struct JournalMessage {
  uint32_t Start = 0;  // offsets in the packet: the message's first byte, and the byte after it
  uint32_t End = 0;
  int Number = 0;     // within the packet, from 1
  bool Lost = false;  // its store failed
  JournalStore Store;
};

// A message of the netmail area about to be moved to a conference area or BAD_MSGS.
struct JournalMove {
  std::string Source;
  FileIdentity SourceId;
  int16_t Number = 0;
  JournalStore Store;
};

struct JournalPacket {
  std::string Path;
  FileIdentity Id;
  bool HasSender = false;  // unpacked from an archive: the archive's node is the sender
  int16_t Net = 0, Node = 0;
  bool Ended = false;  // tossed to its end
  bool Done = false;   // ended as done (else rejected)
  std::vector<JournalMessage> Messages;
};

// A packet or archive whose mail was stored and that could not be removed afterwards: while it
// lies there it is not tossed or unpacked again.
struct JournalKept {
  std::string Path;
  FileIdentity Id;
  uint32_t Head = 0;  // how many of its first bytes Id's CRC covers
};

struct JournalArchive {
  std::string Path;
  FileIdentity Id;
  int16_t Net = 0, Node = 0;
  std::vector<std::string> Before;  // *.PKT of the current directory before the archiver ran
  bool Unpacked = false;            // the archiver has ended
  int Status = 0;
  bool AnyDone = false;  // one of its packets ended as done
};

// What a journal says. Reading stops at the first record that is cut short or damaged; the
// records before it count.
struct TossJournalContents {
  std::optional<JournalArchive> Archive;  // begun and not yet put away
  // Every packet begun, in order; one begun again is where it was begun last.
  std::vector<JournalPacket> Packets;
  std::vector<JournalMove> Moves;  // the netmail-area pass
  std::vector<JournalKept> Kept;   // one per path, the last record of it
  size_t WholeLength = 0;          // bytes up to the end of the last whole record
  // Bytes after that: a record cut short, garbage, or the zeros of room reserved for records.
  bool Damaged = false;
};

// False when `bytes` do not begin with the journal's mark; `out` then says nothing.
bool ParseTossJournal(std::span<const uint8_t> bytes, TossJournalContents& out);

// What the import's passes tell the journal of their work, as it happens; TossJournal below
// says what each call records. The passes always have one to tell: where no journal is kept
// (a store outside the import's passes), the one NoJournal() gives hears every call.
class ImportJournal {
 public:
  virtual ~ImportJournal() = default;

  virtual void Continue(const TossJournalContents& contents) = 0;
  virtual void BeginPacket(std::string_view path, const FileIdentity& id,
                           std::optional<NodeAddress> sender) = 0;
  virtual void AtPacketMessage(uint64_t start, uint64_t end, int number) = 0;
  virtual void StoreFailed() = 0;
  virtual void PacketEnded(bool done) = 0;
  virtual void PacketHandled() = 0;
  virtual void BeginArchive(std::string_view path, const FileIdentity& id, int16_t net,
                            int16_t node, const std::vector<std::string>& before) = 0;
  virtual void ArchiveUnpacked(int status) = 0;
  virtual void ArchiveHandled() = 0;
  virtual void AtNetmailMessage(std::string_view source, const FileIdentity& id,
                                int16_t number) = 0;
  virtual void NetmailPassHandled() = 0;
  virtual void WorkFinished() = 0;
  virtual void KeepUnremovable(const JournalKept& kept) = 0;
  virtual const JournalKept* KeptAt(std::string_view path) const = 0;
  virtual void ForgetKept(std::string_view path) = 0;
  virtual void BeforeStore(std::string_view directory, int16_t number, size_t size,
                           std::span<const uint8_t> header, const DupKey* key) = 0;
};

// The journal that keeps nothing: every call does nothing, and it knows of no kept file.
ImportJournal& NoJournal();

// Writes the journal of one run. Every method does nothing once a write has failed (the
// journal stays as far as it was written and is still removed at the end of the work), and
// nothing when no piece of work is in hand.
class TossJournal final : public ImportJournal {
 public:
  explicit TossJournal(platform::FileSystem& files, std::string path = kTossJournalName)
      : files_(files), path_(std::move(path)) {}
  ~TossJournal();
  TossJournal(const TossJournal&) = delete;
  TossJournal& operator=(const TossJournal&) = delete;

  // Takes up the journal that an earlier run left, as `contents` read it: records that follow
  // go after its last whole record, and the work it names stays in hand.
  void Continue(const TossJournalContents& contents) override;

  // A packet of the packet passes (the journal starts with the first): begun, each message
  // before its stores, its end once it is read to its end, and handled once it is deleted or
  // kept.
  void BeginPacket(std::string_view path, const FileIdentity& id,
                   std::optional<NodeAddress> sender) override;
  void AtPacketMessage(uint64_t start, uint64_t end, int number) override;
  // The store of the packet message just announced failed; the message was lost.
  void StoreFailed() override;
  void PacketEnded(bool done) override;
  void PacketHandled() override;

  // An archive: begun before the archiver runs, unpacked after it, handled once it is deleted
  // or kept.
  void BeginArchive(std::string_view path, const FileIdentity& id, int16_t net, int16_t node,
                    const std::vector<std::string>& before) override;
  void ArchiveUnpacked(int status) override;
  void ArchiveHandled() override;

  // The netmail-area pass: each echomail message before it is moved (the journal starts with
  // the first), and the end of the pass once its rings are written (the journal goes).
  void AtNetmailMessage(std::string_view source, const FileIdentity& id,
                        int16_t number) override;
  void NetmailPassHandled() override;

  // The work in hand, or what the journal an earlier run left named, is finished and every
  // ring it touched is written: the journal goes, or keeps only the packets and archives
  // that could not be removed.
  void WorkFinished() override;

  // A packet or archive whose mail was stored could not be removed: it stays in the journal
  // (in place of an earlier one of its path) until ForgetKept.
  void KeepUnremovable(const JournalKept& kept) override;
  // The kept entry for `path` (compared without regard to case), or nullptr.
  const JournalKept* KeptAt(std::string_view path) const override;
  void ForgetKept(std::string_view path) override;

  // Before the message file `directory`/`number` is written with `size` bytes beginning with
  // `header`; `key` is the duplicate key that went into the directory's ring, if one did.
  void BeforeStore(std::string_view directory, int16_t number, size_t size,
                   std::span<const uint8_t> header, const DupKey* key) override;

 private:
  enum class Source { kNone, kPacket, kNetmail };

  // Creates the journal unless it is open, beginning with the kept entries.
  bool Start();
  void AppendKept(const JournalKept& kept);
  // Starts record_ as a record of `type`; Append completes it and writes it.
  void Open(char type);
  void Append();
  // Puts `size` bytes at the end of the journal; false when they could not be.
  bool Put(const void* data, size_t size);
  // Ends the mapping, if there is one, and cuts the file after the last record.
  void Close();

  platform::FileSystem& files_;
  std::string path_;
  int handle_ = -1;
  long next_ = 0;  // where the next record goes
  // The mapped part of the file, from window_at_; none once mapping has failed.
  uint8_t* window_ = nullptr;
  long window_at_ = 0;
  size_t window_size_ = 0;
  bool plain_writes_ = false;
  bool reserved_ = false;  // room was reserved after the records: it goes at the close
  bool failed_ = false;
  bool archive_in_hand_ = false;
  bool packet_in_hand_ = false;
  Source source_ = Source::kNone;
  // The message the next store belongs to.
  uint64_t start_ = 0, end_ = 0;
  int number_ = 0;
  std::string netmail_source_;
  FileIdentity netmail_id_;
  int16_t netmail_number_ = 0;
  std::vector<uint8_t> record_;  // reused for every record
  std::vector<JournalKept> kept_;
  bool kept_on_disk_ = false;  // a closed journal holds only the kept entries
};

}  // namespace tarkel

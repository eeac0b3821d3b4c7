// tarkpost: options, the text, and the new message stored under the next free number.
#include "toolbox/tarkpost.h"

#include <charconv>
#include <cstdint>

#include "msgbase/dos_date.h"
#include "msgbase/message_dir.h"
#include "msgbase/text.h"
#include "platform/whole_file.h"
#include "toolbox/toolbox_start.h"

namespace tarkel::toolbox {
namespace {

// Writes one new message into an area's folder or the netmail folder. ReadOptions checks the
// command line first; Post then takes the lock, loads the configuration, finds the folder and only
// after that reads the text. The text gets CR line ends and, for netmail, control lines in front,
// and StoreMessage puts it with its header into a draft that is renamed to a free number. A
// failure on the way prints a line and comes back as a fatal Outcome, whose status RunTarkpost
// returns.
constexpr char kNetmailTag[] = "NETMAIL";
constexpr char kDefaultTo[] = "All";
// The message is written under this name in its folder and then renamed to its number, so
// that no reader ever sees half a message.
constexpr char kDraftName[] = "TARKPOST.$$$";
// Renames that find their number taken (by a writer outside the node lock) try the next one.
constexpr int kNumberTries = 100;

struct PostOptions {
  std::string AreasFile = kDefaultAreasFile;
  std::string From, To = kDefaultTo, Subject, InputFile, Target;
  // HasSubject and HasDestination record that the option was given, so an empty subject (-s "")
  // still counts as one.
  bool HasSubject = false, Private = false, KillSent = false;
  bool HasDestination = false;
  int16_t Zone = 0, Net = 0, Node = 0, Point = 0;
};

int Usage(std::FILE* log) {
  std::fprintf(log,
               "Usage: tarkpost [-c areas-file] [-f from] [-t to] -s subject [-p] [-i file] "
               "AREA-TAG\n"
               "       tarkpost [-c areas-file] [-f from] [-t to] -s subject [-p] [-k] [-i file] "
               "-d zone:net/node[.point] NETMAIL\n"
               "  The text is read from standard input (or the file of -i).\n");
  return kUsageStatus;
}

bool ReadOptions(const std::vector<std::string>& args, PostOptions& o, std::FILE* log) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // An option that needs a value but is the last word matches no branch below and ends as not
    // understood. A value is taken whatever it looks like: in "-s -p" the subject is "-p".
    const bool has_value = i + 1 < args.size();
    if (word.empty() || word[0] != '-') {
      // A second target is refused with the usage text alone.
      if (!o.Target.empty()) return false;
      o.Target = word;
    } else if (word == "-c" && has_value) {
      o.AreasFile = args[++i];
    } else if (word == "-f" && has_value) {
      o.From = args[++i];
    } else if (word == "-t" && has_value) {
      o.To = args[++i];
    } else if (word == "-s" && has_value) {
      o.Subject = args[++i];
      o.HasSubject = true;
    } else if (word == "-i" && has_value) {
      o.InputFile = args[++i];
    } else if (word == "-d" && has_value) {
      o.HasDestination = true;
      if (!ReadNetmailAddress(args[++i], o.Zone, o.Net, o.Node, o.Point)) {
        std::fprintf(log, "Not an address: '%s'\n", args[i].c_str());
        return false;
      }
    } else if (word == "-p") {
      o.Private = true;
    } else if (word == "-k") {
      o.KillSent = true;
    } else {
      std::fprintf(log, "Don't understand '%s'\n", word.c_str());
      return false;
    }
  }
  // The tag matches in any letter case. The comparison below works both ways: -d with an area tag
  // fails, and so does NETMAIL without -d. -k is accepted for netmail only.
  const bool netmail = EqualsIgnoreCase(o.Target, kNetmailTag);
  // The destination belongs to netmail, and netmail needs one.
  return !o.Target.empty() && o.HasSubject && netmail == o.HasDestination &&
         (netmail || !o.KillSent);
}

bool ReadNumberPart(std::string_view text, int16_t& out) {
  int value = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole part must be used up: "46x" stops from_chars at the x and is refused, as is a number
  // too large for int. On failure `out` keeps its old value.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0 ||
      value > kLastMessageNumber) {
    return false;
  }
  out = static_cast<int16_t>(value);
  return true;
}

// The whole of a stream.
bool ReadStream(std::FILE* in, std::string& out) {
  char chunk[65536];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) out.append(chunk, got);
  // fread gives 0 both at the end and on an error, so only ferror tells a complete text from one
  // cut short.
  return std::ferror(in) == 0;
}

// The text: from -i or standard input. Fatal when it cannot be read.
Outcome ReadInput(CommandContext& ctx, const PostOptions& o, std::FILE* input, std::string& out) {
  // With -i the input stream is not touched. An empty stream is no error and gives a message
  // without text.
  if (o.InputFile.empty()) {
    if (ReadStream(input, out)) return Outcome::Ok();
    std::fprintf(ctx.log, "Could not read the text from standard input - exiting\n");
    return Outcome::Fatal(kFatalStatus);
  }
  if (platform::ReadWholeFile(ctx.os.files, o.InputFile, out) != platform::WholeFileRead::kRead) {
    std::fprintf(ctx.log, "Could not read '%s' - exiting\n", o.InputFile.c_str());
    return Outcome::Fatal(kFatalStatus);
  }
  return Outcome::Ok();
}

// INTL always (the zones of both ends), then FMPT and TOPT where a point is involved.
std::string NetmailControlLines(const CommandContext& ctx, const PostOptions& o) {
  const SystemConfig& c = ctx.config;
  char line[96];
  // The destination comes first, then this node's first configured address. INTL has no place for
  // a point, so a destination of 2:280/464.3 gives 2:280/464 here and a TOPT line with 3. Each
  // line ends in CR, like the lines of the message text.
  std::snprintf(line, sizeof line, "\001INTL %d:%d/%d %d:%d/%d\r", o.Zone, o.Net, o.Node,
                c.Zones[0], c.Nets[0], c.Nodes[0]);
  std::string lines = line;
  if (o.Point > 0) {
    std::snprintf(line, sizeof line, "\001TOPT %d\r", o.Point);
    lines += line;
  }
  return lines;
}

StoredMessageHeader NewHeader(const CommandContext& ctx, const PostOptions& o, bool netmail) {
  StoredMessageHeader h;
  // An empty -f counts as no -f, and the sysop's name is used.
  CopyToField(h.FromUser, o.From.empty() ? ctx.kept.SysopName : o.From);
  CopyToField(h.ToUser, o.To);
  CopyToField(h.Subject, o.Subject);
  // The clock is read once, so the date text and both stamps name the same moment.
  const platform::LocalTime now = ctx.os.clock.Local(ctx.os.clock.Now());
  CopyToField(h.DateTime, PacketDateText(now));
  h.DateWritten = h.DateArrived = DosStampOf(now);
  h.OrigNet = ctx.config.Nets[0];
  h.OrigNode = ctx.config.Nodes[0];
  if (netmail) {
    // Only net and node go into the header here; zone and point travel in the control lines.
    h.DestNet = o.Net;
    h.DestNode = o.Node;
  }
  h.Attributes = static_cast<uint16_t>(kMsgLocal | (o.Private ? kMsgPrivate : 0) |
                                       (o.KillSent ? kMsgKillSent : 0));
  return h;
}

// Writes the message as a draft in `directory` and renames it to the next free number (2 in
// an empty folder: 1.MSG holds the high-water mark). Gives the number, or 0 after a line.
int16_t StoreMessage(CommandContext& ctx, const std::string& directory,
                     const StoredMessageHeader& header, const std::string& text) {
  // The draft lies in the target folder itself, so the rename that publishes it never has to move
  // it between folders.
  const std::string draft = directory + "/" + kDraftName;
  const MessageFileWrite written =
      WriteMessageFile(ctx.io, draft, platform::OpenMode::kCreate, header, text, true);
  if (written != MessageFileWrite::kOk) {
    (void)ctx.os.files.Remove(draft);
    std::fprintf(ctx.log, "Could not write %s - disk full? Nothing was stored, exiting\n",
                 draft.c_str());
    return 0;
  }
  int16_t highest = 0;
  HighestMessageNumber(ctx.os.files, directory, highest);
  // The count runs in int, so that highest + 1 cannot overflow int16_t. A highest number of 0 or 1
  // gives 2, and 41 gives 42. The loop ends at the last message number or after kNumberTries
  // renames, whichever comes first.
  for (int number = std::max<int>(highest + 1, 2), tries = 0;
       number <= kLastMessageNumber && tries < kNumberTries; ++number, ++tries) {
    // Any failed rename is taken to mean that the number is in use: if 42 is gone, 43 is tried.
    // This counts on Rename failing, not replacing, when the target exists.
    if (ctx.os.files.Rename(draft, MessagePath(directory, number)) == 0) {
      return static_cast<int16_t>(number);
    }
  }
  (void)ctx.os.files.Remove(draft);
  std::fprintf(ctx.log, "No free message number in %s - exiting\n", directory.c_str());
  return 0;
}

Outcome Post(ToolboxRun& run, const PostOptions& o, std::FILE* input) {
  CommandContext& ctx = run.ctx;
  // The order matters: the lock comes before anything in the message base is looked at, and the
  // configuration must be loaded before NetmailDir, the area list and the node's address are used.
  if (Outcome out = TakeToolboxLock(run); out.fatal) return out;
  if (Outcome out = RefuseBeforeUnfinishedImport(run); out.fatal) return out;
  if (Outcome out = LoadNodeConfiguration(run, o.AreasFile); out.fatal) return out;
  const bool netmail = EqualsIgnoreCase(o.Target, kNetmailTag);
  std::string directory = ctx.config.NetmailDir;
  if (!netmail) {
    // The tag is looked up before the text is read, so a wrong tag fails without waiting for
    // standard input.
    const AreaEntry* area = FindAreaByTag(ctx, o.Target);
    if (area == nullptr) {
      std::fprintf(ctx.log, "Unknown area tag '%s' - nothing written\n", o.Target.c_str());
      return Outcome::Fatal(kFatalStatus);
    }
    directory = area->Directory;
  }
  std::string input_text;
  if (Outcome out = ReadInput(ctx, o, input, input_text); out.fatal) return out;
  std::string text = MessageTextOf(input_text);
  if (netmail) text = NetmailControlLines(ctx, o) + text;
  const int16_t number = StoreMessage(ctx, directory, NewHeader(ctx, o, netmail), text);
  // Numbers start at 2, so 0 can stand for failure; StoreMessage has already printed the reason.
  if (number == 0) return Outcome::Fatal(kFatalStatus);
  std::fprintf(ctx.log, "Wrote %s/%d.MSG\n", directory.c_str(), number);
  return Outcome::Ok();
}

}  // namespace

std::string MessageTextOf(std::string_view input) {
  std::string text;
  text.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    // The CR of a CR LF pair is dropped and its LF then becomes the CR, so "a\r\nb\nc" turns into
    // "a\rb\rc". A CR without an LF after it, also at the very end, is kept.
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    text += input[i] == '\n' ? '\r' : input[i];
  }
  return text;
}

bool ReadNetmailAddress(std::string_view text, int16_t& zone, int16_t& net, int16_t& node,
                        int16_t& point) {
  // For "2:280/464.3" the colon is at 1 and the slash at 5, which leaves "280" as the net and
  // "464.3" as the rest. A slash before the colon is refused, which also keeps the length of the
  // net part from going below zero.
  const size_t colon = text.find(':'), slash = text.find('/');
  if (colon == std::string_view::npos || slash == std::string_view::npos || slash < colon) {
    return false;
  }
  const std::string_view rest = text.substr(slash + 1);
  const size_t dot = rest.find('.');
  point = 0;
  // Zone 0 is refused, while net, node and point may be 0. A dot with nothing after it fails,
  // since an empty part is no number. The parts are stored as they are read, so after false some
  // outputs may already have changed.
  return ReadNumberPart(text.substr(0, colon), zone) && zone > 0 &&
         ReadNumberPart(text.substr(colon + 1, slash - colon - 1), net) &&
         ReadNumberPart(rest.substr(0, dot), node) &&
         (dot == std::string_view::npos || ReadNumberPart(rest.substr(dot + 1), point));
}

int RunTarkpost(const std::vector<std::string>& args, platform::Platform& os, std::FILE* input,
                std::FILE* log) {
  PostOptions options;
  // A bad command line ends here, before the lock is taken or any input is read.
  if (!ReadOptions(args, options, log)) {
    const int status = Usage(log);
    std::fflush(log);
    return status;
  }
  ToolboxRun run(os, log);
  const Outcome out = Post(run, options, input);
  std::fflush(log);
  return out.fatal ? out.status : 0;
}

}  // namespace tarkel::toolbox

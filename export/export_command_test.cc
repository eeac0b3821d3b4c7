/*
 * Runs the export command from its command words to its results in a temporary node directory with
 * real files, while the archiver, the clock and the environment are fakes. A test writes the
 * configuration, the areas file and any messages, calls Run or RunWords, and then checks the
 * outcome, the log, the settings left in the context, or the packets and archives on disk. The log
 * and kept_ carry over from one run to the next within a test, but the context is built anew for
 * each run. Tests that run more than once therefore note the log's length first and compare only
 * what follows.
 */
#include "export/export_command.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "msgbase/buffered_file.h"
#include "msgbase/text.h"
#include "platform/posix_file_system.h"
#include "platform/testing/fake_host.h"
#include "platform/testing/fake_process_runner.h"
#include "platform/testing/fixed_clock.h"
#include "platform/testing/temp_dir.h"
#include "run/command_context.h"

namespace tarkel {
namespace {

using platform::OpenMode;

// The host file system, with a record of every open: path and mode.
class RecordingFileSystem : public platform::PosixFileSystem {
 public:
  // The open is recorded before it is tried, so failed opens count too. Paths are stored in upper
  // case, which lets CountOpens match a file whatever letter case the command used for it.
  int Open(std::string_view path, OpenMode mode) override {
    opens.push_back({UpperCased(path), mode});
    return PosixFileSystem::Open(path, mode);
  }
  // Counts opens of one path in exactly one mode, so creating a packet and opening it again later
  // can be told apart.
  int CountOpens(const std::string& path, OpenMode mode) const {
    int n = 0;
    for (const auto& [p, m] : opens) n += (p == UpperCased(path) && m == mode) ? 1 : 0;
    return n;
  }
  std::vector<std::pair<std::string, OpenMode>> opens;
};

// Low byte first, as the message header stores its numbers: 100 gives the bytes 64 00 and 0x0100
// gives 00 01.
std::string Le16(int v) {
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}
// Cuts or pads with NULs to exactly `size` bytes, so the fields behind it keep their offsets. Text
// that fills the whole field has no terminating NUL.
std::string Field(const std::string& text, size_t size) {
  std::string out = text.substr(0, size);
  out.resize(size, '\0');
  return out;
}

// A message written on this system (local attribute, from our primary address 100/10).
std::string LocalMessage(const std::string& text) {
  // The pieces must add up to the 190-byte header that precedes the text: 36 + 36 + 72 + 20 = 164
  // for the strings, 12 for six numbers, 8 zero bytes, and 6 for the last three numbers. Node 10
  // lands at offset 168, net 100 at 172 and the attribute word 0x0100 at 186. A field added or
  // resized here would shift all that follows.
  return Field("Joe", 36) + Field("All", 36) + Field("Hi", 72) + Field("14 Dec 26 09:00:00", 20) +
         Le16(0) + Le16(0) + Le16(10) + Le16(0) + Le16(100) + Le16(0) + std::string(8, '\0') +
         Le16(0) + Le16(0x0100) + Le16(0) + text;
}

// The search resumes one character after each match, so overlapping matches count as well: "aa"
// occurs twice in "aaa".
size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A node directory in a temporary directory: CONFIG.DOG (found through SEADOG) for 100/10
// with the netmail directory NETMAIL, and the areas file AREAS.BBS; the archiver is a stand-in
// that appends the packet to the archive; the clock stands at Monday 2026-12-14 09:07:00.
class ExportCommandTest : public ::testing::Test {
 protected:
  // The log stream has to exist before the first run, because RunWords hands log_ to the context.
  void SetUp() override {
    host_.SetVariable("SEADOG", dir_.path());
    log_ = open_memstream(&log_text_, &log_size_);
    dir_.MakeDir("NETMAIL");
    WriteConfig("NODE 100/10");
    runner_.SetAction([this](const std::vector<std::string>& words) {
      // The archiver's last word is the packet and the one before it the archive. Plain appending
      // leaves the packet's bytes readable in the archive, which is what lets tests search
      // archives for AREA lines and end markers.
      return AppendFile(words[words.size() - 2], words.back());
    });
  }
  // The context goes first because it was given log_. The text is freed only after fclose, which
  // may still write to the buffer or move it.
  void TearDown() override {
    ctx_.reset();
    std::fclose(log_);
    std::free(log_text_);
  }

  // Rewrites the whole file, so a test can change its own addresses between runs by passing
  // another NODE line.
  void WriteConfig(const std::string& node_line) {
    dir_.Write("CONFIG.DOG", "NET 100\r\n" + node_line + "\r\nMAIL " + dir_.Path("NETMAIL") + "\r\n");
  }
  // Area lines "<tag> <nodes...>"; each area gets the directory of its tag.
  void WriteAreas(const std::vector<std::string>& lines) {
    // The first line supplies two texts: the part before the '!' becomes the origin text "Test
    // Board" and the part after it the sysop name "Test Sysop".
    std::string text = "Test Board ! Test Sysop\r\n";
    for (const std::string& line : lines) {
      // A line without a blank is all tag: find returns npos and substr then takes the whole line.
      // This is how an area without nodes is written.
      const std::string tag = line.substr(0, line.find(' '));
      if (!dir_.Exists(tag)) dir_.MakeDir(tag);
      text += dir_.Path(tag) + " " + line + "\r\n";
    }
    dir_.Write("AREAS.BBS", text);
  }

  // Runs one command: EXPORT, the areas file, then `options`.
  Outcome Run(const std::vector<std::string>& options, bool command_file_mode = false) {
    std::vector<std::string> words = {"EXPORT", dir_.Path("AREAS.BBS")};
    words.insert(words.end(), options.begin(), options.end());
    return RunWords(words, command_file_mode);
  }
  Outcome RunWords(const std::vector<std::string>& words, bool command_file_mode = false) {
    // The new context is built before the old one is destroyed. References taken from ctx() in an
    // earlier run dangle after this line, whereas kept_ passes its contents on to the new run.
    ctx_ = std::make_unique<CommandContext>(kept_, os_, io_, log_, command_file_mode);
    return RunExportCommand(*ctx_, words);
  }
  CommandContext& ctx() { return *ctx_; }

  // The stream updates log_text_ and log_size_ only on a flush or close, so without the fflush the
  // string could be stale. The result covers all runs of the test so far.
  std::string Log() {
    std::fflush(log_);
    return std::string(log_text_, log_size_);
  }
  // A file that cannot be opened reads as "<missing>", which keeps it distinct from an empty file.
  std::string Read(const std::string& path) {
    std::string out;
    const int h = files_.Open(path, OpenMode::kRead);
    if (h < 0) return "<missing>";
    char chunk[512];
    long n = 0;
    while ((n = files_.Read(h, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
    files_.Close(h);
    return out;
  }
  // The return value serves as the archiver's exit status: 0 when the packet was appended, 9 when
  // either file could not be opened.
  int AppendFile(const std::string& to, const std::string& from) {
    const std::string bytes = Read(from);
    const int h = files_.Open(to, OpenMode::kAppend);
    if (bytes == "<missing>" || h < 0) return 9;
    files_.Write(h, bytes.data(), bytes.size());
    files_.Close(h);
    return 0;
  }
  // In upper case because the command logs the netmail path that way.
  std::string Netmail() { return UpperCased(dir_.Path("NETMAIL")); }

  // Nets and nodes of an area's node list, "100/5 100/10".
  static std::string NodesOf(const AreaEntry& area) {
    std::string out;
    for (int i = 0; i < area.NodeCount; ++i) {
      const size_t k = static_cast<size_t>(i);
      if (!out.empty()) out += ' ';
      out += std::to_string(area.Nets[k]) + "/" + std::to_string(area.Nodes[k]);
      // After a run no area may still refer to an open packet, so each test that lists nodes
      // checks this along the way.
      EXPECT_EQ(-1, area.PacketHandles[k]);
    }
    return out;
  }

  platform::testing::TempDir dir_;
  RecordingFileSystem files_;
  platform::testing::FakeHost host_;
  platform::testing::FakeProcessRunner runner_;
  platform::testing::FixedClock clock_ = platform::testing::FixedClock::At(2026, 12, 14, 9, 7, 0);
  // Members are initialised in the order of their declaration, so the file system and the fakes
  // must stay above os_ and io_, which are built from them.
  platform::Platform os_{files_, runner_, clock_, host_};
  BufferedFiles io_{files_};
  // Lives as long as the fixture, so successive runs in one test see it as successive commands of
  // one session would.
  KeptBetweenCommands kept_;

 private:
  // The stream allocates this buffer, and the fixture must release it with free.
  char* log_text_ = nullptr;
  size_t log_size_ = 0;
  std::FILE* log_ = nullptr;
  // Null until the first run, so ctx() may be called only after Run or RunWords.
  std::unique_ptr<CommandContext> ctx_;
};

// The settings an option can change, as one line.
std::string Describe(const CommandContext& ctx, const std::string& top) {
  const RunSettings& s = ctx.settings;
  // Replaces the temporary directory at the start of a path with "<d>", so the expected line does
  // not depend on where the test runs: the node directory itself becomes "<d>/", while "ARC/"
  // stays as it is.
  auto dir = [&](const std::string& d) {
    return d.rfind(top, 0) == 0 ? "<d>" + d.substr(top.size()) : d;
  };
  std::string arc;
  for (const std::string& w : s.ArchiverWords) arc += (arc.empty() ? "" : " ") + w;
  char text[512];
  std::snprintf(text, sizeof text,
                "net=%d direct=%d flow=%d only=%d letters=%d attrs=%04x kludge=%d max=%d np=%d "
                "nf=%d tiny=%d progress=%d replies=%d path=%d hwf=%d noarcdir=%d seen=%d "
                "arc=[%s]/%d out=%s arcdir=%s",
                s.ExportAsNetmail, s.DirectOutbound, s.FlowFileAttach, s.ArcmailOnly,
                s.ArchiveLetters, s.OutboundAttributes, s.KludgeLines, s.MaxMessages,
                s.NoPrivateEcho, s.NoForwarding, s.TinySeenBy, s.ShowProgress, s.PrivateReplies,
                s.WritePath, s.HighWaterField, s.NoArchiveDir, s.OwnSeenByCount, arc.c_str(),
                s.ArchiverWordCount, dir(ctx.kept.OutboundDir).c_str(),
                dir(ctx.kept.ArchiveDir).c_str());
  return text;
}

// Three own addresses are configured so that the SEEN-BY count has room to move: it is 2 by
// default, -S 0 gives 1, and -S 5 stops at 3.
TEST_F(ExportCommandTest, OptionTable) {
  WriteConfig("NODE 100/10 100/7 100/20");
  WriteAreas({});
  const std::string defaults =
      "net=1 direct=0 flow=0 only=0 letters=1 attrs=0000 kludge=0 max=32000 np=0 nf=0 tiny=0 "
      "progress=1 replies=0 path=1 hwf=0 noarcdir=1 seen=2 arc=[]/0 out=<d>/ arcdir=<d>/";
  // The archiver option takes all the words after it. In "-I -A pkarc -Q" the -Q therefore ends up
  // in the archiver's two words and progress stays 1, while a bare -a falls back to PKARC -OCT A.
  // A limit that does not start with a number, such as x5, reads as 0.
  const struct {
    std::vector<std::string> options;
    std::map<std::string, std::string> changes;  // made to the defaults line
  } cases[] = {
      {{}, {}},
      {{"-!"}, {{"only=0", "only=1"}}},
      {{"-a"}, {{"net=1", "net=0"}, {"arc=[]/0", "arc=[PKARC -OCT A]/3"}}},
      {{"-A", "PKPAK", "-a", "-x"}, {{"net=1", "net=0"}, {"arc=[]/0", "arc=[PKPAK -a -x]/3"}}},
      {{"-I", "-A", "pkarc", "-Q"},
       {{"net=1", "net=0"}, {"flow=0", "flow=1"}, {"arc=[]/0", "arc=[pkarc -Q]/2"}}},
      {{"-b", "-C", "-h", "-g", "-k", "-q", "-r", "-t"},
       {{"letters=1", "letters=0"}, {"attrs=0000", "attrs=0202"}, {"path=1", "path=0"},
        {"kludge=0", "kludge=1"}, {"progress=1", "progress=0"}, {"replies=0", "replies=1"},
        {"tiny=0", "tiny=1"}}},
      {{"-m", "5", "-S", "0"}, {{"max=32000", "max=5"}, {"seen=2", "seen=1"}}},
      {{"-M", "x5"}, {{"max=32000", "max=0"}}},
      {{"-M", " -7"}, {{"max=32000", "max=-7"}}},
      {{"-s", "5"}, {{"seen=2", "seen=3"}}},  // capped at the three own addresses
      {{"-np"}, {{"np=0", "np=1"}}},
      {{"-NF"}, {{"nf=0", "nf=1"}}},
      {{"-n", "-nx"}, {}},
      {{"-1"}, {{"hwf=0", "hwf=1"}}},
      {{"-1", "-0"}, {}},
      {{"-D", "ARC"}, {{"noarcdir=1", "noarcdir=0"}, {"arcdir=<d>/", "arcdir=ARC/"}}},
      {{"-d", "C:\\ARC\\"}, {{"noarcdir=1", "noarcdir=0"}, {"arcdir=<d>/", "arcdir=C:\\ARC\\"}}},
      {{"-O", "OUT"},
       {{"net=1", "net=0"}, {"direct=0", "direct=1"}, {"out=<d>/", "out=OUT/"},
        {"arcdir=<d>/", "arcdir=OUT/"}}},
      {{"-P", "PKT/"}, {{"out=<d>/", "out=PKT/"}}},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const std::string& w : c.options) trace += w + " ";
    SCOPED_TRACE(trace);
    std::string want = defaults;
    // Each key must occur in the defaults line, since replace throws on npos. Only the first
    // occurrence changes, so a key has to be long enough to hit the right field.
    for (const auto& [from, to] : c.changes) want.replace(want.find(from), from.size(), to);
    // The cases share kept_, so they also show that directories do not leak into the next command:
    // after -O OUT, the -P case expects the archive directory to be the node directory again.
    const Outcome o = Run(c.options);
    EXPECT_FALSE(o.fatal) << Log();
    EXPECT_EQ(0, o.status);
    EXPECT_EQ(want, Describe(ctx(), dir_.path()));
  }
}

TEST_F(ExportCommandTest, RefusedCommandLines) {
  WriteAreas({});
  const std::string usage =
      "Usage: TK2 EXPORT file -c/h -k -t -d dir -p dir -m max# -n[p/f] -s # -a arccmd\n";
  // Only the end of the log is compared, because other output comes before the refusal.
  const struct {
    std::vector<std::string> options;
    std::string tail;
  } cases[] = {
      {{"EXTRA"}, usage},
      {{"-Q", "EXTRA"}, usage},
      {{"-Z"}, "Don't understand '-Z'\n" + usage},
      {{"-2"}, "Don't understand '-2'\n" + usage},
      {{"-"}, "Don't understand '-'\n" + usage},
      {{"-e"}, "Don't understand '-e'\n" + usage},
      {{"-I"}, "Cannot use -I without -A - exiting\n"},
      {{"-M"}, usage},  // the argument is missing
      {{"-F", "NOFILE"}, "Cannot open 'NOFILE' for input - exiting\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.front());
    const size_t mark = Log().size();
    const Outcome o = Run(c.options);
    EXPECT_TRUE(o.fatal);
    EXPECT_EQ(2, o.status);
    const std::string log = Log().substr(mark);
    // Guards the subtraction below: with a log shorter than the tail, the unsigned difference
    // would wrap around and substr would throw.
    ASSERT_GE(log.size(), c.tail.size());
    EXPECT_EQ(c.tail, log.substr(log.size() - c.tail.size()));
  }
}

TEST_F(ExportCommandTest, AreasFileNameDefaultsToAreasBbs) {
  // The test runs elsewhere than the node directory, so AREAS.BBS is not found there.
  for (const auto& words : {std::vector<std::string>{"EXPORT"},
                            std::vector<std::string>{"SCAN", "-Q"}}) {
    // Neither command line names a file: the first ends after the command word, and in the second
    // the word that follows starts with '-' and is taken as an option.
    const size_t mark = Log().size();
    const Outcome o = RunWords(words);
    EXPECT_EQ(2, o.status);
    EXPECT_EQ("Exporting Messages from Tarkel System:\n\n"
              "No AREAS file specified, using AREAS.BBS as default\n"
              "Could not process AREAS file\n",
              Log().substr(mark));
  }
  // The context is that of the SCAN run here. Its -Q took effect although no file name came before
  // it and the run then failed.
  EXPECT_EQ(0, ctx().settings.ShowProgress);
}

TEST_F(ExportCommandTest, NoMailerConfiguration) {
  host_.SetVariable("SEADOG", dir_.Path("NOWHERE"));
  WriteAreas({});
  const Outcome o = Run({});
  EXPECT_TRUE(o.fatal);
  EXPECT_EQ(2, o.status);
  EXPECT_NE(std::string::npos, Log().find("Can't find a SEAdog CONFIG.DOG, or a Fido MAIL.SYS file\n"));
}

TEST_F(ExportCommandTest, OwnAddressesLoseOneCopyEach) {
  WriteAreas({"ECHO 100/5 200/1"});
  // An address listed more than once loses a single repeat, not all of them: 10 10 7 7 10 becomes
  // 10 7 10, and three times 10 becomes two. After that, the first own addresses, two by default
  // and one with -S 0, are merged into the area's nodes by net and node. With 100/10 and 100/7,
  // the list 100/5 200/1 becomes 100/5 100/7 100/10 200/1.
  const struct {
    std::string node_line;
    std::vector<std::string> options;
    std::string own;
    std::string echo_nodes;
  } cases[] = {
      {"NODE 100/10 100/10 100/7", {}, "100/10 100/7", "100/5 100/7 100/10 200/1"},
      {"NODE 100/10 100/10 100/10", {}, "100/10 100/10", "100/5 100/10 100/10 200/1"},
      {"NODE 100/10 100/10 100/7 100/7 100/10", {}, "100/10 100/7 100/10",
       "100/5 100/7 100/10 200/1"},
      {"NODE 100/10 100/7 100/20", {"-S", "0"}, "100/10 100/7 100/20", "100/5 100/10 200/1"},
      {"NODE 100/10 100/7", {"-S", "5"}, "100/10 100/7", "100/5 100/7 100/10 200/1"},
      {"NODE 100/10", {}, "100/10", "100/5 100/10 200/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node_line);
    WriteConfig(c.node_line);
    std::vector<std::string> options = c.options;
    // With -! the areas are loaded but not scanned, which is enough to inspect the node lists.
    options.push_back("-!");
    ASSERT_FALSE(Run(options).fatal) << Log();
    std::string own;
    for (int i = 0; i < ctx().config.AddressCount; ++i) {
      const size_t k = static_cast<size_t>(i);
      own += (own.empty() ? "" : " ") + std::to_string(ctx().config.Nets[k]) + "/" +
             std::to_string(ctx().config.Nodes[k]);
    }
    EXPECT_EQ(c.own, own);
    ASSERT_EQ(1u, ctx().areas.Areas.size());
    EXPECT_EQ(c.echo_nodes, NodesOf(ctx().areas.Areas[0]));
  }
}

TEST_F(ExportCommandTest, DefaultOriginTextAndSysopName) {
  dir_.Write("AREAS.BBS", "; nothing but a comment\r\n");
  // Set beforehand to show that a file without a header line brings in the default text and does
  // not leave the earlier command's text in place.
  kept_.OriginText = "From an earlier command";
  ASSERT_FALSE(Run({"-!"}).fatal) << Log();
  EXPECT_EQ("Unknown Board - Node", kept_.OriginText);
  EXPECT_EQ("Sysop of 100/10", kept_.SysopName);
}

TEST_F(ExportCommandTest, SelectionFileMarksAreasByTagPrefix) {
  WriteAreas({"ECHO 200/1", "ECHO1 200/1", "ECHOS 200/1", "OTHER 200/1"});
  // An area is selected when its tag is a prefix of a line in the file, in any letter case. The
  // line "echo1" therefore selects ECHO and ECHO1 but not ECHOS, and an empty file selects
  // nothing. In the last case the 199 x's form one piece and OTHER the next, which then matches.
  const struct {
    std::string file;
    std::string selected;
  } cases[] = {
      {"echo1\r\nnothing\r\n", "ECHO ECHO1"},
      {"ECHOS", "ECHO ECHOS"},
      {"", ""},
      // A line longer than 199 characters is read in pieces, each taken as a line.
      {std::string(199, 'x') + "OTHER\r\n", "OTHER"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    dir_.Write("SELECT.LST", c.file);
    files_.ForgetCachedNames();
    ASSERT_FALSE(Run({"-F", dir_.Path("SELECT.LST"), "-!"}).fatal) << Log();
    std::string selected;
    for (const AreaEntry& area : ctx().areas.Areas) {
      // Areas that were not selected stay in the table and are only flagged, so the flag has to be
      // tested here.
      if ((area.Flags & kNotSelected) == 0) selected += (selected.empty() ? "" : " ") + area.Tag;
    }
    EXPECT_EQ(c.selected, selected);
  }
}

TEST_F(ExportCommandTest, ArcmailOnlyRunPrintsTheSummary) {
  // The higher number is written first and 2 is left out, so the logged 3 can be neither the file
  // count nor the last file written.
  dir_.Write("NETMAIL/3.MSG", LocalMessage(""));
  dir_.Write("NETMAIL/1.MSG", LocalMessage(""));
  WriteAreas({"ECHO 200/1"});
  ASSERT_EQ(0, Run({"-!"}).status);
  EXPECT_EQ("Exporting Messages from Tarkel System:\n\n"
            "MAIL area '" + Netmail() + "' has highest message 3\n"
            "\nExporting 0 messages created 0 outbound messages and took 00:00:00\n",
            Log());

  // With -A the packets left by an earlier run are archived; the archiver took 1:02:05.
  dir_.Write("00c80001.FS$", "PKT");
  // dir_ writes the packet without going through files_, so the names files_ cached in the first
  // run are dropped before the second one looks for it.
  files_.ForgetCachedNames();
  runner_.SetAction([this](const std::vector<std::string>& words) {
    // 3725 seconds are 3600 + 2 * 60 + 5, or 01:02:05. Time moves only inside the archiver, so the
    // export's own time must stay at 00:00:00.
    clock_.Advance(3725);
    return AppendFile(words[words.size() - 2], words.back());
  });
  const size_t mark = Log().size();
  ASSERT_EQ(0, Run({"-!", "-A"}).status);
  EXPECT_EQ("Exporting Messages from Tarkel System:\n\n"
            "MAIL area '" + Netmail() + "' has highest message 3\n"
            "Scanning for old ARCmail\n"
            "Zapping sent ARCmail to 0 length\n"
            "ARCmailing to 200/1\n"
            "Creating new archive '" + dir_.path() + "/ff9c0009.MO1'and new MAIL:0004.MSG\n"
            "\nExporting 0 messages created 0 outbound messages and took 00:00:00\n"
            "ARCmailing the packets took 01:02:05\n",
            Log().substr(mark));
  // The archive is named after the differences between the two addresses in hex: 100 - 200 = -100
  // is ff9c and 10 - 1 = 9 is 0009. MO comes from the Monday on the clock. For 200/2 the second
  // half becomes 0008.
  EXPECT_EQ("PKT", Read(dir_.Path("ff9c0009.MO1")));
  EXPECT_EQ(1u, runner_.runs().size());
}

TEST_F(ExportCommandTest, PacketsPassFromAreaToAreaWhileTheNodeStaysListed) {
  // 200/1 is listed by A, B and D; 200/2 by B and C.
  WriteAreas({"A 200/1", "B 200/1 200/2", "C 200/2", "D 200/1"});
  for (const char* tag : {"A", "B", "C", "D"}) {
    // Messages start at 2 because 1.MSG is where an area's scan keeps its high-water mark.
    dir_.Write(std::string(tag) + "/2.MSG", LocalMessage(std::string("Text of ") + tag + "\r\n"));
  }
  files_.ForgetCachedNames();
  const Outcome o = Run({"-Q", "-A"});
  ASSERT_FALSE(o.fatal) << Log();
  EXPECT_EQ(0, o.status);

  // 200/1: created in A, kept open through B, finished after B and reopened in D.
  const std::string p1 = dir_.Path("00c80001.FS$");
  const std::string p2 = dir_.Path("00c80002.FS$");
  // A read-write open means that an existing packet was opened again. C does not list 200/1, so
  // its packet is closed there and D has to reopen it, while B and C follow each other and need
  // only one open for 200/2.
  EXPECT_EQ(1, files_.CountOpens(p1, OpenMode::kCreate));
  EXPECT_EQ(1, files_.CountOpens(p1, OpenMode::kReadWrite));
  EXPECT_EQ(1, files_.CountOpens(p2, OpenMode::kCreate));
  EXPECT_EQ(0, files_.CountOpens(p2, OpenMode::kReadWrite));

  const std::string archive1 = Read(dir_.Path("ff9c0009.MO1"));
  const std::string archive2 = Read(dir_.Path("ff9c0008.MO1"));
  EXPECT_EQ(1u, CountOf(archive1, "AREA:A\r"));
  EXPECT_EQ(1u, CountOf(archive1, "AREA:B\r"));
  EXPECT_EQ(0u, CountOf(archive1, "AREA:C\r"));
  EXPECT_EQ(1u, CountOf(archive1, "AREA:D\r"));
  // D's message must stand behind B's, which shows that the reopened packet was extended and not
  // started afresh.
  EXPECT_LT(archive1.find("AREA:B\r"), archive1.find("AREA:D\r"));
  EXPECT_EQ(std::string(2, '\0'), archive1.substr(archive1.size() - 2));
  EXPECT_EQ(1u, CountOf(archive2, "AREA:B\r"));
  EXPECT_EQ(1u, CountOf(archive2, "AREA:C\r"));
  EXPECT_EQ(2u, runner_.runs().size());

  // Four messages give five copies because B's message goes to both nodes: 1 + 2 + 1 + 1.
  const std::string log = Log();
  EXPECT_NE(std::string::npos,
            log.find("\nExporting 4 messages created 5 outbound messages and took 00:00:00\n"
                     "ARCmailing the packets took 00:00:00\n"));
}

TEST_F(ExportCommandTest, MessageLimitStopsTheAreaLoopButStillArchives) {
  WriteAreas({"A 200/1", "B 200/1"});
  dir_.Write("A/2.MSG", LocalMessage("one\r\n"));
  dir_.Write("A/3.MSG", LocalMessage("two\r\n"));
  dir_.Write("B/2.MSG", LocalMessage("three\r\n"));
  files_.ForgetCachedNames();
  // The limit of 1 is reached at A's first message, so 3.MSG stays unsent and B is not entered.
  // Status 1 without the fatal flag reports the early stop, and the packet already begun is still
  // closed and archived.
  const Outcome o = Run({"-M", "1", "-Q", "-A"});
  EXPECT_FALSE(o.fatal);
  EXPECT_EQ(1, o.status);
  const std::string archive = Read(dir_.Path("ff9c0009.MO1"));
  EXPECT_EQ(1u, CountOf(archive, "AREA:A\r"));
  EXPECT_EQ(0u, CountOf(archive, "AREA:B\r"));
  EXPECT_EQ(std::string(2, '\0'), archive.substr(archive.size() - 2));
  EXPECT_FALSE(dir_.Exists("B/1.MSG"));  // B was never scanned
  EXPECT_NE(std::string::npos, Log().find("Maximum message count exceeded - exiting\n"));
}

TEST_F(ExportCommandTest, AreasWithoutNodesOfTheirOwn) {
  // LONELY has no nodes and is passed over without a word, whereas ROUTETHRU has none either and
  // is scanned all the same. MAIL_DIR has a node but is refused while export goes out as netmail.
  WriteAreas({"LONELY", "MAIL_DIR 200/1", "ROUTETHRU"});
  ASSERT_FALSE(Run({}).fatal) << Log();
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("Area MAIL_DIR not going to ARCmail - not processed\n"));
  EXPECT_EQ(std::string::npos, log.find("'LONELY'"));
  EXPECT_NE(std::string::npos, log.find("No messages to process in message area 'ROUTETHRU'\n"));
  // A scan would have left a 1.MSG behind, so its absence shows that neither area was scanned.
  EXPECT_FALSE(dir_.Exists("LONELY/1.MSG"));
  EXPECT_FALSE(dir_.Exists("MAIL_DIR/1.MSG"));

  // In packet mode the MAIL_DIR area is scanned.
  ASSERT_FALSE(Run({"-A"}).fatal) << Log();
  EXPECT_NE(std::string::npos, Log().find("No messages to process in message area 'MAIL_DIR'\n"));
}

TEST_F(ExportCommandTest, AliasAreaIsScannedAgainAndFindsNothingNew) {
  // The areas file is written by hand because WriteAreas would give each tag a directory of its
  // own, and here A and B must share one.
  dir_.MakeDir("A");
  dir_.Write("AREAS.BBS", "Test Board\r\n" + dir_.Path("A") + " A 200/1\r\n" + dir_.Path("A") +
                              " B 200/2\r\n");
  dir_.Write("A/2.MSG", LocalMessage("Text\r\n"));
  ASSERT_FALSE(Run({"-Q", "-A"}).fatal) << Log();
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("Processing messages numbered 2-2 in message area 'A'\n"));
  EXPECT_NE(std::string::npos, log.find("No messages to process in message area 'B'\n"));
  EXPECT_EQ(1u, CountOf(Read(dir_.Path("ff9c0009.MO1")), "AREA:A\r"));
  // 200/2 has its copy under B's own tag although B's scan found nothing, so that copy was made
  // while 2.MSG was being handled for A.
  EXPECT_EQ(1u, CountOf(Read(dir_.Path("ff9c0008.MO1")), "AREA:B\r"));
}

TEST_F(ExportCommandTest, CommandFileModeReleasesTheAreaTable) {
  WriteAreas({"ECHO 200/1"});
  // In command file mode the area table is emptied when the command ends, while the sysop name and
  // origin text in kept_ remain for the commands that follow.
  const Outcome o = Run({"-!"}, true);
  EXPECT_FALSE(o.fatal);
  EXPECT_EQ(0, o.status);
  EXPECT_TRUE(ctx().areas.Areas.empty());
  EXPECT_EQ("Test Sysop", kept_.SysopName);
  EXPECT_EQ("Test Board", kept_.OriginText);
}

}  // namespace
}  // namespace tarkel

// IMPORT killed with SIGKILL (it and the archiver it runs) at chosen moments of a toss over
// several packets, a loose packet, echomail lying in the netmail area and an ARCmail archive,
// then run again: every message of the input ends up stored with its whole text, at most one
// extra copy per kill appears, nothing is left behind (no packet, no journal), and the
// duplicate rings know every stored message. The moments are the program's own system calls:
// it runs under ptrace, stopping at each one, and a seeded generator picks the stop at which
// it is killed, spread over the whole of a clean run. Where tracing is not allowed (a container
// without the capability), the moments are times instead, spread over a clean run's duration.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_support.h"
#include "tests/process_kill.h"

namespace tarkel::e2e {
namespace {

constexpr size_t kHeaderSize = 190;
constexpr int kTrials = 50;
constexpr char kJournal[] = "TARKTOSS.$$$";

std::string Json(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += std::string("\\") + c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", c);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A stored message: header (from 0, to 36, subject 72, date 144, destination node 166, origin
// node 168, origin net 172, destination net 174) and text.
std::string StoredMessage(const std::string& subject, const std::string& text) {
  std::string h(kHeaderSize, '\0');
  h.replace(0, 3, "Ann");
  h.replace(36, 3, "All");
  h.replace(72, subject.size(), subject);
  h.replace(144, 18, "14 Dec 26 09:07:00");
  h[166] = 5;    // to 100/5, us
  h[168] = 3;    // from 100/3
  h[172] = 100;
  h[174] = 100;
  return h + text;
}

std::string SubjectOf(const std::string& file) {
  return file.size() < kHeaderSize ? "" : std::string(file.c_str() + 72);
}

// The input: what each message's subject is, and the text it must be stored with.
struct Input {
  std::map<std::string, std::string> texts;
  std::vector<std::string> args;
};

// Our node 1:100/5 with three areas fed by 100/3. Four inbound packets, one loose packet in the
// node's directory and (with arc) an archive of two packets from 100/3: eight or four messages
// each, in turn for ECHOA, ECHOB and ECHOC with every fourth one netmail, texts of up to
// five kilobytes. The last inbound packet begins with a copy of a message of the first, which
// the duplicate check drops. The netmail area holds one netmail and two echomail messages.
Input WriteInput(const std::string& dir, bool with_archive) {
  Input in;
  WriteFile(dir + "/CONFIG.DOG", "NET 100\r\nNODE 1:100/5\r\nMAIL NETMAIL\r\nFILES INBOUND\r\n");
  WriteFile(dir + "/AREAS.BBS",
            "Crash Test Board ! Test Sysop\r\nECHOA ECHOA 100/3\r\nECHOB ECHOB 100/3\r\n"
            "ECHOC ECHOC 100/3\r\n");
  for (const char* sub : {"NETMAIL", "INBOUND", "ECHOA", "ECHOB", "ECHOC"}) {
    fs::create_directories(dir + "/" + sub);
  }
  WriteFile(dir + "/NETMAIL/1.MSG", StoredMessage("n1", "Plain netmail.\r"));
  in.texts["n1"] = "Plain netmail.\r";
  for (int n = 2; n <= 3; ++n) {
    const std::string subject = "n" + std::to_string(n);
    in.texts[subject] = "Body of " + subject + ".\r";
    WriteFile(dir + "/NETMAIL/" + std::to_string(n) + ".MSG",
              StoredMessage(subject, "AREA:ECHOC\r" + in.texts[subject]));
  }

  struct Packet {
    std::string path;
    int count;
  };
  std::vector<Packet> packets = {{"INBOUND/00000100.PKT", 8}, {"INBOUND/00000101.PKT", 8},
                                 {"INBOUND/00000102.PKT", 8}, {"INBOUND/00000103.PKT", 8},
                                 {"00000200.PKT", 4}};
  if (with_archive) packets.insert(packets.end(), {{"00000300.PKT", 4}, {"00000301.PKT", 4}});
  std::string list = "[";
  std::string copied;  // the first packet's second message, sent again
  for (size_t p = 0; p < packets.size(); ++p) {
    list += std::string(p ? "," : "") + "{\"path\": " + Json(packets[p].path) +
            ", \"desc\": {\"orig\": \"1:100/3\", \"dest\": \"1:100/5\", \"messages\": [";
    for (int m = 0; m < packets[p].count; ++m) {
      std::string message;
      if (p == 3 && m == 0) {
        message = copied;
      } else {
        const std::string subject = "p" + std::to_string(p) + "m" + std::to_string(m);
        const std::string text = "Body of " + subject + ".\r" +
                                 std::string(static_cast<size_t>((p * 7 + m * 13) % 9 * 600), 'x') +
                                 "\r";
        in.texts[subject] = text;
        message = "{\"from\": \"Ann\", \"to\": \"All\", \"subject\": " + Json(subject) +
                  ", \"text\": " + Json(text);
        if (m % 4 != 3) message += ", \"area\": \"ECHO" + std::string(1, char('A' + m % 3)) + "\"";
        message += "}";
      }
      if (p == 0 && m == 1) copied = message;
      list += (m ? "," : "") + message;
    }
    list += "]}}";
  }
  MakePackets(dir, list + "]");
  in.args = {"IMPORT", "AREAS.BBS"};
  if (with_archive) {
    // From 100/3: net difference 0, node difference -2.
    const RunResult packed = RunIn(dir,
                                   {BinaryDir() + "/pkarc", "A", "INBOUND/0000FFFE.MO1",
                                    "00000300.PKT", "00000301.PKT"},
                                   RunEnvironment(dir, {}));
    EXPECT_EQ(0, packed.status) << packed.out << packed.err;
    fs::remove(dir + "/00000300.PKT");
    fs::remove(dir + "/00000301.PKT");
    in.args.push_back("-A");  // unpacked with pkxarc, beside the program
  }
  return in;
}

// What the node holds after the runs: complaints about every message that is missing, stored
// with a text other than its own (cut short), stored more often than `kills` allows, every
// gap in an area's numbering and every file left behind; `extra` counts the copies beyond one.
std::string CheckNode(const std::string& node, const Input& in, int kills,
                      const std::vector<std::string>& other_files, int& extra) {
  std::string c;
  std::map<std::string, int> count;
  for (const char* dir : {"ECHOA", "ECHOB", "ECHOC", "NETMAIL"}) {
    std::vector<int> numbers;
    for (const std::string& name : ListFiles(node + "/" + dir)) {
      if (name.size() < 5 || name.substr(name.size() - 4) != ".MSG") continue;
      numbers.push_back(std::stoi(name));
      const std::string bytes = ReadFile(node + "/" + dir + "/" + name).value_or("");
      const std::string subject = SubjectOf(bytes);
      const auto want = in.texts.find(subject);
      if (want == in.texts.end() || bytes.substr(kHeaderSize) != want->second) {
        c += std::string(dir) + "/" + name + ": not a whole message of the input (" +
             std::to_string(bytes.size()) + " bytes, subject '" + subject + "')\n";
        continue;
      }
      ++count[subject];
    }
    std::sort(numbers.begin(), numbers.end());
    for (size_t i = 1; std::string(dir) != "NETMAIL" && i < numbers.size(); ++i) {
      if (numbers[i] != numbers[i - 1] + 1) {
        c += std::string(dir) + ": " + std::to_string(numbers[i - 1]) + " then " +
             std::to_string(numbers[i]) + "\n";
      }
    }
  }
  extra = 0;
  for (const auto& [subject, text] : in.texts) {
    if (count[subject] == 0) c += "lost: " + subject + "\n";
    extra += std::max(0, count[subject] - 1);
  }
  if (extra > kills) {
    c += std::to_string(extra) + " extra copies after " + std::to_string(kills) + " kills\n";
  }
  std::vector<std::string> others;
  for (const std::string& name : ListFiles(node)) {
    if (name.size() < 4 || name.substr(name.size() - 4) != ".MSG") others.push_back(name);
  }
  if (others != other_files) {
    c += "files besides the messages:";
    for (const std::string& name : others) c += " " + name;
    c += "\n";
  }
  return c;
}

TEST(ImportCrashTest, EveryMessageStoredOnceWholeAfterAKillAtAnyMoment) {
  const bool with_archive = !FindOnPath("arc").empty();
  if (!with_archive && InCi()) FAIL() << "arc is not installed";
  TempDir source, reference, logs;
  const Input in = WriteInput(source.path(), with_archive);
  std::vector<std::string> argv = {TarkelPath()};
  argv.insert(argv.end(), in.args.begin(), in.args.end());
  CopyTree(source.path(), reference.path());
  const auto clean_start = std::chrono::steady_clock::now();
  const RunResult clean = RunIn(reference.path(), argv, RunEnvironment(reference.path(), {}));
  const long clean_us = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::steady_clock::now() - clean_start)
                                              .count());
  ASSERT_EQ(1, clean.status) << clean.out;
  std::vector<std::string> other_files;
  for (const std::string& name : ListFiles(reference.path())) {
    if (name.size() < 4 || name.substr(name.size() - 4) != ".MSG") other_files.push_back(name);
  }
  int extra = 0;
  ASSERT_EQ("", CheckNode(reference.path(), in, 0, other_files, extra)) << clean.out;

  // A traced clean run: how many stops a whole run makes.
  TempDir counted;
  CopyTree(source.path(), counted.path());
  const Traced whole = RunTraced(counted.path(), in.args, 0, logs.Join("count.log"));
  // TARKEL_CRASH_BY_TIME=1 picks times even where tracing works (to try that way here).
  const bool timed = whole.refused || !EnvOr("TARKEL_CRASH_BY_TIME", "").empty();
  if (timed) {
    std::printf("killing at random times within %ld microseconds (no tracing)\n", clean_us);
  } else {
    ASSERT_GT(whole.stops, 100);
  }

  std::mt19937 random(20261214);
  std::uniform_int_distribution<long> stop(1, timed ? std::max(clean_us, 1000L) : whole.stops);
  int kills = 0, killed_in_toss = 0, extra_total = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    TempDir node;
    CopyTree(source.path(), node.path());
    // Every fourth trial also kills the run that finishes the killed one's work.
    int trial_kills = 0;
    std::string logged;
    for (int round = 0; round < (trial % 4 == 3 ? 2 : 1); ++round) {
      const long at = stop(random);
      const std::string log = logs.Join("trial" + std::to_string(trial) + "-" +
                                        std::to_string(round) + ".log");
      const bool killed = timed ? RunTimed(node.path(), in.args, at, log)
                                : RunTraced(node.path(), in.args, at, log).killed;
      trial_kills += killed ? 1 : 0;
      logged += std::string("-- killed at ") + (timed ? "microsecond " : "stop ") +
                std::to_string(at) + ":\n" + ReadFile(log).value_or("");
      if (fs::exists(node.Join(kJournal))) ++killed_in_toss;
    }
    const RunResult rerun = RunIn(node.path(), argv, RunEnvironment(node.path(), {}));
    EXPECT_TRUE(rerun.status == 0 || rerun.status == 1) << rerun.out;
    EXPECT_EQ("", CheckNode(node.path(), in, trial_kills, other_files, extra))
        << logged << "-- run again:\n"
        << rerun.out;
    kills += trial_kills;
    extra_total += extra;

    // The rings know every stored echomail message: the same input again stores none of it.
    CopyTree(source.Join("INBOUND"), node.Join("INBOUND"));
    fs::copy_file(source.Join("00000200.PKT"), node.Join("00000200.PKT"));
    const RunResult again = RunIn(node.path(), argv, RunEnvironment(node.path(), {}));
    EXPECT_EQ(0, again.status) << again.out;
    EXPECT_EQ(std::string::npos, again.out.find("-=> ECHO")) << again.out;
    if (HasFailure()) break;
  }
  std::printf("%d trials over %ld %s: %d kills, %d of them leaving work to finish; %d extra "
              "copies\n",
              kTrials, timed ? clean_us : whole.stops, timed ? "microseconds" : "system call stops",
              kills, killed_in_toss, extra_total);
}

}  // namespace
}  // namespace tarkel::e2e

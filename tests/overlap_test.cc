// Two Tarkel runs on one node at once (a cron job overlapping a manual run): the second
// waits for the node lock that the first holds, or gives up with one line and status 2. Either
// way no packet is tossed twice and no two messages get one number.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_support.h"
#include "msgbase/stored_message.h"

namespace tarkel::e2e {
namespace {

constexpr char kLockName[] = "TARKEL.LCK";
constexpr char kBanner[] = "Tarkel - Revision: 4.00\n\n";
constexpr char kWaitLine[] = "Another Tarkel run is working on this node - waiting\n";
constexpr char kRefuseLine[] = "Another Tarkel run is working on this node - exiting\n";
// The clock of a run that is to give up: 600 times as fast, so its minute of waiting passes
// in a tenth of a second.
constexpr char kFastClock[] = "@2026-12-14 09:07:00 x600";
constexpr size_t kHeaderSize = StoredMessageHeader::kSize;

// Our node is 1:100/5 with one link, 100/3, in two echo areas.
void WriteNode(const TempDir& node) {
  WriteFile(node.Join("CONFIG.DOG"),
            "NET 100\r\nNODE 1:100/5\r\nMAIL NETMAIL\r\nFILES INBOUND\r\n");
  WriteFile(node.Join("AREAS.BBS"),
            "Overlap Test Board ! Test Sysop\r\nECHOA ECHOA 100/3\r\nECHOB ECHOB 100/3\r\n");
  for (const char* dir : {"NETMAIL", "INBOUND", "ECHOA", "ECHOB", "OUT", "LOCAL"}) {
    fs::create_directories(node.Join(dir));
  }
}

// Writes `count` packets of `per_packet` messages from 100/3 into INBOUND, each message with a
// subject of its own ("p<packet>m<message>"); one in three is netmail, the rest alternate
// between the two areas. One python run lays out every packet with tests/make_pkt.py.
std::set<std::string> WriteInbound(const TempDir& node, int count, int per_packet) {
  std::set<std::string> subjects;
  std::string list = "[";
  for (int p = 0; p < count; ++p) {
    char name[16];
    std::snprintf(name, sizeof name, "%08X.PKT", 0x100 + p);
    list += std::string(p ? "," : "") + "{\"path\": \"INBOUND/" + name +
            "\", \"desc\": {\"orig\": \"1:100/3\", \"dest\": \"1:100/5\", \"messages\": [";
    for (int m = 0; m < per_packet; ++m) {
      const std::string subject = "p" + std::to_string(p) + "m" + std::to_string(m);
      subjects.insert(subject);
      list += std::string(m ? "," : "") + "{\"from\": \"Ann\", \"to\": \"All\", \"subject\": \"" +
              subject + "\", \"text\": [\"Body of " + subject + ".\"]";
      if (m % 3 != 0)
        list += std::string(", \"area\": \"") + (m % 3 == 1 ? "ECHOA" : "ECHOB") + "\"";
      list += "}";
    }
    list += "]}}";
  }
  list += "]";
  MakePackets(node.path(), list);
  return subjects;
}

// A stored message's subject, or "" when the file is too short to have one.
std::string Subject(const std::string& file) {
  if (file.size() < kHeaderSize) return "";
  return std::string(file.c_str() + 72);
}

// The subjects stored below `dirs`, each with how often it is there, and a complaint for every
// message number of a directory that does not follow on from the one before (a gap means
// a message was lost or a number written twice).
std::map<std::string, int> StoredSubjects(const TempDir& node, const std::vector<std::string>& dirs,
                                          std::string& complaints) {
  std::map<std::string, int> found;
  for (const std::string& dir : dirs) {
    std::vector<int> numbers;
    for (const std::string& name : ListFiles(node.Join(dir))) {
      if (name.size() < 5 || name.substr(name.size() - 4) != ".MSG") continue;
      numbers.push_back(std::stoi(name));
      ++found[Subject(ReadFile(node.Join(dir + "/" + name)).value_or(""))];
    }
    std::sort(numbers.begin(), numbers.end());
    for (size_t i = 1; i < numbers.size(); ++i) {
      if (numbers[i] != numbers[i - 1] + 1) {
        complaints += dir + ": " + std::to_string(numbers[i - 1]) + " then " +
                      std::to_string(numbers[i]) + "\n";
      }
    }
  }
  return found;
}

// The test's own hold on the node lock, as a run of the program takes it.
class TestHoldsLock {
 public:
  explicit TestHoldsLock(const TempDir& node) {
    fd_ = ::open(node.Join(kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(0, ::flock(fd_, LOCK_EX | LOCK_NB)) << "lock file busy before the test";
  }
  ~TestHoldsLock() { Release(); }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A run of the program whose output can be watched while it runs (standard error goes with
// it). Its standard output is the program's buffered log, so only lines it flushes show up
// before it ends.
class Running {
 public:
  Running(const std::string& cwd, const RunOptions& options) {
    std::vector<std::string> argv = {FaketimePath(), "-f", options.fake_time_text, TarkelPath()};
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    const std::vector<std::string> env = RunEnvironment(cwd, options.env);
    std::vector<char*> c_argv, c_env;
    for (const std::string& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
    for (const std::string& e : env) c_env.push_back(const_cast<char*>(e.c_str()));
    c_argv.push_back(nullptr);
    c_env.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null_in = ::open("/dev/null", O_RDONLY);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::dup2(null_in, 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::execve(c_argv[0], c_argv.data(), c_env.data());
      ::_exit(127);
    }
    ::close(out[1]);
    fd_ = out[0];
  }
  ~Running() {
    if (pid_ > 0 && !finished_) (void)Finish();
  }

  // Reads until `text` has appeared in the output; false when the program ended first, or
  // printed nothing for two minutes (it hangs: the test fails rather than waits forever).
  bool ReadUntil(const std::string& text) {
    while (out_.find(text) == std::string::npos) {
      if (!ReadSome(120'000)) return false;
    }
    return true;
  }

  RunResult Finish() {
    while (ReadSome(-1)) {
    }
    RunResult result;
    result.out = out_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    finished_ = true;
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
      result.signaled = true;
      result.status = 128 + WTERMSIG(status);
    }
    return result;
  }

 private:
  bool ReadSome(int timeout_ms) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) return true;
    char chunk[65536];
    const ssize_t n = ready > 0 ? ::read(fd_, chunk, sizeof chunk) : 0;
    if (n > 0) {
      out_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) return true;
    ::close(fd_);
    fd_ = -1;
    return false;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool finished_ = false;
  std::string out_;
};

RunOptions Args(std::vector<std::string> args, const std::string& time = kFakeTime) {
  RunOptions options;
  options.args = std::move(args);
  options.fake_time_text = time;
  return options;
}

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// After two IMPORTs over the same inbound: one stored the echomail (status 1), the other came
// after it and found no packet (0); every packet was tossed once, every message stored once,
// and every directory numbered without a gap.
void ExpectTossedOnce(const TempDir& node, const std::set<std::string>& sent,
                      const std::vector<std::string>& packets, const RunResult& a,
                      const RunResult& b) {
  EXPECT_EQ((std::multiset<int>{0, 1}), (std::multiset<int>{a.status, b.status}))
      << a.out << "\n----\n"
      << b.out;
  for (const std::string& packet : packets) {
    EXPECT_EQ(1u, CountOf(a.out + b.out, "Tossing packet 'INBOUND/" + packet + "'\n")) << packet;
  }
  EXPECT_TRUE(ListFiles(node.Join("INBOUND")).empty());
  std::string gaps;
  const std::map<std::string, int> stored =
      StoredSubjects(node, {"ECHOA", "ECHOB", "NETMAIL"}, gaps);
  EXPECT_EQ("", gaps);
  for (const std::string& subject : sent) {
    const auto it = stored.find(subject);
    EXPECT_EQ(1, it == stored.end() ? 0 : it->second) << subject;
  }
  EXPECT_EQ(sent.size(), stored.size());
}

// Two IMPORTs started while the node is busy both wait; once it is free one of them tosses
// everything and the other finds nothing left.
TEST(OverlapTest, SecondImportWaitsAndTossesNothingTwice) {
  TARKEL_E2E_REQUIRE_FAKETIME();
  TempDir node;
  WriteNode(node);
  const std::set<std::string> sent = WriteInbound(node, 30, 20);
  const std::vector<std::string> packets = ListFiles(node.Join("INBOUND"));
  ASSERT_EQ(30u, packets.size());

  TestHoldsLock lock(node);
  Running first(node.path(), Args({"IMPORT", "AREAS.BBS"}));
  Running second(node.path(), Args({"IMPORT", "AREAS.BBS"}));
  ASSERT_TRUE(first.ReadUntil(kWaitLine));
  ASSERT_TRUE(second.ReadUntil(kWaitLine));
  lock.Release();
  const RunResult a = first.Finish();
  const RunResult b = second.Finish();
  ExpectTossedOnce(node, sent, packets, a, b);
}

// The same, started together with nothing holding the node: whichever takes the lock first,
// the outcome is the same.
TEST(OverlapTest, ImportsStartedTogetherTossEachPacketOnce) {
  TARKEL_E2E_REQUIRE_FAKETIME();
  TempDir node;
  WriteNode(node);
  const std::set<std::string> sent = WriteInbound(node, 30, 20);
  const std::vector<std::string> packets = ListFiles(node.Join("INBOUND"));
  Running first(node.path(), Args({"IMPORT", "AREAS.BBS"}));
  Running second(node.path(), Args({"IMPORT", "AREAS.BBS"}));
  const RunResult a = first.Finish();
  const RunResult b = second.Finish();
  ExpectTossedOnce(node, sent, packets, a, b);
}

// IMPORT stores netmail while EXPORT writes netmail copies: both number the same directory.
// Whichever runs second counts what the first wrote.
TEST(OverlapTest, ImportAndExportNeverShareAMessageNumber) {
  TARKEL_E2E_REQUIRE_FAKETIME();
  TempDir node;
  WriteNode(node);
  const std::set<std::string> sent = WriteInbound(node, 10, 12);
  // Twenty messages written here, to go out as netmail copies, one each (one link).
  for (int n = 2; n <= 21; ++n) {
    std::string header(kHeaderSize, '\0');
    const std::string subject = "local" + std::to_string(n);
    header.replace(0, 3, "Bob");
    header.replace(36, 3, "All");
    header.replace(72, subject.size(), subject);
    header.replace(144, 18, "14 Dec 26 08:00:00");
    header[168] = 5;     // origin node
    header[172] = 100;   // origin net
    header[187] = 0x01;  // attributes 0x0100: local
    WriteFile(node.Join("LOCAL/" + std::to_string(n) + ".MSG"), header + "Written here.\r");
  }
  // EXPORT scans only that area, so what it sends does not hang on which run came first.
  WriteFile(node.Join("AREAS.BBS"),
            "Overlap Test Board ! Test Sysop\r\nECHOA ECHOA 100/3\r\n"
            "ECHOB ECHOB 100/3\r\nLOCAL LOCAL 100/3\r\n");
  WriteFile(node.Join("SELECT.TXT"), "LOCAL\r\n");

  TestHoldsLock lock(node);
  Running import(node.path(), Args({"IMPORT", "AREAS.BBS"}));
  Running scan(node.path(), Args({"EXPORT", "AREAS.BBS", "-Q", "-F", "SELECT.TXT"}));
  ASSERT_TRUE(import.ReadUntil(kWaitLine));
  ASSERT_TRUE(scan.ReadUntil(kWaitLine));
  lock.Release();
  const RunResult imported = import.Finish();
  const RunResult exported = scan.Finish();

  EXPECT_EQ(1, imported.status) << imported.out;
  EXPECT_EQ(0, exported.status) << exported.out;
  std::string gaps;
  const std::map<std::string, int> netmail = StoredSubjects(node, {"NETMAIL"}, gaps);
  EXPECT_EQ("", gaps);
  int tossed_netmail = 0, copies = 0;
  for (const std::string& subject : sent) tossed_netmail += netmail.count(subject) ? 1 : 0;
  for (const auto& [subject, times] : netmail) {
    if (subject.rfind("local", 0) == 0) copies += times;
    EXPECT_EQ(1, times) << subject;
  }
  EXPECT_EQ(40, tossed_netmail);  // every third of 120 messages
  EXPECT_EQ(20, copies);
  EXPECT_EQ(60, static_cast<int>(ListFiles(node.Join("NETMAIL")).size()));
}

// A node that stays busy for the whole wait: one line, status 2, nothing touched; in a
// command file the commands after it do not run either.
TEST(OverlapTest, RunGivesUpWhenTheNodeStaysBusy) {
  TARKEL_E2E_REQUIRE_FAKETIME();
  const struct {
    std::vector<std::string> args;
    const char* why;
  } cases[] = {
      {{"IMPORT", "AREAS.BBS"}, "import"},
      {{"TOSS"}, "import under another word, before its options are read"},
      {{"EXPORT", "AREAS.BBS", "-O", "OUT"}, "export"},
      {{"FILE", "CMDS.TXT"}, "command file: its first command gives up, the second never runs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir node;
    WriteNode(node);
    WriteInbound(node, 2, 3);
    WriteFile(node.Join("CMDS.TXT"), "IMPORT AREAS.BBS\r\nEXPORT AREAS.BBS\r\n");
    TestHoldsLock lock(node);
    const std::vector<std::string> before = ListFiles(node.path());

    const RunResult run = RunTarkel(node.path(), Args(c.args, kFastClock));

    EXPECT_TRUE(SameBytes(std::string(kBanner) + kWaitLine + kRefuseLine, run.out)) << run.err;
    EXPECT_EQ(2, run.status);
    EXPECT_EQ(before, ListFiles(node.path()));
  }
}

// The lock leaves no trace in the log of a run that finds the node free, and the lock file is
// nothing the commands take for their own: it is neither tossed nor bundled.
TEST(OverlapTest, FreeNodeRunsAsIfThereWereNoLock) {
  TARKEL_E2E_REQUIRE_FAKETIME();
  TempDir node;
  WriteNode(node);
  WriteFile(node.Join("CMDS.TXT"), "IMPORT AREAS.BBS\r\nEXPORT AREAS.BBS -O OUT\r\n");
  const RunResult run = RunTarkel(node.path(), Args({"FILE", "CMDS.TXT"}));
  EXPECT_EQ(0, run.status) << run.out;
  EXPECT_EQ(std::string::npos, run.out.find("Another Tarkel run")) << run.out;
  EXPECT_EQ(0u, run.out.find(std::string(kBanner) + "Importing Messages to Tarkel System:\n"))
      << run.out;
  EXPECT_TRUE(fs::exists(node.Join(kLockName)));
  // Taken again and again: the lock of an ended run is free.
  const RunResult again = RunTarkel(node.path(), Args({"IMPORT", "AREAS.BBS"}));
  EXPECT_EQ(std::string::npos, again.out.find("Another Tarkel run")) << again.out;
  EXPECT_EQ(0, again.status);
}

}  // namespace
}  // namespace tarkel::e2e

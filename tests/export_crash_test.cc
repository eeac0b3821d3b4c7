// EXPORT -O killed with SIGKILL at random moments, then run again to the end. Whatever moment
// the kill hits, afterwards every message is in a packet for every node it goes to (twice is
// allowed, never lost), every .OUT packet is whole, every stored message still holds its
// header and text whole, and no busy flag of the dead run is left behind.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_support.h"
#include "tests/export_workload.h"
#include "msgbase/stored_message.h"

namespace tarkel::e2e {
namespace {

using e2e::workload::StoredMessage;
using e2e::workload::Text;

constexpr size_t kHeaderSize = StoredMessageHeader::kSize;
constexpr int kTrials = 60;
const std::vector<std::string> kArgs = {"EXPORT", "AREAS.BBS", "-Q", "-O", "OUT"};
// The areas and the number of their last message (the first is 2).
const std::map<std::string, int> kLastMessage = {
    {"ROUTE", 7}, {"ECHOA", 46}, {"ECHOB", 41}, {"ECHOC", 36}};

// Our node 1:100/5: three echo areas with two or three links each, and routed netmail. Most
// echomail was written here; every fifth message of ECHOB came from 400/9 and was seen by
// 100/3 already. Some texts run over several pages.
void WriteNode(const std::string& dir) {
  WriteFile(dir + "/CONFIG.DOG", "NET 100\r\nNODE 1:100/5\r\nMAIL NETMAIL\r\nFILES INBOUND\r\n");
  WriteFile(dir + "/AREAS.BBS",
            "Crash Test Board ! Test Sysop\r\nROUTE ROUTETHRU\r\n"
            "ECHOA ECHOA 100/3 100/6 200/1\r\nECHOB ECHOB 100/3 200/1\r\n"
            "ECHOC ECHOC 100/6 300/2\r\n");
  for (const char* sub : {"NETMAIL", "INBOUND", "OUT", "ROUTE", "ECHOA", "ECHOB", "ECHOC"}) {
    fs::create_directories(dir + "/" + sub);
  }
  for (const auto& [area, last] : kLastMessage) {
    if (area == "ROUTE") continue;
    for (int n = 2; n <= last; ++n) {
      const std::string subject = area + "-" + std::to_string(n);
      const int lines = 2 + (n * 37) % 23 + (n % 9 == 0 ? 120 : 0);
      const bool forwarded = area == "ECHOB" && n % 5 == 0;
      const std::string text =
          forwarded ? Text(subject, lines) + "\r * Origin: Far Away (1:400/9)\rSEEN-BY: 100/3 400/9"
                    : Text(subject, lines);
      WriteFile(dir + "/" + area + "/" + std::to_string(n) + ".MSG",
                StoredMessage(subject, forwarded ? 400 : 100, forwarded ? 9 : 5, 0, 0,
                              forwarded ? 0 : 0x0100, text));
    }
  }
  for (int n = 2; n <= kLastMessage.at("ROUTE"); ++n) {
    const std::string subject = "ROUTE-" + std::to_string(n);
    WriteFile(dir + "/ROUTE/" + std::to_string(n) + ".MSG",
              StoredMessage(subject, 100, 9, n % 2 ? 100 : 200, n % 2 ? 3 : 1, 0,
                            Text(subject, 3)));
  }
}

// What an export left: the copies in its packets by "<subject>@<net>/<node>" (with their texts),
// and every fault found on the way.
struct Outcome {
  std::map<std::string, std::vector<std::string>> copies;
  std::string faults;
};

Outcome ReadOutbound(const std::string& node) {
  Outcome out;
  for (const std::string& name : ListFiles(node + "/OUT")) {
    const std::string bytes = ReadFile(node + "/OUT/" + name).value_or("");
    if (name.ends_with(".bsy")) {
      out.faults += name + ": busy flag left behind\n";
      continue;
    }
    const auto packet = ParsePacket(bytes);
    if (!packet) {
      out.faults += name + ": not a whole packet (" + std::to_string(bytes.size()) + " bytes)\n";
      continue;
    }
    for (const Packed& m : *packet) {
      out.copies[m.subject + "@" + std::to_string(m.dest_net) + "/" + std::to_string(m.dest_node)]
          .push_back(m.text);
    }
  }
  return out;
}

// Starts the export in `dir` and kills it with SIGKILL after `delay`, unless it ended before.
// True when the kill came first.
bool RunAndKill(const std::string& dir, std::chrono::microseconds delay) {
  std::vector<std::string> argv = {TarkelPath()};
  argv.insert(argv.end(), kArgs.begin(), kArgs.end());
  const std::vector<std::string> env = RunEnvironment(dir, {});
  std::vector<char*> c_argv, c_env;
  for (const std::string& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& e : env) c_env.push_back(const_cast<char*>(e.c_str()));
  c_argv.push_back(nullptr);
  c_env.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::execve(c_argv[0], c_argv.data(), c_env.data());
    ::_exit(127);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return false;
  }
  const timespec pause = {static_cast<time_t>(delay.count() / 1000000),
                          static_cast<long>(delay.count() % 1000000) * 1000};
  ::nanosleep(&pause, nullptr);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

RunResult RunToTheEnd(const std::string& dir) {
  RunOptions options;
  options.args = kArgs;
  options.fake_time = false;
  return RunTarkel(dir, options);
}

TEST(ExportCrashTest, KilledAnywhereThenRunAgainLosesNothingAndLeavesPacketsWhole) {
  TempDir source, reference;
  WriteNode(source.path());
  CopyTree(source.path(), reference.path());
  const auto started = std::chrono::steady_clock::now();
  const RunResult ref_run = RunToTheEnd(reference.path());
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  ASSERT_EQ(0, ref_run.status) << ref_run.out << ref_run.err;
  const Outcome ref = ReadOutbound(reference.path());
  ASSERT_EQ("", ref.faults);
  // Every copy the export owes: 45 * 3 + 40 * 2 - 8 (seen by 100/3) + 35 * 2 + 6 routed.
  ASSERT_EQ(135u + 72 + 70 + 6, ref.copies.size());
  // What each stored message must keep: its header and text, up to its SEEN-BY lines if any
  // (those are rewritten).
  std::map<std::string, std::string> kept;  // "ECHOA/2.MSG" -> its first bytes
  for (const auto& [area, last] : kLastMessage) {
    for (const std::string& name : ListFiles(source.Join(area))) {
      const std::string bytes = ReadFile(source.Join(area + "/" + name)).value_or("");
      kept[area + "/" + name] = bytes.substr(0, bytes.find("SEEN-BY:"));
    }
  }

  // Kill points spread over the time a whole run takes (and a little past it).
  std::mt19937 random(20261216);
  std::uniform_int_distribution<long> moment(0, took.count() * 11 / 10);
  int killed = 0, sent_twice = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    TempDir node;
    CopyTree(source.path(), node.path());
    // Every third trial is killed twice: the second run starts from what the first left.
    for (int kill = 0; kill < (trial % 3 == 2 ? 2 : 1); ++kill) {
      if (RunAndKill(node.path(), std::chrono::microseconds(moment(random)))) ++killed;
    }
    const RunResult rerun = RunToTheEnd(node.path());
    ASSERT_EQ(0, rerun.status) << rerun.out << rerun.err;

    const Outcome got = ReadOutbound(node.path());
    std::string faults = got.faults;
    for (const auto& [key, texts] : ref.copies) {
      const auto it = got.copies.find(key);
      if (it == got.copies.end()) {
        faults += "lost: " + key + "\n";
        continue;
      }
      sent_twice += static_cast<int>(it->second.size()) - 1;
      // The text of every copy is whole: it holds the whole text of the reference copy up to
      // its control lines.
      const std::string body = texts.front().substr(0, texts.front().find(" * Origin:"));
      for (const std::string& text : it->second) {
        if (text.rfind(body, 0) != 0) faults += "copy " + key + ": text not whole\n";
      }
    }
    for (const auto& [key, texts] : got.copies) {
      if (!ref.copies.count(key)) faults += "sent, but not owed: " + key + "\n";
    }
    for (const auto& [path, before] : kept) {
      const std::string after = ReadFile(node.Join(path)).value_or("");
      if (after.rfind(before, 0) != 0) faults += path + ": header or text changed\n";
    }
    for (const auto& [area, last] : kLastMessage) {
      const std::string mark = ReadFile(node.Join(area + "/1.MSG")).value_or("");
      if (mark.size() < kHeaderSize || Le16(mark, 184) != last) {
        faults += area + ": high-water mark not at " + std::to_string(last) + "\n";
      }
    }
    EXPECT_EQ("", faults) << rerun.out;
  }
  // The kills must have hit runs in the middle, or the trials proved nothing.
  EXPECT_GT(killed, kTrials / 4);
  std::printf("EXPORT -O killed %d times in %d trials; %d copies sent twice\n", killed, kTrials,
              sent_twice);
}

}  // namespace
}  // namespace tarkel::e2e

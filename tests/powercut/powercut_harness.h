// Power-cut trials for the tests: a node folder behind the power-cut file system
// (tests/powercut/README.md), a program run in it, the power cut at a chosen moment, and the
// folder then as the disk would hold it, ready for the next run.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_support.h"
#include "tests/powercut/powercut_control.h"

namespace tarkel::powercut {

inline std::string ToolPath() { return e2e::BinaryDir() + "/powercut_fs"; }

// The seed of a run of trials: $TARKEL_POWERCUT_SEED when set (to replay a failure), else a
// fixed one, so every run meets the same moments.
inline uint64_t TrialSeed() {
  const std::string text = e2e::EnvOr("TARKEL_POWERCUT_SEED", "");
  return text.empty() ? 20261216 : std::strtoull(text.c_str(), nullptr, 10);
}

struct FsOptions {
  uint64_t seed = 0;         // of the early name commits
  unsigned early_names = 0;  // percent chance, after each name change, that all names commit
  long cut_after = -1;       // the power goes after this many changing requests; -1: on Cut()
};

// A folder playing a disk. disk() holds what the disk holds: set a node up there before
// Mount(), and look there after Cut() or Unmount(). While mounted, programs work in node().
class PowerCutDisk {
 public:
  PowerCutDisk()
      : disk_(temp_.Join("disk")), node_(temp_.Join("node")), log_(temp_.Join("fs.log")) {
    ::mkdir(disk_.c_str(), 0777);
    ::mkdir(node_.c_str(), 0777);
  }
  ~PowerCutDisk() {
    if (pid_ > 0) {
      EXPECT_TRUE(Stop());
    }
  }
  PowerCutDisk(const PowerCutDisk&) = delete;
  PowerCutDisk& operator=(const PowerCutDisk&) = delete;

  const std::string& disk() const { return disk_; }
  const std::string& node() const { return node_; }
  // Scratch space beside the disk (never part of it).
  std::string Scratch(std::string_view name) const { return temp_.Join(name); }

  // Starts powercut_fs over disk() at node() and waits until it serves.
  ::testing::AssertionResult Mount(const FsOptions& options = {}) {
    if (pid_ > 0) return ::testing::AssertionFailure() << "already mounted";
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << "pipe";
    std::vector<std::string> argv = {ToolPath(),
                                     "--ready-fd=" + std::to_string(ready[1]),
                                     "--seed=" + std::to_string(options.seed),
                                     "--early-names=" + std::to_string(options.early_names),
                                     "--cut-after=" + std::to_string(options.cut_after),
                                     "-f", disk_, node_};
    std::vector<char*> c_argv;
    for (std::string& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::fcntl(ready[1], F_SETFD, 0);
      // libfuse leaves some memory of a session that a signal ended; a sanitized build of the
      // tool would call that a leak and fail its exit.
      ::setenv("LSAN_OPTIONS", "detect_leaks=0", 1);
      ::execv(c_argv[0], c_argv.data());
      ::_exit(127);
    }
    ::close(ready[1]);
    char byte = 0;
    ssize_t n;
    while ((n = ::read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    if (n == 1) return ::testing::AssertionSuccess();
    Wait();
    return ::testing::AssertionFailure() << "powercut_fs did not mount: " << Log();
  }

  // What sync(2) would do; the file system never hears of sync(2) itself.
  ::testing::AssertionResult FlushAll() { return Request(kFlushAll, nullptr); }

  // The changing requests served so far: the moments a cut can fall between.
  uint64_t Changes() {
    uint64_t count = 0;
    EXPECT_TRUE(Request(kChanges, &count));
    return count;
  }

  // The power goes now (unless --cut-after took it already): unmounts, and disk() then holds
  // only what had been flushed.
  ::testing::AssertionResult Cut() {
    if (::testing::AssertionResult sent = Request(kCut, nullptr); !sent) return sent;
    return Stop();
  }

  // A clean unmount (unless --cut-after took the power): disk() holds what the programs saw.
  ::testing::AssertionResult Unmount() { return Stop(); }

  std::string Log() const { return e2e::ReadFile(log_).value_or(""); }

 private:
  ::testing::AssertionResult Request(unsigned long request, void* out) {
    const int fd = ::open(node_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ::testing::AssertionFailure() << node_ << ": " << std::strerror(errno);
    const int done = out != nullptr ? ::ioctl(fd, request, out) : ::ioctl(fd, request);
    const int error = errno;
    ::close(fd);
    if (done == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "request to powercut_fs: " << std::strerror(error);
  }

  // SIGTERM makes the file system unmount itself and, after a cut, rewrite disk().
  ::testing::AssertionResult Stop() {
    if (pid_ <= 0) return ::testing::AssertionFailure() << "not mounted";
    ::kill(pid_, SIGTERM);
    const int status = Wait();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "powercut_fs ended with status " << status << ": "
                                         << Log();
  }

  int Wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

  e2e::TempDir temp_;
  std::string disk_, node_, log_;
  pid_t pid_ = -1;
};

// Why power-cut trials cannot run on this machine, or "" when they can (one trial mount per
// test process tells).
inline const std::string& Unavailable() {
  static const std::string why = [] {
    if (::access(ToolPath().c_str(), X_OK) != 0) {
      return std::string("powercut_fs was not built (it needs libfuse3-dev and pkg-config)");
    }
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return "/dev/fuse cannot be opened: " + std::string(std::strerror(errno));
    ::close(fd);
    PowerCutDisk probe;
    if (::testing::AssertionResult mounted = probe.Mount(); !mounted) {
      return std::string("a FUSE mount fails here: ") + mounted.message();
    }
    if (::testing::AssertionResult ended = probe.Unmount(); !ended) {
      return std::string(ended.message());
    }
    return std::string();
  }();
  return why;
}

// Skips the current test where the simulator cannot run, saying why; fails it under CI.
#define TARKEL_REQUIRE_POWERCUT()                                                      \
  do {                                                                                 \
    if (const std::string& why = ::tarkel::powercut::Unavailable(); !why.empty()) {    \
      if (::tarkel::e2e::InCi()) FAIL() << "power-cut trials cannot run: " << why;     \
      GTEST_SKIP() << "power-cut trials cannot run: " << why;                          \
    }                                                                                  \
  } while (0)

// The command line of a run of build/tarkel, as e2e::RunTarkel makes it.
inline std::vector<std::string> TarkelArgv(const std::string& cwd, const e2e::RunOptions& options) {
  std::vector<std::string> argv;
  const std::string faketime = options.fake_time ? e2e::FaketimePath() : std::string();
  if (!faketime.empty()) argv = {faketime, "-f", options.fake_time_text};
  argv.push_back(e2e::TarkelPath());
  for (const std::string& a : options.args) argv.push_back(e2e::ReplaceAll(a, "{dir}", cwd));
  return argv;
}

// One trial with a deterministic moment: mounts `disk` with `options` (options.cut_after
// picks the moment), runs `argv` in the node to its end, and cuts the power (at the end, when
// the moment was never reached). disk.disk() then holds what the disk would.
inline e2e::RunResult RunThenCut(PowerCutDisk& disk, const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env, const FsOptions& options) {
  e2e::RunResult result;
  if (::testing::AssertionResult mounted = disk.Mount(options); !mounted) {
    ADD_FAILURE() << mounted.message();
    return result;
  }
  result = e2e::RunIn(disk.node(), argv, env);
  EXPECT_TRUE(disk.Cut());
  return result;
}

// The same for build/tarkel.
inline e2e::RunResult RunTarkelThenCut(PowerCutDisk& disk, const e2e::RunOptions& run,
                                       const FsOptions& options) {
  return RunThenCut(disk, TarkelArgv(disk.node(), run),
                    e2e::RunEnvironment(disk.node(), run.env), options);
}

// One trial with a moment in time: mounts `disk`, starts `argv` in the node, kills it and the
// programs it started (its process group) with SIGKILL after `delay`, unless it ended sooner,
// then cuts the power. The result says whether the program was killed (status 128 + 9).
inline e2e::RunResult RunKilledThenCut(PowerCutDisk& disk, const std::vector<std::string>& argv,
                                       const std::vector<std::string>& env,
                                       const FsOptions& options, std::chrono::microseconds delay) {
  e2e::RunResult result;
  if (::testing::AssertionResult mounted = disk.Mount(options); !mounted) {
    ADD_FAILURE() << mounted.message();
    return result;
  }
  const std::string out = disk.Scratch("run.out"), err = disk.Scratch("run.err");
  std::vector<char*> c_argv, c_env;
  for (const std::string& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& e : env) c_env.push_back(const_cast<char*>(e.c_str()));
  c_argv.push_back(nullptr);
  c_env.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (in < 0 || out_fd < 0 || err_fd < 0 || ::chdir(disk.node().c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execve(c_argv[0], c_argv.data(), c_env.data());
    ::_exit(127);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    EXPECT_TRUE(disk.Cut());
    return result;
  }
  ::setpgid(pid, pid);  // whichever of the two runs first
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + delay;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    const timespec pause{0, 200'000};  // 0.2 ms
    if (!ended) ::nanosleep(&pause, nullptr);
  }
  if (!ended) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  result.signaled = WIFSIGNALED(status);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = e2e::ReadFile(out).value_or("");
  result.err = e2e::ReadFile(err).value_or("");
  EXPECT_TRUE(disk.Cut());
  return result;
}

// The same for build/tarkel.
inline e2e::RunResult RunTarkelKilledThenCut(PowerCutDisk& disk, const e2e::RunOptions& run,
                                             const FsOptions& options,
                                             std::chrono::microseconds delay) {
  return RunKilledThenCut(disk, TarkelArgv(disk.node(), run),
                          e2e::RunEnvironment(disk.node(), run.env), options, delay);
}

}  // namespace tarkel::powercut

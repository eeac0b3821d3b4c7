// Killing a program at a chosen moment of its run, for the crash tests: the moments are its own
// system calls (it runs under ptrace and is killed at the n-th stop), or, where tracing is not
// allowed, times. The program and everything it started are gone when these return.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_support.h"

namespace tarkel::e2e {

struct Traced {
  long stops = 0;        // system call stops seen
  bool killed = false;   // killed at the chosen stop
  bool refused = false;  // this system does not let the test trace the program
};

// Starts `program` (tarkel unless given) with `args` in `dir` as the leader of a process group of its own, with its
// output going to `log`; `traced`: it stops for ptrace before it runs (exit status 125 when
// this system does not allow that). The caller is made a subreaper first, so that the archiver
// outlives a killed program only as the caller's child and can be waited for (ReapGroup).
inline pid_t StartInOwnGroup(const std::string& dir, const std::vector<std::string>& args,
                             const std::string& log, bool traced,
                             const std::string& program = TarkelPath()) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  // LeakSanitizer cannot look at a traced program at its end; the other settings stay.
  const std::string asan_options = EnvOr("ASAN_OPTIONS", "verify_asan_link_order=0");
  const std::vector<std::string> env =
      traced ? RunEnvironment(dir, {{"ASAN_OPTIONS", asan_options + ":detect_leaks=0"}})
             : RunEnvironment(dir, {});
  std::vector<char*> c_argv, c_env;
  for (const std::string& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& e : env) c_env.push_back(const_cast<char*>(e.c_str()));
  c_argv.push_back(nullptr);
  c_env.push_back(nullptr);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null_in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || null_in < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::dup2(null_in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (traced) {
      if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(125);
      ::raise(SIGSTOP);
    }
    ::execve(c_argv[0], c_argv.data(), c_env.data());
    ::_exit(127);
  }
  if (pid > 0) ::setpgid(pid, pid);  // so that the group exists before a kill, whoever runs first
  return pid;
}

// Waits for every process of the group `pid` leads, the program first, then what it had
// started; returns the program's wait status, or `status` when it had been collected already.
inline int ReapGroup(pid_t pid, int status) {
  for (int member_status = 0;;) {
    const pid_t gone = ::waitpid(-pid, &member_status, 0);
    if (gone == pid) status = member_status;
    if (gone < 0 && errno != EINTR) break;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  return status;
}

// Runs `program` (tarkel unless given) with `args` in `dir` under ptrace, stopping at the entry and the exit of every
// system call it makes; at stop `kill_at` (from 1; 0: never) its process group (the archiver
// with it) is killed, and every process of the group is gone before this returns. Its output
// goes to `log`.
inline Traced RunTraced(const std::string& dir, const std::vector<std::string>& args,
                        long kill_at, const std::string& log,
                        const std::string& program = TarkelPath()) {
  Traced traced;
  const pid_t pid = StartInOwnGroup(dir, args, log, true, program);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
      WEXITSTATUS(status) == 125) {
    traced.refused = true;
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    return traced;
  }
  if (pid < 0 || !WIFSTOPPED(status)) {
    ADD_FAILURE() << "cannot start a traced run";
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    return traced;
  }
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
  int deliver = 0;
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0) break;
    deliver = 0;
    if (::waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status)) break;
    const int sig = WSTOPSIG(status);
    if (sig == (SIGTRAP | 0x80)) {
      if (++traced.stops == kill_at) {
        ::kill(-pid, SIGKILL);
        traced.killed = true;
        break;
      }
    } else if (status >> 16 == 0) {
      deliver = sig;  // a signal for the program, not a stop of the tracing
    }
  }
  status = ReapGroup(pid, status);
  if (!traced.killed && !WIFEXITED(status)) ADD_FAILURE() << "traced run did not exit";
  return traced;
}

// Runs `program` (tarkel unless given) with `args` in `dir` and kills its process group after `kill_after_us`
// microseconds unless it has ended by then; every process of the group is gone before this
// returns. Its output goes to `log`. Returns whether the kill came first.
inline bool RunTimed(const std::string& dir, const std::vector<std::string>& args,
                     long kill_after_us, const std::string& log,
                     const std::string& program = TarkelPath()) {
  const pid_t pid = StartInOwnGroup(dir, args, log, false, program);
  bool killed = false;
  if (pid > 0) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::microseconds(kill_after_us);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(-pid, SIGKILL);
        killed = true;
        break;
      }
      ::usleep(200);
    }
    (void)ReapGroup(pid, status);
  } else {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  return killed;
}

}  // namespace tarkel::e2e

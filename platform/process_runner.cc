// Programs are started with posix_spawn, never through a shell, and waited for.
#include "platform/process_runner.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/failure_report.h"
#include "platform/find_file.h"

// Looks up the program named by the first word, starts it with this process's environment and
// blocks until it ends. Run wraps Spawn so that a set after_run_ is called whichever way Spawn
// returns, even for an empty word list. A program that exits gives its own status, 0 to 255; a
// failed start and death by signal both give -1.
extern char** environ;

namespace tarkel::platform {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  // Directories commonly pass the X_OK check, so without S_ISREG one with the program's name would
  // end the search.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string SearchPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // With <= a trailing colon still counts as an empty entry: for "/bin:" start reaches 5, the
  // size, and "." is tried last.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    // An empty entry is the current directory.
    const std::string_view dir = end > start ? dirs.substr(start, end - start) : ".";
    std::string candidate;
    candidate.reserve(dir.size() + 1 + name.size());
    candidate.append(dir).append(1, '/').append(name);
    if (IsExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return {};
}

}  // namespace

std::string FindProgram(std::string_view word) {
  if (word.empty()) return {};
  if (word.find('/') != std::string_view::npos) return std::string(word);
  std::string found = SearchPath(word);
  if (found.empty()) {
    const std::string lower = LowerAscii(word);
    if (lower != word) found = SearchPath(lower);
  }
  return found;
}

int PosixProcessRunner::Run(const std::vector<std::string>& words) {
  const int status = Spawn(words);
  if (after_run_) after_run_();
  return status;
}

int PosixProcessRunner::Spawn(const std::vector<std::string>& words) {
  if (words.empty()) return -1;
  const std::string program = FindProgram(words[0]);
  if (program.empty()) {
    ReportRunFailure(words[0], ENOENT);
    return -1;
  }
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  // The pointers borrow from words, which outlives the spawn call; argv must end in a null
  // pointer.
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);

  std::fflush(nullptr);  // our log so far comes before the program's own output
  pid_t pid;
  const int spawned = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (spawned != 0) {
    ReportRunFailure(words[0], spawned);
    return -1;
  }
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal handler can interrupt the wait; giving up then would leave the child unreaped.
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tarkel::platform

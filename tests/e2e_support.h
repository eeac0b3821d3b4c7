// Helpers for end-to-end tests: a fresh node directory, running the built tarkel binary in
// it (under faketime, with TZ=UTC), and byte-exact comparison of its output and files.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace tarkel::e2e {

namespace fs = std::filesystem;

// The moment every end-to-end run sees, unless a case asks for another: a Monday.
inline constexpr char kFakeTime[] = "2026-12-14 09:07:00";

// Files of this name only keep their (otherwise empty) directory in the repository; they are
// neither copied nor compared.
inline constexpr char kKeepName[] = ".keep";

inline std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return (value != nullptr && *value != '\0') ? std::string(value) : fallback;
}

// The source checkout: $TARKEL_SOURCE, else the checkout this header sits in (test discovery
// at build time runs without the variables that ctest sets). __FILE__ may be relative to the
// build directory (ccache's base_dir makes it so), where the tests start: made absolute, the
// path still holds in the node directories the programs run in.
inline std::string SourceDir() {
  return EnvOr("TARKEL_SOURCE",
               fs::absolute(fs::path(__FILE__).parent_path().parent_path()).string());
}

// The build directory holding tarkel, pkxarc and pkarc: $TARKEL_BIN, else the directory of
// the running test binary.
inline std::string BinaryDir() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return EnvOr("TARKEL_BIN", ec ? std::string(".") : self.parent_path().string());
}

inline std::string TarkelPath() { return BinaryDir() + "/tarkel"; }

// True when running under CI, where a missing tool is a failure rather than a skip.
inline bool InCi() {
  const std::string ci = EnvOr("CI", "");
  return !ci.empty() && ci != "0" && ci != "false";
}

// The full path of `program` along PATH, or "" when it is not installed.
inline std::string FindOnPath(const std::string& program) {
  std::stringstream path(EnvOr("PATH", "/usr/bin:/bin"));
  for (std::string dir; std::getline(path, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

inline std::string FaketimePath() { return FindOnPath("faketime"); }

// Skips the current test when faketime is missing, or fails it under CI.
#define TARKEL_E2E_REQUIRE_FAKETIME()                                                \
  do {                                                                               \
    if (::tarkel::e2e::FaketimePath().empty()) {                                     \
      if (::tarkel::e2e::InCi()) FAIL() << "faketime is not installed";              \
      GTEST_SKIP() << "faketime is not installed (Debian package faketime)";         \
    }                                                                                \
  } while (0)

// A fresh directory below $TMPDIR (or /tmp), removed with everything in it at the end unless
// TARKEL_KEEP_TEMP is set (then its path is printed, for looking at a failed run).
class TempDir {
 public:
  TempDir() {
    std::string pattern = EnvOr("TMPDIR", "/tmp") + "/tarkel-e2e-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
      return;
    }
    path_ = pattern;
  }
  ~TempDir() {
    if (path_.empty()) return;
    if (!EnvOr("TARKEL_KEEP_TEMP", "").empty()) {
      std::fprintf(stderr, "kept %s\n", path_.c_str());
      return;
    }
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `relative` below the directory ('/' separated).
  std::string Join(std::string_view relative) const { return path_ + "/" + std::string(relative); }

 private:
  std::string path_;
};

// The whole file, or nothing when it cannot be read.
inline std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes `bytes` as the whole file, creating missing parent directories; a failure fails the
// current test.
inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

// The lines of a text file without their line ends ("\n" or "\r\n"); a missing file gives
// none. A final line end does not start another line.
inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  const std::optional<std::string> text = ReadFile(path);
  if (!text) return lines;
  std::stringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Every occurrence of `from` in `text` replaced by `to`.
inline std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Relative paths ('/' separated) of the regular files below `root`, sorted; `.keep` files
// are left out.
inline std::vector<std::string> ListFiles(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file() || it->path().filename() == kKeepName) continue;
    out.push_back(fs::relative(it->path(), root).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Copies the tree below `from` into `to`: every directory, and every file except `.keep`.
inline void CopyTree(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::path target = fs::path(to) / fs::relative(it->path(), from);
    if (it->is_directory()) {
      fs::create_directories(target, ec);
    } else if (it->path().filename() != kKeepName) {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
      if (ec) ADD_FAILURE() << "cannot copy " << it->path() << ": " << ec.message();
    }
  }
  if (ec) ADD_FAILURE() << "cannot copy " << from << ": " << ec.message();
}

// True when `relative` names an existing file or directory below `root`, each component
// matched without regard to ASCII case (the program treats names that way).
inline bool ExistsIgnoringCase(const std::string& root, const std::string& relative) {
  fs::path at = root;
  for (const fs::path& part : fs::path(relative)) {
    if (part.empty() || part == ".") continue;
    std::error_code ec;
    bool found = false;
    for (auto it = fs::directory_iterator(at, ec); !ec && it != fs::end(it); it.increment(ec)) {
      const std::string a = it->path().filename().string(), b = part.string();
      if (a.size() == b.size() &&
          std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
            return std::tolower(static_cast<unsigned char>(x)) ==
                   std::tolower(static_cast<unsigned char>(y));
          })) {
        at = it->path();
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// Bytes made readable: \r, \n, \t, \\ and \xNN for other control and non-ASCII bytes.
inline std::string Escaped(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n\n";  // keep the line structure visible
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (b < 0x20 || b >= 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// Success when the byte strings are equal; otherwise says where they first differ and shows
// both.
inline ::testing::AssertionResult SameBytes(std::string_view want, std::string_view got) {
  if (want == got) return ::testing::AssertionSuccess();
  const size_t at =
      std::mismatch(want.begin(), want.end(), got.begin(), got.end()).first - want.begin();
  return ::testing::AssertionFailure()
         << "first difference at byte " << at << " (want " << want.size() << " bytes, got "
         << got.size() << ")\n--- want:\n"
         << Escaped(want) << "\n--- got:\n"
         << Escaped(got) << "\n---";
}

// Success when every file below `want_root` exists below `got_root` under the same relative
// path and has the same bytes. Files below `got_root` that `want_root` does not name are not
// looked at.
inline ::testing::AssertionResult FilesMatch(const std::string& want_root,
                                             const std::string& got_root) {
  bool failed = false;
  std::ostringstream why;
  for (const std::string& relative : ListFiles(want_root)) {
    const std::optional<std::string> want = ReadFile(want_root + "/" + relative);
    const std::optional<std::string> got = ReadFile(got_root + "/" + relative);
    if (!got) {
      failed = true;
      why << relative << ": missing\n";
    } else if (::testing::AssertionResult same = SameBytes(want.value_or(""), *got); !same) {
      failed = true;
      why << relative << ": " << same.message() << "\n";
    }
  }
  if (!failed) return ::testing::AssertionSuccess();
  const std::vector<std::string> present = ListFiles(got_root);
  why << "files present:";
  for (const std::string& p : present) why << " " << p;
  return ::testing::AssertionFailure() << why.str();
}

// Success when none of `relatives` exists below `root`, in any letter case.
inline ::testing::AssertionResult NoneExist(const std::string& root,
                                            const std::vector<std::string>& relatives) {
  std::string present;
  for (const std::string& relative : relatives) {
    if (!relative.empty() && ExistsIgnoringCase(root, relative)) present += " " + relative;
  }
  if (present.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "should not exist:" << present;
}

struct RunOptions {
  std::vector<std::string> args;  // after the program name
  // Added to (or replacing in) the environment; "{dir}" in a value stands for the directory
  // the program runs in.
  std::vector<std::pair<std::string, std::string>> env;
  // Run under `faketime -f <fake_time>` (skip or fail the test first with
  // TARKEL_E2E_REQUIRE_FAKETIME when that matters); without faketime installed the program
  // runs on the real clock.
  bool fake_time = true;
  std::string fake_time_text = kFakeTime;
};

struct RunResult {
  int status = -1;        // exit status; 128 + signal number when killed; -1 when not started
  bool signaled = false;  // ended by a signal
  std::string out;        // standard output, byte for byte
  std::string err;        // standard error
};

// The environment a run gets: ours without SEADOG, TARKEL_DRIVE_* and any clock settings,
// with TZ=UTC, BinaryDir() first on PATH (so pkxarc and pkarc are found), then `extra`.
inline std::vector<std::string> RunEnvironment(
    const std::string& cwd, const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name == "SEADOG" || name == "TZ" || name == "PATH" || name.rfind("FAKETIME", 0) == 0 ||
        name.rfind("TARKEL_DRIVE_", 0) == 0) {
      continue;
    }
    env.emplace_back(entry);
  }
  env.push_back("TZ=UTC");
  env.push_back("PATH=" + BinaryDir() + ":" + EnvOr("PATH", "/usr/bin:/bin"));
  // libfaketime is preloaded ahead of a sanitizer runtime; let sanitized builds run anyway.
  if (std::getenv("ASAN_OPTIONS") == nullptr) env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  for (const auto& [name, value] : extra) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    env.push_back(prefix + ReplaceAll(value, "{dir}", cwd));
  }
  return env;
}

// Runs `argv` (argv[0] a path) in `cwd` with the environment `env`, standard input from
// /dev/null, and collects its output and exit status.
inline RunResult RunIn(const std::string& cwd, const std::vector<std::string>& argv,
                       const std::vector<std::string>& env) {
  RunResult result;
  std::vector<char*> c_argv, c_env;
  for (const std::string& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& e : env) c_env.push_back(const_cast<char*>(e.c_str()));
  c_argv.push_back(nullptr);
  c_env.push_back(nullptr);
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return result;
  }
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(null_in, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execve(c_argv[0], c_argv.data(), c_env.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (null_in >= 0) ::close(null_in);
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
  }
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_pipes = 2;
  while (open_pipes > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wait_status)) {
    result.status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    result.signaled = true;
    result.status = 128 + WTERMSIG(wait_status);
  }
  return result;
}

// Runs build/tarkel with `options.args` in `cwd` (see RunEnvironment for its environment).
inline RunResult RunTarkel(const std::string& cwd, const RunOptions& options) {
  std::vector<std::string> argv;
  const std::string faketime = options.fake_time ? FaketimePath() : std::string();
  if (!faketime.empty()) argv = {faketime, "-f", options.fake_time_text};
  argv.push_back(TarkelPath());
  for (const std::string& a : options.args) argv.push_back(ReplaceAll(a, "{dir}", cwd));
  return RunIn(cwd, argv, RunEnvironment(cwd, options.env));
}

// ---- Packets ----

// A little-endian signed 16-bit word of `in` at `at`.
inline int Le16(std::string_view in, size_t at) {
  return static_cast<int16_t>(static_cast<uint8_t>(in[at]) | static_cast<uint8_t>(in[at + 1]) << 8);
}

// One packed message of a packet: its destination, subject and text.
struct Packed {
  int dest_net = 0, dest_node = 0;
  std::string subject, text;
};

// The messages of a whole packet: a header, packed messages and the end marker as its last two
// bytes; nullopt for anything else.
inline std::optional<std::vector<Packed>> ParsePacket(std::string_view bytes) {
  if (bytes.size() < 60) return std::nullopt;
  std::vector<Packed> messages;
  size_t at = 58;
  for (;;) {
    if (at + 2 > bytes.size()) return std::nullopt;
    const int type = Le16(bytes, at);
    if (type == 0) {
      if (at + 2 != bytes.size()) return std::nullopt;
      return messages;
    }
    if (type != 2 || at + 14 > bytes.size()) return std::nullopt;
    Packed m;
    m.dest_node = Le16(bytes, at + 4);
    m.dest_net = Le16(bytes, at + 8);
    at += 14;
    std::string strings[5];
    for (std::string& s : strings) {
      const size_t nul = bytes.find('\0', at);
      if (nul == std::string_view::npos) return std::nullopt;
      s = std::string(bytes.substr(at, nul - at));
      at = nul + 1;
    }
    m.subject = strings[3];
    m.text = strings[4];
    messages.push_back(std::move(m));
  }
}

// Runs make_pkt.py over a list of {"path": ..., "desc": ...} in one python process.
inline void MakePackets(const std::string& dir, const std::string& json_list) {
  WriteFile(dir + "/packets.json", json_list);
  const std::string script =
      "import json, sys\n"
      "sys.path.insert(0, sys.argv[1])\n"
      "import make_pkt\n"
      "for p in json.load(open('packets.json')):\n"
      "    open(p['path'], 'wb').write(make_pkt.build(p['desc']))\n";
  const RunResult made = RunIn(dir, {FindOnPath("python3"), "-c", script, SourceDir() + "/tests"},
                               RunEnvironment(dir, {}));
  EXPECT_EQ(0, made.status) << made.err;
  fs::remove(dir + "/packets.json");
}

}  // namespace tarkel::e2e

// Tarkel in a two-node FidoNet on 127.0.0.1: Tarkel (1:100/1) and a peer run by Debian's
// crashmail (1:100/2), each behind its own Debian binkd. Mail written at the peer reaches
// Tarkel's message base, mail exported by Tarkel reaches the peer's, a message passes through
// Tarkel to a third link (1:100/3, whose outbound is only looked at), and Tarkel never writes
// a node's outbound files while the mailer holds the node's busy flag.
//
// The mailers and the peer are real programs: without them the tests are skipped, under CI
// (CI set) they fail. Their scratch tree lives under /tmp with a short name, since crashmail
// cuts paths at 80 characters; the binkd servers listen on free high ports and are stopped by
// their process ids when a test ends. Every test runs twice: with Tarkel's node beside the
// peer's, and with Tarkel's node below a folder whose path is longer than 200 characters
// (the peer's stays short).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_support.h"

namespace tarkel::e2e {
namespace {

constexpr char kSessionPassword[] = "sesspw";
constexpr char kPacketPassword[] = "TKPW";
constexpr char kAreaTag[] = "TKECHO";
constexpr char kOrigin[] = " * Origin: Tarkel Test Board (1:100/1)";
constexpr int kProgramSeconds = 30;  // no single program run may take longer

// The full path of a tool, also where root's tools live when PATH leaves them out; "" when
// it is not installed.
std::string Tool(const std::string& name) {
  std::string path = FindOnPath(name);
  for (const char* dir : {"/usr/sbin/", "/usr/bin/"}) {
    if (path.empty() && ::access((dir + name).c_str(), X_OK) == 0) path = dir + name;
  }
  return path;
}

// A port on 127.0.0.1 that nobody listens on now.
int FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (s >= 0) ::close(s);
  return port;
}

bool Accepts(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (s >= 0) ::close(s);
  return ok;
}

// Starts `argv` in `cwd` with its output going to `log`; its process id, or -1.
pid_t Start(const std::vector<std::string>& argv, const std::string& cwd, const std::string& log) {
  std::vector<char*> c_argv;
  for (const std::string& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  c_argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(c_argv[0], c_argv.data());
    ::_exit(127);
  }
  return pid;
}

constexpr int kTimedOut = -2;

// Waits for `pid` at most `seconds`; its exit status, -1 when a signal ended it, kTimedOut
// when it had to be killed.
int WaitBounded(pid_t pid, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return kTimedOut;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A stored message: the 190-byte header's texts and numbers, and the text after it.
struct StoredMessage {
  std::string from, to, subject;
  int orig_net = 0, orig_node = 0, dest_net = 0, dest_node = 0, reply_to = 0;
  std::string text;  // without trailing NULs
};

int Le16(const std::string& b, size_t at) {
  return static_cast<int16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

std::string CString(const std::string& b, size_t at, size_t size) {
  const std::string field = b.substr(at, size);
  return field.substr(0, field.find('\0'));
}

std::optional<StoredMessage> ReadStoredMessage(const std::string& path) {
  const std::optional<std::string> b = ReadFile(path);
  if (!b || b->size() < 190) return std::nullopt;
  StoredMessage m;
  m.from = CString(*b, 0, 36);
  m.to = CString(*b, 36, 36);
  m.subject = CString(*b, 72, 72);
  m.dest_node = Le16(*b, 166);
  m.orig_node = Le16(*b, 168);
  m.orig_net = Le16(*b, 172);
  m.dest_net = Le16(*b, 174);
  m.reply_to = Le16(*b, 184);
  m.text = b->substr(190);
  while (!m.text.empty() && m.text.back() == '\0') m.text.pop_back();
  return m;
}

// The messages n.MSG (any letter case) of `dir` with n >= `first`, by number.
std::map<int, StoredMessage> Messages(const std::string& dir, int first) {
  std::map<int, StoredMessage> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    const size_t dot = name.find('.');
    if (dot == 0 || dot == std::string::npos || name.size() != dot + 4) continue;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext != "msg" || name.find_first_not_of("0123456789") != dot) continue;
    const int n = std::stoi(name.substr(0, dot));
    if (n < first) continue;
    if (auto m = ReadStoredMessage(e.path().string())) out[n] = *m;
  }
  return out;
}

// The lines of a message text; CR, LF and CR LF all end a line, empty lines are dropped.
std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : text) {
    if (c == '\r' || c == '\n') {
      if (!line.empty()) lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// The one line of `text` that starts with `start`, or "<none>" / "<several>".
std::string LineStarting(const std::string& text, const std::string& start) {
  std::string found = "<none>";
  for (const std::string& line : TextLines(text)) {
    if (line.rfind(start, 0) != 0) continue;
    if (found != "<none>") return "<several>";
    found = line;
  }
  return found;
}

// Packed messages of a type-2 packet: destination and the four texts.
struct PackedMessage {
  int dest_net = 0, dest_node = 0;
  std::string to, from, subject, text;
};

std::vector<PackedMessage> ReadPacket(const std::string& path) {
  std::vector<PackedMessage> out;
  const std::string b = ReadFile(path).value_or("");
  size_t at = 58;
  auto text_at = [&](size_t limit) {
    const size_t end = std::min(b.find('\0', at), b.size());
    std::string s = b.substr(at, std::min(end - at, limit));
    at = end + 1;
    return s;
  };
  while (at + 14 <= b.size() && Le16(b, at) == 2) {
    PackedMessage m;
    m.dest_node = Le16(b, at + 4);
    m.dest_net = Le16(b, at + 8);
    at += 14;
    (void)text_at(20);  // date
    m.to = text_at(36);
    m.from = text_at(36);
    m.subject = text_at(72);
    m.text = text_at(std::string::npos);
    out.push_back(m);
  }
  return out;
}

class BinkdNetworkTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::string missing;
    for (const char* name : {"binkd", "crashmail", "crashwrite", "arc", "zip", "unzip",
                             "faketime"}) {
      tools_[name] = Tool(name);
      if (tools_[name].empty()) missing += std::string(" ") + name;
    }
    if (!missing.empty()) {
      if (InCi()) FAIL() << "not installed:" << missing;
      GTEST_SKIP() << "not installed (Debian packages binkd, crashmail, arc, zip, unzip, "
                      "faketime):" << missing;
    }
    MakeScratch();
    tarkel_dir_ = GetParam() ? Path(std::string(70, 'd') + "/" + std::string(70, 'e') + "/" +
                                     std::string(70, 't'))
                             : Path("t");
    for (const char* dir : {"in", "btmp", "out", "pkts", "netmail", "echo"}) {
      fs::create_directories(T(dir));
    }
    for (const char* dir : {"p/in", "p/btmp", "p/out", "p/pkt", "p/create", "p/tmp",
                            "p/write", "p/netmail", "p/bad", "p/echo"}) {
      fs::create_directories(Path(dir));
    }
    tarkel_port_ = FreePort();
    peer_port_ = FreePort();
    for (int i = 0; i < 10 && peer_port_ == tarkel_port_; ++i) peer_port_ = FreePort();
    ASSERT_GT(tarkel_port_, 0);
    ASSERT_GT(peer_port_, 0);
    ASSERT_NE(tarkel_port_, peer_port_);
    WriteBinkdConfig("t", "1:100/1", tarkel_port_, "1:100/2", peer_port_);
    WriteBinkdConfig("p", "1:100/2", peer_port_, "1:100/1", tarkel_port_);
    WritePeerPrefs("");
    WriteFile(T("CONFIG.DOG"),
              "NET 100\r\nNODE 1:100/1\r\nMAIL netmail\r\nFILES " + T("in") + "\r\n");
    WriteFile(T("AREAS.BBS"), std::string("Tarkel Test Board\r\n-PASSWORD=100/2 ") +
                                  kPacketPassword + "\r\necho " + kAreaTag + " 100/2 100/3\r\n");
    for (const char* node : {"t", "p"}) {
      const pid_t pid = Start({tools_["binkd"], "-s", NodeDir(node) + "/binkd.cfg"}, root_,
                              NodeDir(node) + "/server.log");
      ASSERT_GT(pid, 0);
      servers_.push_back(pid);
    }
    for (const int port : {tarkel_port_, peer_port_}) {
      for (int i = 0; i < 500 && !Accepts(port); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_TRUE(Accepts(port)) << "binkd does not listen on " << port;
    }
    // A server that lost its port to another test has ended by now; the port answers for
    // somebody else.
    for (size_t i = 0; i < servers_.size(); ++i) {
      if (::waitpid(servers_[i], nullptr, WNOHANG) == 0) continue;
      servers_.erase(servers_.begin() + static_cast<long>(i));  // reaped: not ours to stop
      FAIL() << "a binkd server ended (TARKEL_KEEP_TEMP keeps its server.log)";
    }
  }

  void TearDown() override {
    for (const pid_t pid : servers_) {
      ::kill(pid, SIGTERM);
      if (WaitBounded(pid, 5) == kTimedOut) ADD_FAILURE() << "binkd " << pid << " had to be killed";
    }
    servers_.clear();
    if (root_.empty()) return;
    if (!EnvOr("TARKEL_KEEP_TEMP", "").empty()) {
      std::fprintf(stderr, "kept %s\n", root_.c_str());
      return;
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A fresh directory with a short name of lower-case letters and digits only: crashmail cuts
  // long paths, and Tarkel upper-cases its configured directories.
  void MakeScratch() {
    for (int n = 0; n < 1000 && root_.empty(); ++n) {
      const std::string dir = "/tmp/tkb" + std::to_string(::getpid()) + "x" + std::to_string(n);
      if (::mkdir(dir.c_str(), 0700) == 0) root_ = dir;
    }
    ASSERT_FALSE(root_.empty());
  }

  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }
  // The directory of node "t" (Tarkel's) or "p" (the peer's).
  std::string NodeDir(const std::string& node) const {
    return node == "t" ? tarkel_dir_ : Path(node);
  }
  std::string T(const std::string& relative) const { return tarkel_dir_ + "/" + relative; }
  std::string P(const std::string& relative) const { return Path("p/" + relative); }

  void WriteBinkdConfig(const std::string& node, const std::string& address, int port,
                        const std::string& link, int link_port) {
    const std::string d = NodeDir(node);
    WriteFile(d + "/binkd.cfg",
              "domain fidonet " + d + "/out 1\naddress " + address + "@fidonet\n"
              "sysname \"" + node + "\"\nsysop \"" + node + "\"\nlocation \"loopback\"\n"
              "nodeinfo 115200,TCP,BINKP\niport " + std::to_string(port) + "\n"
              "bindaddr 127.0.0.1\ninbound " + d + "/in\ninbound-nonsecure " + d + "/in\n"
              "temp-inbound " + d + "/btmp\nlog " + d + "/binkd.log\nloglevel 4\n"
              "node " + link + "@fidonet 127.0.0.1:" + std::to_string(link_port) + " " +
              kSessionPassword + "\n");
  }

  // The peer's crashmail: TKECHO linked to Tarkel; everything for Tarkel packed with `packer`
  // ("" for plain packets), netmail routed to Tarkel.
  void WritePeerPrefs(const std::string& packer) {
    const std::string d = Path("p");
    WriteFile(P("cm.prefs"),
              "SYSOP \"Peer Sysop\"\nLOGFILE \"" + d + "/cm.log\"\nLOGLEVEL 3\n"
              "DUPEFILE \"" + d + "/dupes\" 200\nDUPEMODE BAD\nDEFAULTZONE 1\n"
              "INBOUND \"" + d + "/in\"\nOUTBOUND \"" + d + "/out\"\nTEMPDIR \"" + d + "/tmp\"\n"
              "CREATEPKTDIR \"" + d + "/create\"\nPACKETDIR \"" + d + "/pkt\"\n"
              "STATSFILE \"" + d + "/stats\"\nIMPORTSEENBY\nCHECKSEENBY\nWEEKDAYNAMING\n"
              "MSG_HIGHWATER\n"
              "PACKER \"ARC\" \"arc a %a %f\" \"arc xo %a\" \"$1a\"\n"
              "PACKER \"ZIP\" \"zip -j -q %a %f\" \"unzip -j -o -qq %a\" \"PK\"\n"
              "AKA 1:100/2\nNODE 1:100/1 \"" + packer + "\" \"" + kPacketPassword +
              "\" PACKNETMAIL\nROUTE \"*:*/*.*\" \"1:100/1\" 1:100/2\n"
              "NETMAIL \"NETMAIL\" 1:100/2 MSG \"" + d + "/netmail\"\n"
              "AREA \"BAD\" 1:100/2 MSG \"" + d + "/bad\"\n"
              "AREA \"" + kAreaTag + "\" 1:100/2 MSG \"" + d + "/echo\"\nEXPORT 1:100/1\n");
  }

  // Runs a program to its end (bounded); its exit status. Its output is shown when it fails.
  int Run(const std::vector<std::string>& argv) {
    const std::string log = Path("run.log");
    std::error_code ec;
    fs::remove(log, ec);
    const int status = WaitBounded(Start(argv, root_, log), kProgramSeconds);
    if (status != 0) {
      std::fprintf(stderr, "%s ended with %d:\n%s\n", argv[0].c_str(), status,
                   ReadFile(log).value_or("").c_str());
    }
    return status;
  }

  // A message written at the peer: a packet by crashwrite in p/write, under a name of its own
  // (crashwrite counts its packet names and message ids from the clock and reuses them within
  // a second; without an id, the peer's duplicate check does not take a message for the one
  // before). Netmail when `area` is empty.
  void PeerWrites(const std::string& area, const std::string& to, const std::string& subject,
                  const std::string& text) {
    WriteFile(P("text.txt"), text);
    std::vector<std::string> argv = {tools_["crashwrite"], "DIR", P("write"), "FROMNAME",
                                     "Peer Writer", "FROMADDR", "1:100/2", "TONAME", to,
                                     "TOADDR", "1:100/1", "SUBJECT", subject, "TEXT",
                                     P("text.txt"), "NOMSGID"};
    if (!area.empty()) argv.insert(argv.end(), {"AREA", area});
    ASSERT_EQ(0, Run(argv));
    int renamed = 0;
    for (const std::string& name : ListFiles(P("write"))) {
      if (name.rfind("msg", 0) == 0) continue;
      char unique[32];
      std::snprintf(unique, sizeof unique, "msg%05d.pkt", ++written_);
      fs::rename(P("write/" + name), P("write/" + std::string(unique)));
      ++renamed;
    }
    ASSERT_EQ(1, renamed);
  }

  // The peer's own toss of what was written there: it packs the mail for Tarkel and lists it
  // in its flow file for binkd.
  void PeerPacks() {
    ASSERT_EQ(0, Run({tools_["crashmail"], "SETTINGS", P("cm.prefs"), "TOSSDIR", P("write"),
                      "NOSECURITY"}));
    ASSERT_TRUE(ListFiles(P("write")).empty());
  }

  void PeerTosses() {
    ASSERT_EQ(0, Run({tools_["crashmail"], "SETTINGS", P("cm.prefs"), "TOSS"}));
    EXPECT_TRUE(ListFiles(P("in")).empty()) << "crashmail left inbound files";
    EXPECT_TRUE(ListFiles(P("bad")).empty()) << "crashmail put mail in BAD";
  }

  // The busy and call flags in both outbounds, by path, with their contents.
  std::map<std::string, std::string> MailerFlags() {
    std::map<std::string, std::string> flags;
    for (const std::string& out : {T("out"), P("out")}) {
      for (const std::string& name : ListFiles(out)) {
        const std::string ext = name.size() > 4 ? name.substr(name.size() - 4) : "";
        if (ext != ".bsy" && ext != ".csy") continue;
        flags[out + "/" + name] = ReadFile(out + "/" + name).value_or("");
      }
    }
    return flags;
  }

  // One binkd session: the node of `from` ("t" or "p") calls `address`, sends what waits for
  // it and receives what waits the other way. The called server may end its side of the
  // session a moment after the caller: it is over when the flags are as they were before.
  void Poll(const std::string& from, const std::string& address) {
    const std::map<std::string, std::string> before = MailerFlags();
    ASSERT_EQ(0, Run({tools_["binkd"], "-p", "-P", address, NodeDir(from) + "/binkd.cfg"}));
    for (int i = 0; i < 250 && MailerFlags() != before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(before, MailerFlags()) << "a session did not end";
  }

  RunResult Tarkel(const std::vector<std::string>& args) {
    RunOptions options;
    options.args = args;
    return RunTarkel(T(""), options);
  }

  // A message written at Tarkel (local attribute set), stored as `number`.MSG of its area.
  void TarkelWrites(int number, const std::string& subject, const std::string& text) {
    auto field = [](const std::string& s, size_t size) {
      std::string f = s.substr(0, size - 1);
      f.resize(size, '\0');
      return f;
    };
    auto le16 = [](int v) {
      return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
    };
    const std::string header = field("Tarkel Sysop", 36) + field("All", 36) + field(subject, 72) +
                               field("14 Dec 26  09:00:00", 20) + le16(0) + le16(0) + le16(1) +
                               le16(0) + le16(100) + le16(0) + std::string(8, '\0') + le16(0) +
                               le16(0x0100) + le16(0);
    ASSERT_EQ(190u, header.size());
    WriteFile(T("echo/" + std::to_string(number) + ".MSG"), header + text);
  }

  // The busy flag of 1:100/2 in Tarkel's outbound, as binkd's own server holds it.
  std::string HoldFlagAsMailer() {
    const std::string text = std::to_string(servers_[0]) + "\n";
    WriteFile(T("out/00640002.bsy"), text);
    return text;
  }

  std::map<std::string, std::string> tools_;
  std::string root_;
  std::string tarkel_dir_;  // Tarkel's node
  int tarkel_port_ = 0, peer_port_ = 0;
  std::vector<pid_t> servers_;
  int written_ = 0;
};

// Peer to Tarkel: echomail and netmail come as a plain packet, then in a ZIP and an ARC
// bundle; every message is stored once, echomail in its area and netmail in the netmail area.
TEST_P(BinkdNetworkTest, PeerMailReachesTarkelAsPacketsAndBundles) {
  const struct { std::string packer; char first_byte; std::string what; } rounds[] = {
      {"", '\x02', "packet"}, {"ZIP", 'P', "zip"}, {"ARC", '\x1a', "arc"}};
  for (const auto& r : rounds) {
    SCOPED_TRACE(r.what);
    WritePeerPrefs(r.packer);
    PeerWrites(kAreaTag, "All", "Echo by " + r.what, "Echo text sent as " + r.what + ".\n");
    PeerWrites("", "Tarkel Sysop", "Netmail by " + r.what, "Netmail sent as " + r.what + ".\n");
    PeerPacks();
    Poll("p", "1:100/1");
    const std::vector<std::string> arrived = ListFiles(T("in"));
    ASSERT_EQ(1u, arrived.size());
    // A packet's header starts with the origin node (2); bundles with their archive's mark.
    EXPECT_EQ(r.first_byte, ReadFile(T("in/" + arrived[0])).value_or("?")[0]) << arrived[0];
    // Secure: crashmail names its bundles by a serial number, so their packets name the sender.
    const RunResult imported = Tarkel({"IMPORT", "AREAS.BBS", "-S", "-A"});
    EXPECT_EQ(1, imported.status) << imported.out;
    EXPECT_TRUE(ListFiles(T("in")).empty()) << imported.out;
  }

  const std::map<int, StoredMessage> echo = Messages(T("echo"), 2);
  ASSERT_EQ(3u, echo.size());
  int n = 2;
  for (const auto& r : rounds) {
    SCOPED_TRACE(r.what);
    const StoredMessage& m = echo.at(n++);
    EXPECT_EQ("Echo by " + r.what, m.subject);
    EXPECT_EQ("Peer Writer", m.from);
    EXPECT_EQ("All", m.to);
    EXPECT_EQ(std::string::npos, m.text.find("AREA:"));
    EXPECT_NE(std::string::npos, m.text.find("Echo text sent as " + r.what + "."));
    EXPECT_EQ("SEEN-BY: 100/1 2", LineStarting(m.text, "SEEN-BY:"));
    EXPECT_EQ("\001PATH: 100/2", LineStarting(m.text, "\001PATH:"));
  }
  const std::map<int, StoredMessage> netmail = Messages(T("netmail"), 1);
  ASSERT_EQ(3u, netmail.size());
  n = 1;
  for (const auto& r : rounds) {
    const StoredMessage& m = netmail.at(n++);
    EXPECT_EQ("Netmail by " + r.what, m.subject);
    EXPECT_EQ("Tarkel Sysop", m.to);
    EXPECT_EQ(100, m.dest_net);
    EXPECT_EQ(1, m.dest_node);
    EXPECT_EQ(100, m.orig_net);
    EXPECT_EQ(2, m.orig_node);
    EXPECT_NE(std::string::npos, m.text.find("Netmail sent as " + r.what + "."));
  }

  // Nothing more arrives, and nothing is stored twice.
  Poll("p", "1:100/1");
  EXPECT_TRUE(ListFiles(T("in")).empty());
  const RunResult again = Tarkel({"IMPORT", "AREAS.BBS", "-S", "-A"});
  EXPECT_EQ(0, again.status) << again.out;
  EXPECT_EQ(3u, Messages(T("echo"), 2).size());
  EXPECT_EQ(3u, Messages(T("netmail"), 1).size());
}

// Tarkel to peer: local echomail leaves as a .OUT packet (-O), then as a ZIP bundle named in
// a flow file (-I -A zip -j -q), then as an ARC bundle (-I -A), and is tossed by the peer with
// its text, origin, SEEN-BY and PATH.
TEST_P(BinkdNetworkTest, TarkelEchomailReachesThePeerAsPacketAndBundle) {
  TarkelWrites(2, "Direct", "Hello from Tarkel.\r\nSent as a packet.\r\n");
  const RunResult direct = Tarkel({"EXPORT", "AREAS.BBS", "-O", T("out")});
  ASSERT_EQ(0, direct.status) << direct.out;
  EXPECT_EQ((std::vector<std::string>{"00640002.OUT", "00640003.OUT"}), ListFiles(T("out")));
  Poll("t", "1:100/2");
  EXPECT_EQ((std::vector<std::string>{"00640003.OUT"}), ListFiles(T("out")));
  PeerTosses();

  // A ZIP bundle (the archiver named after -A), then an ARC one (pkarc): for 100/2, which is
  // polled, each is a new archive; for 100/3 the ZIP bundle waits and pkarc adds to it as ZIP.
  const struct { int number; std::string subject, text; std::vector<std::string> archiver;
                 char mark; } bundles[] = {
      {3, "Zipped", "Hello again.\r\nSent in a ZIP archive.\r\n", {"zip", "-j", "-q"}, 'P'},
      {4, "Bundled", "Hello once more.\r\nSent in an ARC archive.\r\n", {}, '\x1a'}};
  for (const auto& b : bundles) {
    SCOPED_TRACE(b.subject);
    TarkelWrites(b.number, b.subject, b.text);
    std::vector<std::string> args = {"EXPORT", "AREAS.BBS", "-P", T("pkts"), "-D", T("out"),
                                     "-I", "-A"};
    args.insert(args.end(), b.archiver.begin(), b.archiver.end());
    const RunResult bundled = Tarkel(args);
    ASSERT_EQ(0, bundled.status) << bundled.out << bundled.err;
    // The flow file names the archive by its full path: the mailer reads it from elsewhere.
    const std::string flow = ReadFile(T("out/00640002.FLO")).value_or("");
    ASSERT_EQ(0u, flow.find("#" + T("out/0000ffff.MO"))) << flow;
    const std::string archive = flow.substr(1, flow.find('\n') - 1);
    EXPECT_EQ(b.mark, ReadFile(archive).value_or("?")[0]) << archive;
    EXPECT_EQ('P', ReadFile(T("out/0000fffe.MO1")).value_or("?")[0]);  // 100/3's, kept ZIP
    EXPECT_TRUE(ListFiles(T("pkts")).empty());
    Poll("t", "1:100/2");
    // Sent: the mailer cut the archive to zero length and dropped the flow file.
    EXPECT_EQ("", ReadFile(archive).value_or("<missing>"));
    EXPECT_FALSE(fs::exists(T("out/00640002.FLO")));
    PeerTosses();
  }

  const std::map<int, StoredMessage> echo = Messages(P("echo"), 2);
  ASSERT_EQ(3u, echo.size());
  const struct { int number; std::string subject, line1, line2; } want[] = {
      {2, "Direct", "Hello from Tarkel.", "Sent as a packet."},
      {3, "Zipped", "Hello again.", "Sent in a ZIP archive."},
      {4, "Bundled", "Hello once more.", "Sent in an ARC archive."}};
  for (const auto& w : want) {
    SCOPED_TRACE(w.subject);
    const StoredMessage& m = echo.at(w.number);
    EXPECT_EQ(w.subject, m.subject);
    EXPECT_EQ("Tarkel Sysop", m.from);
    const std::vector<std::string> lines = TextLines(m.text);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(w.line1, lines[0]);
    EXPECT_EQ(w.line2, lines[1]);
    EXPECT_EQ("--- Tarkel[OS/2] V4.00", lines[2]);
    EXPECT_EQ(kOrigin, lines[3]);
    EXPECT_EQ("SEEN-BY: 100/1 2 3", LineStarting(m.text, "SEEN-BY:"));
    // Tarkel's PATH, with the peer's own address added by its toss.
    EXPECT_EQ("\001PATH: 100/1 2", LineStarting(m.text, "\001PATH:"));
  }
}

// A message from the peer goes on to the third link with the merged SEEN-BY and Tarkel in the
// PATH, never back to the peer; a second export sends nothing.
TEST_P(BinkdNetworkTest, RoundTripGoesOnToTheThirdLinkOnly) {
  PeerWrites(kAreaTag, "All", "Round trip", "Travelling on.\n");
  PeerPacks();
  Poll("p", "1:100/1");
  const RunResult imported = Tarkel({"IMPORT", "AREAS.BBS"});
  ASSERT_EQ(1, imported.status) << imported.out;
  ASSERT_EQ(1u, Messages(T("echo"), 2).size());

  const RunResult exported = Tarkel({"EXPORT", "AREAS.BBS", "-O", T("out")});
  ASSERT_EQ(0, exported.status) << exported.out;
  EXPECT_EQ((std::vector<std::string>{"00640003.OUT"}), ListFiles(T("out")));
  const std::vector<PackedMessage> sent = ReadPacket(T("out/00640003.OUT"));
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(100, sent[0].dest_net);
  EXPECT_EQ(3, sent[0].dest_node);
  EXPECT_EQ("Round trip", sent[0].subject);
  EXPECT_EQ(std::string("AREA:") + kAreaTag, TextLines(sent[0].text).at(0));
  EXPECT_NE(std::string::npos, sent[0].text.find("Travelling on."));
  // Written by Tarkel: a blank after every address.
  EXPECT_EQ("SEEN-BY: 100/1 2 3 ", LineStarting(sent[0].text, "SEEN-BY:"));
  EXPECT_EQ("\001PATH: 100/2 1 ", LineStarting(sent[0].text, "\001PATH:"));
  // Nothing waits for the peer, so a session brings it nothing.
  Poll("t", "1:100/2");
  EXPECT_TRUE(ListFiles(P("in")).empty());

  const std::string packet = ReadFile(T("out/00640003.OUT")).value_or("");
  const RunResult second = Tarkel({"EXPORT", "AREAS.BBS", "-O", T("out")});
  EXPECT_EQ(0, second.status) << second.out;
  EXPECT_NE(std::string::npos, second.out.find("No messages to process in message area 'TKECHO'\n"))
      << second.out;
  EXPECT_EQ((std::vector<std::string>{"00640003.OUT"}), ListFiles(T("out")));
  EXPECT_TRUE(SameBytes(packet, ReadFile(T("out/00640003.OUT")).value_or("")));
}

// While the mailer holds a node's busy flag, Tarkel writes neither the node's packet nor its
// flow file or archive, and leaves the flag alone: the node's mail waits for a later run,
// the other nodes' goes on; a flag left by a Tarkel run that died is taken over; and binkd
// leaves a node alone while Tarkel's flag is there.
TEST_P(BinkdNetworkTest, BusyFlagKeepsTarkelAndTheMailerApart) {
  // -O: the node's copy waits aside, the other node's packet is written, the run goes on.
  TarkelWrites(2, "Held", "Waits for the mailer.\r\n");
  const std::string held = HoldFlagAsMailer();
  const RunResult direct = Tarkel({"EXPORT", "AREAS.BBS", "-O", T("out")});
  EXPECT_EQ(0, direct.status) << direct.out;
  EXPECT_NE(std::string::npos,
            direct.out.find("\nNode 100/2 is busy - its mail waits for the next run\n"))
      << direct.out;
  EXPECT_EQ((std::vector<std::string>{"00640002.WT$", "00640002.bsy", "00640003.OUT"}),
            ListFiles(T("out")));
  EXPECT_EQ(held, ReadFile(T("out/00640002.bsy")).value_or(""));
  fs::remove(T("out/00640003.OUT"));

  // A flag from a Tarkel run that died is stale: taken, and gone when the run ends.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  WriteFile(T("out/00640002.bsy"), std::to_string(ended) + " tarkel\n");
  TarkelWrites(3, "Stale", "Past a stale flag.\r\n");
  const RunResult stale = Tarkel({"EXPORT", "AREAS.BBS", "-O", T("out")});
  EXPECT_EQ(0, stale.status) << stale.out;
  EXPECT_EQ((std::vector<std::string>{"00640002.OUT", "00640003.OUT"}), ListFiles(T("out")));

  // binkd honours the flag under the name Tarkel gives it: the packet waits until it goes.
  WriteFile(T("out/00640002.bsy"), std::to_string(::getpid()) + " tarkel\n");
  Poll("t", "1:100/2");
  EXPECT_TRUE(fs::exists(T("out/00640002.OUT")));
  EXPECT_TRUE(ListFiles(P("in")).empty());
  fs::remove(T("out/00640002.bsy"));
  Poll("t", "1:100/2");
  EXPECT_FALSE(fs::exists(T("out/00640002.OUT")));
  EXPECT_EQ(1u, ListFiles(P("in")).size());

  // -I -A: the flow file cannot be had; the packet keeps waiting and goes with the next run,
  // the other node's is bundled.
  fs::remove(T("out/00640003.OUT"));
  TarkelWrites(4, "Flow", "Waits in a packet.\r\n");
  HoldFlagAsMailer();
  const RunResult flow =
      Tarkel({"EXPORT", "AREAS.BBS", "-P", T("pkts"), "-D", T("out"), "-I", "-A"});
  EXPECT_EQ(0, flow.status) << flow.out;
  EXPECT_NE(std::string::npos,
            flow.out.find("ARCmailing to 100/2\nNode 100/2 is busy - its mail waits for the "
                          "next run\n"))
      << flow.out;
  EXPECT_EQ((std::vector<std::string>{"00640002.FS$"}), ListFiles(T("pkts")));
  EXPECT_EQ((std::vector<std::string>{"0000fffe.MO1", "00640002.bsy", "00640003.FLO"}),
            ListFiles(T("out")));
  fs::remove(T("out/00640002.bsy"));
  const RunResult later =
      Tarkel({"EXPORT", "AREAS.BBS", "-P", T("pkts"), "-D", T("out"), "-I", "-!", "-A"});
  EXPECT_EQ(0, later.status) << later.out;
  EXPECT_TRUE(ListFiles(T("pkts")).empty());
  EXPECT_EQ((std::vector<std::string>{"0000fffe.MO1", "0000ffff.MO1", "00640002.FLO",
                                      "00640003.FLO"}),
            ListFiles(T("out")));
}

INSTANTIATE_TEST_SUITE_P(Nodes, BinkdNetworkTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "DeepNode" : "ShortNode";
                         });

}  // namespace
}  // namespace tarkel::e2e

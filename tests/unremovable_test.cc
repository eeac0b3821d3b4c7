// IMPORT run by a user who may read the inbound folder but not remove what lies in it (the
// mailer runs as another user): nothing there is tossed or unpacked, each run says which folder
// and why, and ends with status 2; once the folder is the user's, the packet is tossed once.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_support.h"

namespace tarkel::e2e {
namespace {

// How the runs become another user: as root, setpriv takes them to "nobody" (root would pass
// any folder's permissions); anyone else is such a user already.
class OtherUser {
 public:
  OtherUser() {
    if (::geteuid() != 0) {
      usable_ = true;
      return;
    }
    const passwd* nobody = ::getpwnam("nobody");
    setpriv_ = FindOnPath("setpriv");
    if (nobody == nullptr || setpriv_.empty()) return;
    uid_ = nobody->pw_uid;
    gid_ = nobody->pw_gid;
    usable_ = true;
  }
  bool usable() const { return usable_; }
  bool as_root() const { return !setpriv_.empty(); }
  uid_t uid() const { return as_root() ? uid_ : ::geteuid(); }
  gid_t gid() const { return as_root() ? gid_ : ::getegid(); }

  // The words in front of a command that run it as that user.
  std::vector<std::string> Prefix() const {
    if (!as_root()) return {};
    return {setpriv_, "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
            "--clear-groups"};
  }

 private:
  bool usable_ = false;
  std::string setpriv_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

class UnremovableInboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!user_.usable()) {
      if (InCi()) FAIL() << "no user without root's rights to run as (setpriv, nobody)";
      GTEST_SKIP() << "no user without root's rights to run as (setpriv, nobody)";
    }
    TARKEL_E2E_REQUIRE_FAKETIME();
    if (FindOnPath("python3").empty()) {
      if (InCi()) FAIL() << "python3 is not installed";
      GTEST_SKIP() << "python3 is not installed";
    }
    // The other user must reach the node and the program: a copy of tarkel inside the node.
    ::chmod(node_.path().c_str(), 0755);
    WriteFile(node_.Join("CONFIG.DOG"),
              "NET 100\r\nNODE 1:100/5\r\nMAIL NETMAIL\r\nFILES INBOUND\r\n");
    WriteFile(node_.Join("AREAS.BBS"), "Test Board ! Test Sysop\r\nECHOA ECHOA 100/3\r\n");
    for (const char* dir : {"NETMAIL", "INBOUND", "ECHOA", "bin"}) {
      fs::create_directories(node_.Join(dir));
    }
    fs::copy_file(TarkelPath(), node_.Join("bin/tarkel"));
    MakePackets(node_.path(),
                R"([{"path": "INBOUND/00000001.PKT", "desc": {"orig": "1:100/3", "dest": )"
                R"("1:100/5", "messages": [{"from": "Ann", "to": "All", "subject": "Once", )"
                R"("text": ["Stored once."], "area": "ECHOA"}]}}])");
    WriteFile(node_.Join("INBOUND/0000FFFE.MO1"), "an archive");
    // Everything but the inbound belongs to the user who runs Tarkel.
    for (const auto& entry : fs::recursive_directory_iterator(node_.path())) {
      Own(entry.path().string());
    }
    Own(node_.path());
  }

  void TearDown() override {
    // Let the test's own user clear the node away.
    if (!node_.path().empty() && fs::exists(node_.Join("INBOUND"))) {
      ::chmod(node_.Join("INBOUND").c_str(), 0755);
    }
  }

  void Own(const std::string& path) {
    if (user_.as_root()) {
      ASSERT_EQ(0, ::lchown(path.c_str(), user_.uid(), user_.gid())) << path;
    }
  }

  // The inbound as the mailer leaves it: another user's folder (as root) or one this user may
  // not write (otherwise), and with `sticky`, a sticky folder open to all holding another
  // user's files.
  void MailerOwnsInbound(bool sticky) {
    const std::string inbound = node_.Join("INBOUND");
    if (user_.as_root()) {
      for (const std::string& path : {inbound, inbound + "/00000001.PKT",
                                      inbound + "/0000FFFE.MO1"}) {
        ASSERT_EQ(0, ::lchown(path.c_str(), 0, 0));
      }
    }
    ASSERT_EQ(0, ::chmod(inbound.c_str(), sticky ? 01777 : 0555));
  }

  RunResult Import() {
    std::vector<std::string> argv = user_.Prefix();
    for (const std::string& word : {FaketimePath(), std::string("-f"), std::string(kFakeTime),
                                    node_.Join("bin/tarkel"), std::string("IMPORT"),
                                    std::string("AREAS.BBS"), std::string("-A")}) {
      argv.push_back(word);
    }
    return RunIn(node_.path(), argv, RunEnvironment(node_.path(), {}));
  }

  OtherUser user_;
  TempDir node_;
};

const char kHeading[] =
    "Tarkel - Revision: 4.00\n\nImporting Messages to Tarkel System:\n\nNo messages to process\n";
const char kNothing[] = "\nImporting 0 messages with 0 dups took 00:00:00\n";

TEST_F(UnremovableInboundTest, NothingIsTossedFromAFolderTarkelCannotRemoveFrom) {
  const struct {
    bool sticky;
    const char* reason;
  } cases[] = {
      {false, "the folder is not writable by this user"},
      {true, "the folder is sticky and the file belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    if (c.sticky && !user_.as_root()) continue;  // another user's files need root to make
    ASSERT_NO_FATAL_FAILURE(MailerOwnsInbound(c.sticky));
    const std::string want =
        std::string(kHeading) +
        "Not tossing 'INBOUND/00000001.PKT': it could not be removed from 'INBOUND' afterwards (" +
        c.reason +
        ")\n"
        "Not unpacking 'INBOUND/0000FFFE.MO1': it could not be removed from 'INBOUND' "
        "afterwards (" +
        c.reason + ")\n" + kNothing;
    for (int run = 0; run < 2; ++run) {  // every run the same, nothing stored
      SCOPED_TRACE(run);
      const RunResult result = Import();
      EXPECT_TRUE(SameBytes(want, result.out)) << result.err;
      EXPECT_EQ(2, result.status);
    }
    EXPECT_TRUE(ListFiles(node_.Join("ECHOA")).empty());
    EXPECT_TRUE(ListFiles(node_.Join("NETMAIL")).empty());
    EXPECT_EQ((std::vector<std::string>{"00000001.PKT", "0000FFFE.MO1"}),
              ListFiles(node_.Join("INBOUND")));
  }

  // The folder handed over to Tarkel's user: the packet is tossed once and goes.
  ::chmod(node_.Join("INBOUND").c_str(), 0755);
  fs::remove(node_.Join("INBOUND/0000FFFE.MO1"));
  for (const std::string& path : {node_.Join("INBOUND"), node_.Join("INBOUND/00000001.PKT")}) {
    Own(path);
  }
  const RunResult result = Import();
  EXPECT_EQ(1, result.status) << result.out << result.err;
  EXPECT_TRUE(ListFiles(node_.Join("INBOUND")).empty()) << result.out;
  EXPECT_EQ((std::vector<std::string>{"2.MSG", "TARKDUPS.DAT"}), ListFiles(node_.Join("ECHOA")));
}

}  // namespace
}  // namespace tarkel::e2e

// The flush point: one request per file system where it is honoured, else each changed file
// before each changed folder, and the files flushed last after them; failures keep what is
// still to be flushed.
#include "platform/durable_batch.h"

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix_file_system.h"

namespace tarkel::platform {
namespace {

TEST(FolderOfTest, NamesTheFolderHoldingAPath) {
  const struct {
    const char* path;
    const char* folder;
  } cases[] = {
      {"1.MSG", "."},          {"MSG/NET/1.MSG", "MSG/NET"}, {"MSG\\NET\\1.MSG", "MSG\\NET"},
      {"/1.MSG", "/"},         {"C:1.MSG", "C:"},            {"C:\\1.MSG", "C:\\"},
      {"C:/IN/1.PKT", "C:/IN"}, {"/node/in/1.PKT", "/node/in"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.folder, FolderOf(c.path)) << c.path;
}

// Records the flushes asked for; answers as told.
class RecordingFlushes : public PosixFileSystem {
 public:
  int FlushPath(std::string_view path) override {
    flushed.emplace_back(path);
    if (fail.count(std::string(path)) != 0) {
      errno = fail_errno;
      return -1;
    }
    return 0;
  }
  std::optional<uint64_t> WholeFlushGroup(std::string_view path) override {
    asked.emplace_back(path);
    const auto at = groups.find(std::string(path));
    if (at == groups.end()) return std::nullopt;
    return at->second;
  }
  int FlushFileSystem(std::string_view path) override {
    whole.emplace_back(path);
    if (fail.count(std::string(path)) != 0) {
      errno = fail_errno;
      return -1;
    }
    return 0;
  }

  std::vector<std::string> flushed;
  std::vector<std::string> whole;
  std::vector<std::string> asked;
  std::map<std::string, uint64_t> groups;  // folders whose file system flushes in one request
  std::set<std::string> fail;
  int fail_errno = EIO;
};

TEST(DurableBatchTest, OneRequestPerFileSystemWhereHonoured) {
  RecordingFlushes files;
  files.groups = {{"in", 1}, {"msg/a", 2}, {"msg/b", 2}};
  DurableBatch batch(files);
  EXPECT_EQ(0, batch.Flush());  // nothing to do: not even asked
  EXPECT_TRUE(files.whole.empty());
  batch.Created("msg/a/1.MSG");
  batch.Created("msg/a/2.MSG");
  batch.Wrote("msg/b/2.MSG");
  batch.Named("in/1.PKT");
  batch.Wrote("msg/a/1.MSG");
  EXPECT_EQ(0, batch.Flush());
  EXPECT_EQ((std::vector<std::string>{"in", "msg/a"}), files.whole);  // msg/b shares msg/a's
  EXPECT_TRUE(files.flushed.empty());
  EXPECT_TRUE(batch.empty());
  // Each folder's file system is asked for once; a flush point with nothing new asks nothing.
  batch.Created("msg/b/3.MSG");
  EXPECT_EQ(0, batch.Flush());
  EXPECT_EQ(0, batch.Flush());
  EXPECT_EQ((std::vector<std::string>{"in", "msg/a", "msg/b"}), files.whole);
  EXPECT_EQ((std::vector<std::string>{"msg/a", "msg/b", "in"}), files.asked);
}

TEST(DurableBatchTest, AFailedRequestForAWholeFileSystemIsReportedAndKept) {
  RecordingFlushes files;
  files.groups = {{"msg", 1}};
  files.fail = {"msg"};
  DurableBatch batch(files);
  batch.Created("msg/2.MSG");
  errno = 0;
  EXPECT_EQ(-1, batch.Flush());
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ("msg", batch.failed_path());
  EXPECT_FALSE(batch.empty());
  files.fail.clear();
  EXPECT_EQ(0, batch.Flush());
  EXPECT_EQ((std::vector<std::string>{"msg", "msg"}), files.whole);
  EXPECT_TRUE(batch.empty());
}

TEST(DurableBatchTest, EachFileThenEachFolderWhereNot) {
  RecordingFlushes files;
  files.groups = {{"in", 1}};  // msg/a and msg/b sit on file systems that do not take it
  DurableBatch batch(files);
  batch.WroteLast("msg/a/RING");
  batch.Created("msg/a/2.MSG");
  batch.Created("msg/a/1.MSG");
  batch.Wrote("msg/a/1.MSG");
  batch.Named("in/1.PKT");
  batch.WroteLast("in/RING");  // where one request flushes all, that is all
  batch.Wrote("msg/b/gone.tmp");
  files.fail = {"msg/b/gone.tmp"};
  files.fail_errno = ENOENT;  // written, then removed: only its folder matters
  EXPECT_EQ(0, batch.Flush());
  EXPECT_EQ((std::vector<std::string>{"msg/a/1.MSG", "msg/a/2.MSG", "msg/b/gone.tmp", "msg/a",
                                      "msg/a/RING"}),
            files.flushed);
  EXPECT_EQ((std::vector<std::string>{"in"}), files.whole);
  EXPECT_TRUE(batch.empty());
}

TEST(DurableBatchTest, AFailedFlushKeepsWhatIsStillToBeFlushed) {
  RecordingFlushes files;
  DurableBatch batch(files);
  batch.Created("msg/1.MSG");
  files.fail = {"msg"};
  errno = 0;
  EXPECT_EQ(-1, batch.Flush());
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ("msg", batch.failed_path());
  EXPECT_FALSE(batch.empty());
  files.fail.clear();
  files.flushed.clear();
  EXPECT_EQ(0, batch.Flush());
  EXPECT_EQ((std::vector<std::string>{"msg/1.MSG", "msg"}), files.flushed);
  EXPECT_TRUE(batch.empty());
}

}  // namespace
}  // namespace tarkel::platform

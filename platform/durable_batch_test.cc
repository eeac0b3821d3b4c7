// The flush point: one request per file system where it is honoured, else each changed file
// before each changed folder; failures keep what is still to be flushed.
#include "platform/durable_batch.h"

#include <cerrno>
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
  bool FlushFileSystem(std::string_view path) override {
    whole.emplace_back(path);
    return whole_honoured.count(std::string(path)) != 0;
  }

  std::vector<std::string> flushed;
  std::vector<std::string> whole;
  std::set<std::string> whole_honoured;
  std::set<std::string> fail;
  int fail_errno = EIO;
};

TEST(DurableBatchTest, OneRequestPerFileSystemWhereHonoured) {
  RecordingFlushes files;
  files.whole_honoured = {"in", "msg/a", "msg/b"};
  DurableBatch batch(files);
  EXPECT_EQ(0, batch.Flush());  // nothing to do: not even asked
  EXPECT_TRUE(files.whole.empty());
  batch.Created("msg/a/1.MSG");
  batch.Wrote("msg/b/2.MSG");
  batch.Named("in/1.PKT");
  EXPECT_EQ(0, batch.Flush());
  EXPECT_EQ((std::vector<std::string>{"in", "msg/a", "msg/b"}), files.whole);
  EXPECT_TRUE(files.flushed.empty());
  EXPECT_TRUE(batch.empty());
}

TEST(DurableBatchTest, EachFileThenEachFolderWhereNot) {
  RecordingFlushes files;
  files.whole_honoured = {"in"};  // msg/a sits on a file system that does not honour it
  DurableBatch batch(files);
  batch.Created("msg/a/2.MSG");
  batch.Created("msg/a/1.MSG");
  batch.Wrote("msg/a/1.MSG");
  batch.Named("in/1.PKT");
  batch.Wrote("msg/b/gone.tmp");
  files.fail = {"msg/b/gone.tmp"};
  files.fail_errno = ENOENT;  // written, then removed: only its folder matters
  EXPECT_EQ(0, batch.Flush());
  EXPECT_EQ((std::vector<std::string>{"msg/a/1.MSG", "msg/a/2.MSG", "msg/b/gone.tmp", "in",
                                      "msg/a"}),
            files.flushed);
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

// A test fixture for ARCmail: a fresh temporary directory with OUT/ (packets and archives) and
// NETMAIL/, the POSIX file system behind a wrapper that can fail chosen calls, a stand-in
// archiver that appends the packet to the archive, a clock standing at Monday 2026-12-14
// 09:07:00, a memory log and a command context in attach mode for the primary address
// 1:100/10.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "msgbase/buffered_file.h"
#include "platform/platform.h"
#include "platform/posix_file_system.h"
#include "platform/testing/failing_file_system.h"
#include "platform/testing/fake_host.h"
#include "platform/testing/fake_process_runner.h"
#include "platform/testing/fixed_clock.h"
#include "platform/testing/temp_dir.h"
#include "run/command_context.h"

namespace tarkel {

class ArcmailFixture : public ::testing::Test {
 protected:
  ArcmailFixture() {
    log_ = open_memstream(&log_text_, &log_size_);
    dir_.MakeDir("OUT");
    dir_.MakeDir("NETMAIL");
    ctx_ = std::make_unique<CommandContext>(kept_, os_, io_, log_, false);
    kept_.OutboundDir = dir_.Path("OUT") + "/";
    kept_.ArchiveDir = kept_.OutboundDir;
    SystemConfig& config = ctx_->config;
    config.AddressCount = 1;
    config.Zones[0] = 1;
    config.Nets[0] = 100;
    config.Nodes[0] = 10;
    config.NetmailDir = dir_.Path("NETMAIL");
    RunSettings& s = ctx_->settings;
    s.ExportAsNetmail = 0;
    s.ArchiverWords = {"PKARC", "-OCT", "A"};
    s.ArchiverWordCount = 3;
    s.NetmailLastNumber = 5;
    // The archiver appends the packet to the archive, creating it when missing.
    runner_.SetAction([this](const std::vector<std::string>& words) {
      return AppendFile(words[words.size() - 2], words.back());
    });
  }
  ~ArcmailFixture() override {
    ctx_.reset();
    std::fclose(log_);
    std::free(log_text_);
  }

  CommandContext& ctx() { return *ctx_; }
  platform::LocalTime Today() { return clock_.Local(clock_.Now()); }

  // Everything printed so far.
  std::string Log() {
    std::fflush(log_);
    return std::string(log_text_, log_size_);
  }

  // Files are made and read through the file system under test, so its name cache stays true.
  void Write(const std::string& path, const std::string& bytes) {
    const int h = files_.Open(path, platform::OpenMode::kCreate);
    ASSERT_GE(h, 0) << path;
    ASSERT_EQ(static_cast<long>(bytes.size()), files_.Write(h, bytes.data(), bytes.size()));
    files_.Close(h);
  }
  std::string Read(const std::string& path) {
    std::string out;
    const int h = files_.Open(path, platform::OpenMode::kRead);
    if (h < 0) return "<missing>";
    char chunk[512];
    long n = 0;
    while ((n = files_.Read(h, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
    files_.Close(h);
    return out;
  }
  bool Exists(const std::string& path) { return files_.FileSize(path) >= 0; }
  std::string Out(const std::string& name) { return kept_.OutboundDir + name; }
  std::string Netmail(int number) { return ctx_->config.NetmailDir + "/" + std::to_string(number) + ".MSG"; }

  int AppendFile(const std::string& to, const std::string& from) {
    const std::string bytes = Read(from);
    if (bytes == "<missing>") return 9;
    const int h = files_.Open(to, platform::OpenMode::kAppend);
    if (h < 0) return 8;
    files_.Write(h, bytes.data(), bytes.size());
    files_.Close(h);
    return 0;
  }

  platform::testing::TempDir dir_;
  platform::PosixFileSystem files_;
  platform::testing::FailingFileSystem failing_{files_};  // what the code under test uses
  platform::testing::FakeProcessRunner runner_;
  platform::testing::FixedClock clock_ = platform::testing::FixedClock::At(2026, 12, 14, 9, 7, 0);
  platform::testing::FakeHost host_;
  platform::Platform os_{failing_, runner_, clock_, host_};
  BufferedFiles io_{failing_};
  KeptBetweenCommands kept_;

 private:
  char* log_text_ = nullptr;
  size_t log_size_ = 0;
  std::FILE* log_ = nullptr;
  std::unique_ptr<CommandContext> ctx_;
};

// `text` padded with NULs to `size` bytes.
inline std::string Field(const std::string& text, size_t size) {
  std::string out = text.substr(0, size);
  out.resize(size, '\0');
  return out;
}

// A stored message header of an ARCmail attach message as the mailer finds it, written
// byte by byte: from/to names, the subject, a date text, then the numbers.
inline std::string AttachMessageBytes(const std::string& from, const std::string& to,
                                      const std::string& subject, int dest_net, int dest_node,
                                      int attributes) {
  auto le16 = [](int v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
  };
  return Field(from, 36) + Field(to, 36) + Field(subject, 72) + Field("Mon 14 Dec 26 09:07", 20) +
         le16(0) + le16(dest_node) + le16(10) + le16(0) + le16(100) + le16(dest_net) +
         std::string(8, '\0') + le16(0) + le16(attributes) + le16(0);
}

}  // namespace tarkel

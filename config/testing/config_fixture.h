// A test fixture for the configuration readers: a fresh temporary directory as the current
// directory, the host platform, a memory log and a command context over them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/command_context.h"
#include "msgbase/buffered_file.h"
#include "platform/platform.h"

namespace tarkel {

class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "tarkel-config-XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    dir_ = pattern;
    std::filesystem::current_path(dir_);
    for (const char* name : {"SEADOG", "TARKEL_DRIVE_C"}) {
      const char* value = std::getenv(name);
      saved_env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
    log_ = open_memstream(&log_text_, &log_size_);
    ASSERT_NE(nullptr, log_);
    NewCommand();
  }

  void TearDown() override {
    ctx_.reset();
    std::fclose(log_);
    std::free(log_text_);
    for (const auto& [name, value] : saved_env_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }

  // A fresh context, as the driver makes one for every command; what is kept between
  // commands stays.
  void NewCommand() {
    ctx_ = std::make_unique<CommandContext>(kept_, platform::HostPlatform(), io_, log_, false);
  }
  CommandContext& ctx() { return *ctx_; }

  // Everything printed so far.
  std::string Log() {
    std::fflush(log_);
    return std::string(log_text_, log_size_);
  }

  // Files and directories are made here before the code under test looks at them.
  void WriteFile(const std::string& path, const std::string& bytes) {
    std::filesystem::path p = path;
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  void MakeDir(const std::string& path) { std::filesystem::create_directories(path); }
  const std::string& dir() const { return dir_; }

  // Sets the primary own address, as the mailer readers would.
  void SetPrimary(int16_t zone, int16_t net, int16_t node) {
    ctx().config.AddressCount = 1;
    ctx().config.Zones[0] = zone;
    ctx().config.Nets[0] = net;
    ctx().config.Nodes[0] = node;
    ctx().config.DefaultNet = net;
  }

 private:
  std::filesystem::path old_cwd_;
  std::string dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  char* log_text_ = nullptr;
  size_t log_size_ = 0;
  std::FILE* log_ = nullptr;
  KeptBetweenCommands kept_;
  BufferedFiles io_{platform::HostPlatform().files};
  std::unique_ptr<CommandContext> ctx_;
};

// Little-endian 16-bit value as two bytes.
inline std::string Le16(int value) {
  return std::string{static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
}

// `text` padded with NULs to `size` bytes.
inline std::string Field(const std::string& text, size_t size) {
  std::string out = text.substr(0, size);
  out.resize(size, '\0');
  return out;
}

}  // namespace tarkel

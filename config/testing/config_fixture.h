// A test fixture for the configuration readers: a fresh temporary directory as the current
// directory, the host's files seen through a host whose environment the test sets, a memory
// log, and the tables the readers fill.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/area_table.h"
#include "config/areas_file.h"
#include "config/kept_between_commands.h"
#include "config/system_config.h"
#include "platform/platform.h"
#include "platform/posix_file_system.h"
#include "platform/testing/fake_host.h"

namespace tarkel {

class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "tarkel-config-XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    dir_ = pattern;
    std::filesystem::current_path(dir_);
    log_ = open_memstream(&log_text_, &log_size_);
    ASSERT_NE(nullptr, log_);
    NewCommand();
  }

  void TearDown() override {
    std::fclose(log_);
    std::free(log_text_);
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }

  // Fresh tables, as every command starts with; what is kept between commands stays.
  void NewCommand() {
    config_ = SystemConfig{};
    areas_ = AreaTable{};
    own_seen_by_ = 0;
  }

  platform::Platform& os() { return os_; }
  platform::FileSystem& files() { return files_; }
  std::FILE* log() { return log_; }
  SystemConfig& config() { return config_; }
  KeptBetweenCommands& kept() { return kept_; }
  // What the areas file is read with: the tables as they stand.
  AreasFileInput AreasInput() { return {files_, log_, config_, own_seen_by_}; }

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
    config_.AddressCount = 1;
    config_.Zones[0] = zone;
    config_.Nets[0] = net;
    config_.Nodes[0] = node;
    config_.DefaultNet = net;
  }

  // The environment the readers see (SEADOG, TARKEL_DRIVE_C): empty until a test sets it.
  platform::testing::FakeHost host_;
  SystemConfig config_;
  AreaTable areas_;
  KeptBetweenCommands kept_;
  int16_t own_seen_by_ = 0;  // the command's OwnSeenByCount

 private:
  std::filesystem::path old_cwd_;
  std::string dir_;
  char* log_text_ = nullptr;
  size_t log_size_ = 0;
  std::FILE* log_ = nullptr;
  platform::PosixFileSystem files_{host_};
  platform::Platform os_{files_, platform::HostPlatform().programs, platform::HostPlatform().clock,
                         host_};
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

// A test fixture for the import code: a fresh temporary directory as the current directory,
// the host's files with a fixed clock and a fake archiver, a memory log, and a command
// context with a small system (primary address 100/1, NETMAIL and INBOUND directories).
// Packets and message files are built here byte by byte, without our own encoders.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "import/import_state.h"
#include "msgbase/buffered_file.h"
#include "platform/platform.h"
#include "platform/testing/fake_host.h"
#include "platform/testing/fake_process_runner.h"
#include "platform/testing/fixed_clock.h"
#include "run/command_context.h"

namespace tarkel::testing {

// Little-endian bytes.
inline std::string Le16(int value) {
  return std::string{static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
}
inline std::string Le32(int64_t value) {
  return Le16(int(value & 0xFFFF)) + Le16(int((value >> 16) & 0xFFFF));
}
inline int Le16At(const std::string& bytes, size_t at) {
  return static_cast<uint8_t>(bytes.at(at)) | static_cast<uint8_t>(bytes.at(at + 1)) << 8;
}
// `text` cut or padded with NULs to `size` bytes.
inline std::string Field(const std::string& text, size_t size) {
  std::string out = text.substr(0, size);
  out.resize(size, '\0');
  return out;
}
// The text of a NUL-padded field of `size` bytes at `at`.
inline std::string FieldAt(const std::string& bytes, size_t at, size_t size) {
  const std::string field = bytes.substr(at, size);
  return field.substr(0, field.find('\0'));
}

// A 58-byte packet header: origin node 0, destination node 2, origin net 20, destination
// net 22, password 26 (8 bytes); the date words, type 2 and product code are filled too.
inline std::string PacketHeaderBytes(int orig_net, int orig_node, int dest_net, int dest_node,
                                     const std::string& password = "") {
  std::string h;
  h += Le16(orig_node) + Le16(dest_node);
  h += Le16(2026) + Le16(11) + Le16(16) + Le16(5) + Le16(31) + Le16(17);  // date and time
  h += Le16(0) + Le16(2);                                                 // baud, type
  h += Le16(orig_net) + Le16(dest_net);
  h += std::string{'\x01', '\x28'};  // product code, revision
  h += Field(password, 8);
  h += Le16(1) + Le16(1);  // zones
  h += std::string(16, '\0');
  h += Le16(0) + Le16(0);
  return h;
}

// One packed message as it follows the header: type 2, origin node, destination node,
// origin net, destination net, attribute, cost, then five NUL-terminated strings.
struct Packed {
  int orig_net = 200, orig_node = 5, dest_net = 100, dest_node = 1;
  int attribute = 0, cost = 0;
  std::string date = "16 Dec 26  05:31:17";
  std::string to = "All";
  std::string from = "Joe User";
  std::string subject = "Hello";
  std::string text = "AREA:ECHO\rHello there\r";

  std::string Bytes() const {
    std::string m = Le16(2) + Le16(orig_node) + Le16(dest_node) + Le16(orig_net) + Le16(dest_net) +
                    Le16(attribute) + Le16(cost);
    for (const std::string* s : {&date, &to, &from, &subject, &text}) {
      m += *s;
      m += '\0';
    }
    return m;
  }
};

inline const std::string kEndMarker(2, '\0');

// A packet from 200/5 to 100/1 with the given messages and the end marker.
inline std::string PacketBytes(const std::vector<Packed>& messages,
                               const std::string& password = "", int orig_net = 200,
                               int orig_node = 5, int dest_net = 100, int dest_node = 1) {
  std::string p = PacketHeaderBytes(orig_net, orig_node, dest_net, dest_node, password);
  for (const Packed& m : messages) p += m.Bytes();
  return p + kEndMarker;
}

// A stored message file: 190-byte header (from 0, to 36, subject 72, date 144, dest node
// 166, orig node 168, orig net 172, dest net 174, attributes 186) and the text.
struct StoredBytes {
  std::string from = "Joe User", to = "Sysop", subject = "Hi", date = "16 Dec 26 05:31:17";
  int orig_net = 200, orig_node = 5, dest_net = 100, dest_node = 1, attributes = 0;
  std::string text;

  std::string Bytes() const {
    std::string h = Field(from, 36) + Field(to, 36) + Field(subject, 72) + Field(date, 20);
    h += Le16(0) + Le16(dest_node) + Le16(orig_node) + Le16(0) + Le16(orig_net) + Le16(dest_net);
    h += std::string(8, '\0') + Le16(0) + Le16(attributes) + Le16(0);
    return h + text;
  }
};

class ImportFixture : public ::testing::Test {
 protected:
  // Monday 14 December 2026, 09:07:00 UTC.
  static constexpr int kRunYear = 2026, kRunMonth = 12, kRunDay = 14, kRunHour = 9, kRunMinute = 7;

  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tarkel-import-XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    dir_ = pattern;
    std::filesystem::current_path(dir_);
    log_ = open_memstream(&log_text_, &log_size_);
    ASSERT_NE(nullptr, log_);
    ctx_ = std::make_unique<CommandContext>(kept_, platform_, io_, log_, false);
    MakeDir("NETMAIL");
    MakeDir("INBOUND");
    ctx().config.AddressCount = 1;
    ctx().config.Zones[0] = 1;
    ctx().config.Nets[0] = 100;
    ctx().config.Nodes[0] = 1;
    ctx().config.DefaultNet = 100;
    ctx().config.NetmailDir = "NETMAIL";
    ctx().config.InboundDir = "INBOUND";
    kept_.SysopName = "Chief Sysop";
    state_.TearLine = "\r\n--- Tarkel[OS/2] V4.00\r\n";
    state_.RunSeconds = clock_.Now();
    state_.RunTime = clock_.Local(state_.RunSeconds);
    state_.RunDosDate = 0x5D8E;  // 14 Dec 2026
    state_.RunDosTime = 0x48E0;  // 09:07:00
    ctx().settings.NetmailLastNumber = 0;
  }

  void TearDown() override {
    ctx_.reset();
    std::fclose(log_);
    std::free(log_text_);
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }

  CommandContext& ctx() { return *ctx_; }
  // A fresh context, as the driver makes one for every command.
  void NewCommand() { ctx_ = std::make_unique<CommandContext>(kept_, platform_, io_, log_, false); }
  ImportState& state() { return state_; }

  // Everything printed so far.
  std::string Log() {
    std::fflush(log_);
    return std::string(log_text_, log_size_);
  }

  // Adds an area as the areas file would: tag upper-case, the special tags flagged, entries
  // naming the same directory sharing one LastNumber cell.
  int AddArea(const std::string& directory, const std::string& tag,
              const std::vector<std::pair<int, int>>& nodes = {}) {
    MakeDir(directory);
    AreaTable& t = ctx().areas;
    AreaEntry e;
    e.Directory = directory;
    e.Tag = tag;
    for (const auto& [net, node] : nodes) {
      e.Zones.push_back(1);
      e.Nets.push_back(static_cast<int16_t>(net));
      e.Nodes.push_back(static_cast<int16_t>(node));
      e.PacketHandles.push_back(-1);
      e.NodeTags.push_back(tag);
    }
    e.NodeCount = static_cast<int16_t>(nodes.size());
    const int index = static_cast<int>(t.Areas.size());
    if (tag == "PASSTHRU") e.Flags |= kPassThru, t.PassThruArea = static_cast<int16_t>(index);
    if (tag == "ROUTETHRU") e.Flags |= kRouteThru, t.RouteThruArea = static_cast<int16_t>(index);
    if (tag == "BAD_MSGS") e.Flags |= kBadMsgs, t.BadMsgsArea = static_cast<int16_t>(index);
    for (AreaEntry& earlier : t.Areas) {
      if (earlier.Directory == directory) {
        e.LastNumber = earlier.LastNumber;
        e.Flags |= kIsAlias;
        break;
      }
    }
    if (!e.LastNumber) e.LastNumber = std::make_shared<int16_t>(-1);
    t.Areas.push_back(e);
    t.AreaCount = static_cast<int16_t>(t.Areas.size());
    return index;
  }

  void WriteFile(const std::string& path, const std::string& bytes) {
    std::filesystem::path p = path;
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool Exists(const std::string& path) { return std::filesystem::exists(path); }
  void MakeDir(const std::string& path) { std::filesystem::create_directories(path); }
  // The names in a directory, sorted.
  std::vector<std::string> List(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The text of a stored message file (after its 190-byte header).
  std::string TextOf(const std::string& path) {
    const std::string bytes = ReadFile(path);
    return bytes.size() > 190 ? bytes.substr(190) : std::string();
  }

  platform::testing::FixedClock clock_ =
      platform::testing::FixedClock::At(kRunYear, kRunMonth, kRunDay, kRunHour, kRunMinute);
  platform::testing::FakeProcessRunner runner_;
  platform::testing::FakeHost host_;  // no SEADOG: the node's own CONFIG.DOG
  platform::Platform platform_{platform::HostPlatform().files, runner_, clock_, host_};
  BufferedFiles io_{platform::HostPlatform().files};
  KeptBetweenCommands kept_;
  ImportState state_;

 private:
  std::filesystem::path old_cwd_;
  std::string dir_;
  char* log_text_ = nullptr;
  size_t log_size_ = 0;
  std::FILE* log_ = nullptr;
  std::unique_ptr<CommandContext> ctx_;
};

}  // namespace tarkel::testing

// EXPORT with the power cut at random moments (tests/powercut/), the node then as the disk
// holds it, and EXPORT run again to the end. Whatever the moment, every message has gone out
// to every node it is owed to at least once, in a whole .OUT packet or in an archive that a
// flow file names, at most twice; no packet or stored message is left cut short or empty;
// every mark stands at its area's last message; and a busy flag that the cut left behind
// (even one without its text) never makes the second run wait.
#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_support.h"
#include "tests/export_workload.h"
#include "tests/powercut/powercut_harness.h"
#include "msgbase/stored_message.h"

namespace tarkel::powercut {
namespace {

using e2e::workload::StoredMessage;
using e2e::workload::Text;

namespace fs = std::filesystem;

constexpr size_t kHeaderSize = StoredMessageHeader::kSize;
constexpr unsigned kEarlyNames = 25;  // percent: names often reach the disk before contents
// The areas and the number of their last message (the first is 2).
const std::map<std::string, int> kLastMessage = {
    {"ROUTE", 5}, {"ECHOA", 9}, {"ECHOB", 8}, {"ECHOC", 7}};

// Our node 1:100/5: three echo areas with two or three links each (every third message of
// ECHOB came from 400/9 and was seen by 100/3 already), and routed netmail.
void WriteNode(const std::string& dir) {
  e2e::WriteFile(dir + "/CONFIG.DOG",
                 "NET 100\r\nNODE 1:100/5\r\nMAIL NETMAIL\r\nFILES INBOUND\r\n");
  e2e::WriteFile(dir + "/AREAS.BBS",
                 "Power Cut Board ! Test Sysop\r\nROUTE ROUTETHRU\r\n"
                 "ECHOA ECHOA 100/3 100/6 200/1\r\nECHOB ECHOB 100/3 200/1\r\n"
                 "ECHOC ECHOC 100/6 300/2\r\n");
  for (const char* sub : {"NETMAIL", "INBOUND", "OUT", "ARC", "ROUTE", "ECHOA", "ECHOB", "ECHOC"}) {
    fs::create_directories(dir + "/" + sub);
  }
  for (const auto& [area, last] : kLastMessage) {
    for (int n = 2; n <= last; ++n) {
      const std::string subject = area + "-" + std::to_string(n);
      std::string message;
      if (area == "ROUTE") {
        message = StoredMessage(subject, 100, 9, n % 2 ? 100 : 200, n % 2 ? 3 : 1, 0,
                                Text(subject, 3));
      } else if (area == "ECHOB" && n % 3 == 0) {
        message = StoredMessage(subject, 400, 9, 0, 0, 0,
                                Text(subject, 4 + n) +
                                    "\r * Origin: Far Away (1:400/9)\rSEEN-BY: 100/3 400/9");
      } else {
        message = StoredMessage(subject, 100, 5, 0, 0, 0x0100, Text(subject, 2 + n * 5 % 11));
      }
      e2e::WriteFile(dir + "/" + area + "/" + std::to_string(n) + ".MSG", message);
    }
  }
}

// What the node has sent: copies by "<subject>@<net>/<node>" with their texts, and every fault.
struct Sent {
  std::map<std::string, std::vector<std::string>> copies;
  std::string faults;
};

void AddPacket(Sent& sent, const std::string& name, const std::string& bytes) {
  const auto packet = e2e::ParsePacket(bytes);
  if (!packet) {
    sent.faults += name + ": not a whole packet (" + std::to_string(bytes.size()) + " bytes)\n";
    return;
  }
  for (const e2e::Packed& m : *packet) {
    sent.copies[m.subject + "@" + std::to_string(m.dest_net) + "/" + std::to_string(m.dest_node)]
        .push_back(m.text);
  }
}

bool IsBusyFlag(const std::string& name) { return name.ends_with(".bsy"); }

// .OUT packets: the mailer sends every packet in OUT.
Sent ReadPacketOutbound(const std::string& disk) {
  Sent sent;
  for (const std::string& name : e2e::ListFiles(disk + "/OUT")) {
    if (IsBusyFlag(name)) {
      sent.faults += name + ": busy flag left behind\n";
      continue;
    }
    if (!name.ends_with(".OUT")) {
      sent.faults += name + ": left in the outbound\n";
      continue;
    }
    AddPacket(sent, name, e2e::ReadFile(disk + "/OUT/" + name).value_or(""));
  }
  return sent;
}

// ARCmail: the mailer sends the archives that a flow file names; each packet in them counts.
// `mount` is where the node was mounted: flow lines name the archives by that path.
Sent ReadArcmailOutbound(const std::string& disk, const std::string& mount,
                         const std::string& scratch) {
  Sent sent;
  for (const std::string& name : e2e::ListFiles(disk + "/OUT")) {
    sent.faults += name + ": left in the outbound\n";
  }
  std::set<std::string> named;
  for (const std::string& name : e2e::ListFiles(disk + "/ARC")) {
    if (IsBusyFlag(name)) sent.faults += name + ": busy flag left behind\n";
    if (!name.ends_with(".FLO")) continue;
    for (std::string line : e2e::ReadLines(disk + "/ARC/" + name)) {
      if (line.starts_with("#")) line.erase(0, 1);
      named.insert(line);
    }
  }
  int extracted = 0;
  for (const std::string& name : e2e::ListFiles(disk + "/ARC")) {
    if (name.ends_with(".FLO") || IsBusyFlag(name)) continue;
    const std::string path = disk + "/ARC/" + name;
    if (fs::file_size(path) == 0) continue;  // sent already: the mailer cut it to nothing
    if (!named.count(mount + "/ARC/" + name)) {
      sent.faults += name + ": an archive that no flow file names\n";
      continue;
    }
    const std::string into = scratch + "/x" + std::to_string(extracted++);
    fs::create_directories(into);
    const e2e::RunResult unpacked =
        e2e::RunIn(into, {e2e::BinaryDir() + "/pkxarc", path, "*.PKT"}, e2e::RunEnvironment(into, {}));
    if (unpacked.status != 0) sent.faults += name + ": cannot be unpacked: " + unpacked.err;
    for (const std::string& member : e2e::ListFiles(into)) {
      AddPacket(sent, name + ":" + member, e2e::ReadFile(into + "/" + member).value_or(""));
    }
  }
  return sent;
}

struct Mode {
  const char* name;
  std::vector<std::string> args;
  bool arcmail;
  int trials;
};

const Mode kModes[] = {
    {".OUT packets", {"EXPORT", "AREAS.BBS", "-Q", "-O", "OUT"}, false, 60},
    {"ARCmail with flow files",
     {"EXPORT", "AREAS.BBS", "-Q", "-O", "OUT", "-D", "ARC", "-I", "-A"}, true, 45},
};

class ExportPowerCutTest : public ::testing::TestWithParam<Mode> {
 protected:
  e2e::RunOptions Run() const {
    e2e::RunOptions run;
    run.args = GetParam().args;
    run.fake_time = false;
    return run;
  }
  Sent ReadSent(const PowerCutDisk& disk) const {
    return GetParam().arcmail ? ReadArcmailOutbound(disk.disk(), disk.node(), disk.Scratch("unpacked"))
                              : ReadPacketOutbound(disk.disk());
  }
};

// Each stored message keeps its header and text whole (up to its SEEN-BY lines, which are
// rewritten); each mark stands at its area's last message.
std::string CheckBase(const std::string& disk, const std::map<std::string, std::string>& kept) {
  std::string faults;
  for (const auto& [path, before] : kept) {
    const std::string after = e2e::ReadFile(disk + "/" + path).value_or("");
    if (after.rfind(before, 0) != 0) {
      faults += path + ": header or text not whole (" + std::to_string(after.size()) + " bytes)\n";
    }
  }
  for (const auto& [area, last] : kLastMessage) {
    const std::string mark = e2e::ReadFile(disk + "/" + area + "/1.MSG").value_or("");
    if (mark.size() < kHeaderSize || e2e::Le16(mark, 184) != last) {
      faults += area + ": high-water mark not at " + std::to_string(last) + "\n";
    }
  }
  return faults;
}

// Every copy owed is there, whole, at most twice; nothing else was sent.
std::string CheckSent(const Sent& want, const Sent& got, int& twice) {
  std::string faults = got.faults;
  for (const auto& [key, texts] : want.copies) {
    const auto it = got.copies.find(key);
    if (it == got.copies.end()) {
      faults += "lost: " + key + "\n";
      continue;
    }
    if (it->second.size() > 2) faults += "sent more than twice: " + key + "\n";
    twice += static_cast<int>(it->second.size()) - 1;
    const std::string body = texts.front().substr(0, texts.front().find(" * Origin:"));
    for (const std::string& text : it->second) {
      if (text.rfind(body, 0) != 0) faults += "copy " + key + ": text not whole\n";
    }
  }
  for (const auto& [key, texts] : got.copies) {
    if (!want.copies.count(key)) faults += "sent, but not owed: " + key + "\n";
  }
  return faults;
}

TEST_P(ExportPowerCutTest, CutAnywhereThenRunAgainSendsEveryMessageAndLeavesNothingCut) {
  TARKEL_REQUIRE_POWERCUT();
  const Mode& mode = GetParam();
  e2e::TempDir source;
  WriteNode(source.path());
  std::map<std::string, std::string> kept;  // "ECHOA/2.MSG" -> its first bytes
  for (const auto& [area, last] : kLastMessage) {
    for (const std::string& name : e2e::ListFiles(source.Join(area))) {
      const std::string bytes = e2e::ReadFile(source.Join(area + "/" + name)).value_or("");
      kept[area + "/" + name] = bytes.substr(0, bytes.find("SEEN-BY:"));
    }
  }

  // A clean run: what is owed, and how many changing requests a run makes.
  PowerCutDisk clean;
  e2e::CopyTree(source.path(), clean.disk());
  ASSERT_TRUE(clean.Mount());
  const e2e::RunResult clean_run = e2e::RunTarkel(clean.node(), Run());
  const uint64_t changes = clean.Changes();
  ASSERT_TRUE(clean.Unmount());
  ASSERT_EQ(0, clean_run.status) << clean_run.out << clean_run.err;
  const Sent want = ReadSent(clean);
  ASSERT_EQ("", want.faults);
  // 8 * 3 + 7 * 2 - 2 (seen by 100/3) + 6 * 2 + 4 routed.
  ASSERT_EQ(24u + 12 + 12 + 4, want.copies.size());
  ASSERT_EQ("", CheckBase(clean.disk(), kept));

  std::mt19937_64 random(TrialSeed() + (mode.arcmail ? 1 : 0));
  int twice = 0, failed = 0;
  for (int trial = 0; trial < mode.trials; ++trial) {
    const long moment = static_cast<long>(random() % (changes + 1));
    const uint64_t seed = random();
    SCOPED_TRACE(testing::Message() << mode.name << ", trial " << trial << ": cut after "
                                    << moment << " of " << changes << " changes, seed " << seed);
    PowerCutDisk disk;
    e2e::CopyTree(source.path(), disk.disk());
    const e2e::RunResult cut =
        RunTarkelThenCut(disk, Run(), {.seed = seed, .early_names = kEarlyNames, .cut_after = moment});
    std::string faults;
    for (const std::string& name : e2e::ListFiles(disk.disk())) {
      if (IsBusyFlag(name) && fs::file_size(disk.disk() + "/" + name) == 0) {
        faults += name + ": the cut left a busy flag without its text\n";
      }
    }
    ASSERT_TRUE(disk.Mount());
    const e2e::RunResult again = e2e::RunTarkel(disk.node(), Run());
    ASSERT_TRUE(disk.Unmount());
    faults += CheckSent(want, ReadSent(disk), twice) + CheckBase(disk.disk(), kept);
    if (again.status != 0) faults += "second run ended with status " + std::to_string(again.status) + "\n";
    if (again.out.find("busy") != std::string::npos) faults += "second run found a node busy\n";
    EXPECT_EQ("", faults) << "cut run:\n" << cut.out << cut.err << "second run:\n" << again.out << again.err;
    if (!faults.empty() && ++failed >= 3) break;  // enough to see what goes wrong
  }
  std::printf("%s: %d trials over %llu changes; %d copies sent twice\n", mode.name, mode.trials,
              static_cast<unsigned long long>(changes), twice);
}

INSTANTIATE_TEST_SUITE_P(Modes, ExportPowerCutTest, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& param) {
                           return param.param.arcmail ? std::string("Arcmail") : std::string("Packets");
                         });

}  // namespace
}  // namespace tarkel::powercut

// The import workload of the crash and power-cut trials: a node with packets, a loose packet,
// echomail in the netmail area and (with arc) an ARCmail archive, and the check of what the
// node holds after the runs.
#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e_support.h"
#include "msgbase/stored_message.h"

namespace tarkel::e2e::workload {

constexpr size_t kHeaderSize = StoredMessageHeader::kSize;

inline std::string Json(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += std::string("\\") + c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", c);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A stored message: header (from 0, to 36, subject 72, date 144, destination node 166, origin
// node 168, origin net 172, destination net 174) and text.
inline std::string StoredMessage(const std::string& subject, const std::string& text) {
  std::string h(kHeaderSize, '\0');
  h.replace(0, 3, "Ann");
  h.replace(36, 3, "All");
  h.replace(72, subject.size(), subject);
  h.replace(144, 18, "14 Dec 26 09:07:00");
  h[166] = 5;    // to 100/5, us
  h[168] = 3;    // from 100/3
  h[172] = 100;
  h[174] = 100;
  return h + text;
}

inline std::string SubjectOf(const std::string& file) {
  return file.size() < kHeaderSize ? "" : std::string(file.c_str() + 72);
}

// The input: what each message's subject is, and the text it must be stored with.
struct Input {
  std::map<std::string, std::string> texts;
  std::vector<std::string> args;
};

// Our node 1:100/5 with three areas fed by 100/3. Four inbound packets, one loose packet in the
// node's directory and (with arc) an archive of two packets from 100/3: eight or four messages
// each, in turn for ECHOA, ECHOB and ECHOC with every fourth one netmail, texts of up to
// five kilobytes. The last inbound packet begins with a copy of a message of the first, which
// the duplicate check drops. The netmail area holds one netmail and two echomail messages.
inline Input WriteInput(const std::string& dir, bool with_archive) {
  Input in;
  WriteFile(dir + "/CONFIG.DOG", "NET 100\r\nNODE 1:100/5\r\nMAIL NETMAIL\r\nFILES INBOUND\r\n");
  WriteFile(dir + "/AREAS.BBS",
            "Crash Test Board ! Test Sysop\r\nECHOA ECHOA 100/3\r\nECHOB ECHOB 100/3\r\n"
            "ECHOC ECHOC 100/3\r\n");
  for (const char* sub : {"NETMAIL", "INBOUND", "ECHOA", "ECHOB", "ECHOC"}) {
    fs::create_directories(dir + "/" + sub);
  }
  WriteFile(dir + "/NETMAIL/1.MSG", StoredMessage("n1", "Plain netmail.\r"));
  in.texts["n1"] = "Plain netmail.\r";
  for (int n = 2; n <= 3; ++n) {
    const std::string subject = "n" + std::to_string(n);
    in.texts[subject] = "Body of " + subject + ".\r";
    WriteFile(dir + "/NETMAIL/" + std::to_string(n) + ".MSG",
              StoredMessage(subject, "AREA:ECHOC\r" + in.texts[subject]));
  }

  struct Packet {
    std::string path;
    int count;
  };
  std::vector<Packet> packets = {{"INBOUND/00000100.PKT", 8}, {"INBOUND/00000101.PKT", 8},
                                 {"INBOUND/00000102.PKT", 8}, {"INBOUND/00000103.PKT", 8},
                                 {"00000200.PKT", 4}};
  if (with_archive) packets.insert(packets.end(), {{"00000300.PKT", 4}, {"00000301.PKT", 4}});
  std::string list = "[";
  std::string copied;  // the first packet's second message, sent again
  for (size_t p = 0; p < packets.size(); ++p) {
    list += std::string(p ? "," : "") + "{\"path\": " + Json(packets[p].path) +
            ", \"desc\": {\"orig\": \"1:100/3\", \"dest\": \"1:100/5\", \"messages\": [";
    for (int m = 0; m < packets[p].count; ++m) {
      std::string message;
      if (p == 3 && m == 0) {
        message = copied;
      } else {
        const std::string subject = "p" + std::to_string(p) + "m" + std::to_string(m);
        const std::string text = "Body of " + subject + ".\r" +
                                 std::string(static_cast<size_t>((p * 7 + m * 13) % 9 * 600), 'x') +
                                 "\r";
        in.texts[subject] = text;
        message = "{\"from\": \"Ann\", \"to\": \"All\", \"subject\": " + Json(subject) +
                  ", \"text\": " + Json(text);
        if (m % 4 != 3) message += ", \"area\": \"ECHO" + std::string(1, char('A' + m % 3)) + "\"";
        message += "}";
      }
      if (p == 0 && m == 1) copied = message;
      list += (m ? "," : "") + message;
    }
    list += "]}}";
  }
  MakePackets(dir, list + "]");
  in.args = {"IMPORT", "AREAS.BBS"};
  if (with_archive) {
    // From 100/3: net difference 0, node difference -2.
    const RunResult packed = RunIn(dir,
                                   {BinaryDir() + "/pkarc", "A", "INBOUND/0000FFFE.MO1",
                                    "00000300.PKT", "00000301.PKT"},
                                   RunEnvironment(dir, {}));
    EXPECT_EQ(0, packed.status) << packed.out << packed.err;
    fs::remove(dir + "/00000300.PKT");
    fs::remove(dir + "/00000301.PKT");
    in.args.push_back("-A");  // unpacked with pkxarc, beside the program
  }
  return in;
}

// What the node holds after the runs: complaints about every message that is missing, stored
// with a text other than its own (cut short), stored more often than `kills` allows, every
// gap in an area's numbering (unless `gaps_allowed`) and every file left behind; `extra` counts the copies beyond one.
inline std::string CheckNode(const std::string& node, const Input& in, int kills,
                             const std::vector<std::string>& other_files, int& extra,
                             bool gaps_allowed = false) {
  std::string c;
  std::map<std::string, int> count;
  for (const char* dir : {"ECHOA", "ECHOB", "ECHOC", "NETMAIL"}) {
    std::vector<int> numbers;
    for (const std::string& name : ListFiles(node + "/" + dir)) {
      if (name.size() < 5 || name.substr(name.size() - 4) != ".MSG") continue;
      numbers.push_back(std::stoi(name));
      const std::string bytes = ReadFile(node + "/" + dir + "/" + name).value_or("");
      const std::string subject = SubjectOf(bytes);
      const auto want = in.texts.find(subject);
      if (want == in.texts.end() || bytes.substr(kHeaderSize) != want->second) {
        c += std::string(dir) + "/" + name + ": not a whole message of the input (" +
             std::to_string(bytes.size()) + " bytes, subject '" + subject + "')\n";
        continue;
      }
      ++count[subject];
    }
    std::sort(numbers.begin(), numbers.end());
    for (size_t i = 1; !gaps_allowed && std::string(dir) != "NETMAIL" && i < numbers.size();
         ++i) {
      if (numbers[i] != numbers[i - 1] + 1) {
        c += std::string(dir) + ": " + std::to_string(numbers[i - 1]) + " then " +
             std::to_string(numbers[i]) + "\n";
      }
    }
  }
  extra = 0;
  for (const auto& [subject, text] : in.texts) {
    if (count[subject] == 0) c += "lost: " + subject + "\n";
    extra += std::max(0, count[subject] - 1);
  }
  if (extra > kills) {
    c += std::to_string(extra) + " extra copies after " + std::to_string(kills) + " kills\n";
  }
  std::vector<std::string> others;
  for (const std::string& name : ListFiles(node)) {
    if (name.size() < 4 || name.substr(name.size() - 4) != ".MSG") others.push_back(name);
  }
  if (others != other_files) {
    c += "files besides the messages:";
    for (const std::string& name : others) c += " " + name;
    c += "\n";
  }
  return c;
}

}  // namespace tarkel::e2e::workload

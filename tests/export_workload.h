// The stored messages of the export crash and power-cut trials, laid out by hand: a header of
// fixed offsets and a text of numbered lines that the export keeps byte for byte.
#pragma once

#include <cstddef>
#include <string>

#include "msgbase/stored_message.h"

namespace tarkel::e2e::workload {

// A little-endian 16-bit word.
inline std::string Word(int v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}

// A stored message from Ann at `orig` to `dest`, with `subject`, `attributes` and `text`.
inline std::string StoredMessage(const std::string& subject, int orig_net, int orig_node,
                                 int dest_net, int dest_node, int attributes,
                                 const std::string& text) {
  std::string m(StoredMessageHeader::kSize, '\0');
  auto put = [&](size_t at, const std::string& s) { m.replace(at, s.size(), s); };
  put(0, "Ann");
  put(36, "All");
  put(72, subject);
  put(144, "14 Dec 26 08:00:00");
  put(166, Word(dest_node));
  put(168, Word(orig_node));
  put(172, Word(orig_net));
  put(174, Word(dest_net));
  put(186, Word(attributes));
  return m + text;
}

// Lines of sixty characters that name the message, without a line end after the last, so
// that the export keeps every byte of it.
inline std::string Text(const std::string& subject, int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    std::string line = subject + " line " + std::to_string(i) + " ";
    line.resize(59, '.');
    text += (i ? "\r" : "") + line;
  }
  return text;
}

}  // namespace tarkel::e2e::workload

// The one line on stderr in which a driver says what went wrong. Its text may hold
// what a user set (environment values), so every byte that is not printable ASCII is
// shown as \xNN, and a backslash as \\: a line stays one line, and nothing in it
// reaches the terminal as a control sequence. A value is put in through ShownValue,
// so that a huge one makes no huge line.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace platform {

// Bytes of a value that an error line shows; a line may show its value more than once.
inline constexpr size_t kShownValueBytes = 200;

// The value whole, or its first kShownValueBytes and how long it was.
inline std::string ShownValue(std::string_view value) {
  if (value.size() <= kShownValueBytes) return std::string(value);
  return std::string(value.substr(0, kShownValueBytes)) + "... (" + std::to_string(value.size()) + " bytes)";
}

inline std::string Escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

inline void PrintErrorLine(std::string_view text) {
  const std::string line = Escaped(text) + "\n";
  static_cast<void>(std::fwrite(line.data(), 1, line.size(), stderr));  // where else could it be said
}

}  // namespace platform

// The option grammar against a model of it: a dash, an optional 1 or 2, an optional
// e, then s, r or both in that order, either case; r wins over s.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "option.h"
#include "settings.h"

namespace {

struct Expected {
  bool accepted = false;
  int selector = 0;
  int controller = 0;  // 0: not given
  bool extended = false;
};

bool Is(char c, char lower) { return c == lower || c == lower - 'a' + 'A'; }

Expected Model(const std::string& text) {
  Expected out;
  size_t at = 0;
  if (at == text.size() || text[at] != '-') return out;
  ++at;
  if (at < text.size() && (text[at] == '1' || text[at] == '2')) out.controller = text[at++] - '0';
  if (at < text.size() && Is(text[at], 'e')) {
    out.extended = true;
    ++at;
  }
  bool procedure = false;
  if (at < text.size() && Is(text[at], 's')) {
    procedure = true;
    ++at;
  }
  if (at < text.size() && Is(text[at], 'r')) {
    out.selector = 1;
    procedure = true;
    ++at;
  }
  out.accepted = procedure && at == text.size();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An argument string ends at its first NUL, as argv's do.
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();
  const Expected expected = Model(text);
  canIndex = 1;
  extendedFrames = 0;
  int selector = -1;
  const int accepted = ParseOption(text.c_str(), &selector);
  if ((accepted != 0) != expected.accepted) std::abort();
  if (!expected.accepted) return 0;
  if (selector != expected.selector) std::abort();
  if (canIndex != (expected.controller ? expected.controller : 1)) std::abort();
  if ((extendedFrames != 0) != expected.extended) std::abort();
  return 0;
}

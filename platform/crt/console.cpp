// Console start-up and the program's wprintf. glibc fixes a stream's orientation at
// its first use and then silently drops output of the other width, and the program
// prints both wide and narrow text to stdout. This wprintf takes the place of libc's
// (an executable's definition wins) and writes wide text as UTF-8 bytes, so stdout
// stays a byte stream. It lives beside ConsoleStart, so whatever links the start-up
// gets it too.
#include "crt/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <vector>

namespace {

constexpr size_t kFirstBuffer = 512;  // wide characters; most texts fit
constexpr size_t kMaxBuffer = 1u << 20;
constexpr wchar_t kReplacement = 0xFFFD;

// vswprintf into buffer; -1 when it does not fit (or on a conversion error).
int FormatInto(wchar_t* buffer, size_t size, const wchar_t* format, va_list args) {
  va_list attempt;
  va_copy(attempt, args);
  int length = std::vswprintf(buffer, size, format, attempt);
  va_end(attempt);
  return length;
}

// UTF-8 of one character; code points that are none become U+FFFD.
size_t EncodeUtf8(wchar_t wide, unsigned char* out) {
  // NOLINTNEXTLINE(bugprone-signed-char-misuse): a wchar_t, taken for a char; a negative one is replaced below.
  auto c = static_cast<uint32_t>(wide);
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out[0] = static_cast<unsigned char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
  out[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
  return 4;
}

// One stdout lock for the whole text, so it never interleaves with another thread's puts.
bool WriteUtf8(const wchar_t* text, size_t length) {
  unsigned char chunk[1024];
  size_t used = 0;
  bool ok = true;
  flockfile(stdout);
  for (size_t i = 0; i < length; ++i) {
    if (sizeof chunk - used < 4) {
      ok = ok && std::fwrite(chunk, 1, used, stdout) == used;
      used = 0;
    }
    used += EncodeUtf8(text[i], chunk + used);
  }
  ok = ok && std::fwrite(chunk, 1, used, stdout) == used;
  funlockfile(stdout);
  return ok;
}

}  // namespace

void OpenStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are open by now, so open() hands out this very number. Without
    // /dev/null (a bare chroot), a descriptor that takes no reads or writes holds it.
    if (open("/dev/null", O_RDWR) < 0) open("/", O_PATH);
  }
}

void ConsoleStart() { static_cast<void>(std::setvbuf(stdout, nullptr, _IONBF, 0)); }  // fails on a bad mode only

extern "C" int vwprintf(const wchar_t* format, va_list args) {
  wchar_t local[kFirstBuffer];
  int length = FormatInto(local, kFirstBuffer, format, args);
  if (length >= 0) return WriteUtf8(local, static_cast<size_t>(length)) ? length : -1;
  // vswprintf cannot say how much room it needs, nor tell "too small" from a
  // conversion error: grow until it fits or the limit is reached.
  std::vector<wchar_t> buffer(kFirstBuffer);
  while (length < 0 && buffer.size() < kMaxBuffer) {
    buffer.resize(buffer.size() * 2);
    length = FormatInto(buffer.data(), buffer.size(), format, args);
  }
  if (length < 0) return -1;
  return WriteUtf8(buffer.data(), static_cast<size_t>(length)) ? length : -1;
}

extern "C" int wprintf(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  int length = vwprintf(format, args);
  va_end(args);
  return length;
}

// printf into a std::string, for the maker's short messages and report lines.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace selfpatch {

// Formats like printf; the text is cut at 511 bytes, more than any line the maker writes.
inline std::string printfString(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string printfString(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

}  // namespace selfpatch

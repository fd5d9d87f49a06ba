// Every "ERROR: " text of the engine, worded from the values of engine/outcome.h.
#include "engine/messages.h"

#include <cstdarg>
#include <cstdio>

namespace selfpatch {
namespace {

// Formats like printf.
Message format(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

Message format(const char* format, ...) {
  // Grown until the text fits: a C99 vsnprintf says how much it needs, the MSVCRT one only
  // that the buffer is too small.
  Message text(256);
  for (;;) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    if (n >= 0 && size_t(n) < text.size()) {
      text.resize(size_t(n));
      return text;
    }
    text.assign(n >= 0 ? size_t(n) + 1 : text.size() * 2, '\0');
  }
}

}  // namespace

Message failureMessage(const Failure& failure, const char* targetPath, const char* patchPath,
                       const char* journalPath) {
  using Kind = Failure::Kind;
  const char* path = failure.file == FileRole::TARGET    ? targetPath
                     : failure.file == FileRole::JOURNAL ? journalPath
                                                         : patchPath;
  switch (failure.kind) {
    case Kind::OPEN:
      return format("ERROR: open file %s failed\n\n", path);
    case Kind::NOT_A_PATCH:
      return format("ERROR: not support patch file %s\n\n", patchPath);
    case Kind::VERSION:
      return format("ERROR: not support patch file version %u.%u.%u\n\n", unsigned(failure.major),
                    unsigned(failure.minor), unsigned(failure.revision));
    case Kind::DAMAGED:
      return format("ERROR: damaged patch file %s\n\n", patchPath);
    case Kind::UNKNOWN_COMMAND:
      return format("ERROR: unknown patch command %02X\n\n", unsigned(failure.opcode));
    case Kind::MISMATCH:
      return format("ERROR: %s does not match this patch\n\n", targetPath);
    case Kind::READ:
      return format("ERROR: read file %s failed\n\n", path);
    case Kind::WRITE:
      return format("ERROR: write file %s failed\n\n", targetPath);
    case Kind::OUT_OF_MEMORY:
      break;
  }
  return format("ERROR: out of memory\n\n");
}

Message alreadyPatchedMessage(const char* targetPath) {
  return format("ERROR: %s was already patched\n\n", targetPath);
}

}  // namespace selfpatch

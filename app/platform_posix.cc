// POSIX backend: the own path from /proc/self/exe, the outcome as a line on standard error,
// a terminal on standard error as the console.
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "app/platform.h"

namespace selfpatch {

void programArguments(int*, char***) {}

void writeText(FILE* stream, const char* text, size_t n) { fwrite(text, 1, n, stream); }

const char* ownExecutablePath() {
  static char path[PATH_BUFFER_SIZE + 1];
  ssize_t n = readlink("/proc/self/exe", path, PATH_BUFFER_SIZE);
  path[n > 0 ? size_t(n) : 0] = '\0';
  return path;
}

uint64_t monotonicMilliseconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000 + uint64_t(t.tv_nsec) / 1000000;
}

bool stderrIsConsole() { return isatty(STDERR_FILENO) == 1; }

void showOutcome(bool success) {
  fputs(success ? "完成\n" : "失败\n", stderr);
  fflush(stderr);
}

}  // namespace selfpatch

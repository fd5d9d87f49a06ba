// POSIX backend: the own path from /proc/self/exe, the outcome as a line on standard error,
// a terminal on standard error as the console, and the signals that ask the program to stop.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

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

void showOutcome(bool success, const char* line) {
  fputs(success ? "完成\n" : "失败\n", stderr);
  if (line) fputs(line, stderr);
  fflush(stderr);
}

namespace {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
void (*stopHandler)(bool) = nullptr;

void onSignal(int) { stopHandler(false); }

void handleStops(void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  // A second signal waits: the first one's handler ends the process.
  sigfillset(&action.sa_mask);
  for (int s : STOP_SIGNALS) sigaction(s, &action, nullptr);
}

}  // namespace

void onStopRequest(void (*stop)(bool)) {
  stopHandler = stop;
  handleStops(onSignal);
}

void ignoreStopRequests() { handleStops(SIG_IGN); }

void writeNow(const char* text, size_t n) {
  while (n > 0) {
    const ssize_t w = write(STDERR_FILENO, text, n);
    if (w <= 0) return;
    text += w;
    n -= size_t(w);
  }
}

void showFailureNow(bool) {
  static const char FAILED[] = "失败\n";
  writeNow(FAILED, sizeof FAILED - 1);
}

void exitNow(int code) { _exit(code); }

}  // namespace selfpatch

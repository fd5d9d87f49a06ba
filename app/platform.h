// The services the program needs from the operating system, one backend per platform
// (platform_posix.cc, platform_win32.cc): where its own executable is, showing the outcome, and
// for the progress line whether a person watches standard error and a clock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace selfpatch {

// Characters offered to the platform for the executable's path.
constexpr size_t PATH_BUFFER_SIZE = 4096;

// Full path of the running executable (the patch file), at most PATH_BUFFER_SIZE characters, in
// a buffer of the platform layer that every call rewrites; empty when the platform gives none.
// On Windows every backslash is turned into a forward slash.
const char* ownExecutablePath();

// Shows "完成" (success) or "失败" (failure) to the user and returns when it has been seen:
// a modal box with an empty caption and one OK button on Windows, a line on standard error
// elsewhere.
void showOutcome(bool success);

// Whether standard error is a console a person watches (Windows: GetConsoleMode succeeds on
// it; elsewhere: a terminal). Only then does the program show its progress and usage there.
bool stderrIsConsole();

// Milliseconds from some fixed moment, never going back: paces the progress line.
uint64_t monotonicMilliseconds();

}  // namespace selfpatch

// The two services the program needs from the operating system, one backend per platform
// (platform_posix.cc, platform_win32.cc): where its own executable is, and showing the outcome.
#pragma once

#include <cstdint>
#include <string>

namespace selfpatch {

// Characters offered to the platform for the executable's path.
constexpr size_t PATH_BUFFER_SIZE = 4096;

// Full path of the running executable (the patch file), rewritten on every call; empty when
// the platform gives none. On Windows every backslash is turned into a forward slash.
const std::string& ownExecutablePath();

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

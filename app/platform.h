// The services the program needs from the operating system, one backend per platform
// (platform_posix.cc, platform_win32.cc): where its own executable is, showing the outcome, and
// for the progress line whether a person watches standard error and a clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace selfpatch {

// Characters offered to the platform for the executable's path.
constexpr size_t PATH_BUFFER_SIZE = 4096;

// Replaces *argc and *argv by the program's arguments, its name first, as the engine takes paths.
// On Windows they are split anew from the wide command line (GetCommandLineW) by the C runtime's
// rules, in UTF-8 and never wildcard-expanded, in storage of the platform layer that lasts to the
// end of the program (*argc 0 when memory is short); elsewhere they stay as the system gave them.
void programArguments(int* argc, char*** argv);

// Full path of the running executable (the patch file), at most PATH_BUFFER_SIZE characters, in
// a buffer of the platform layer that every call rewrites; empty when the platform gives none.
// On Windows it is the wide path in UTF-8, every backslash turned into a forward slash.
const char* ownExecutablePath();

// Writes the n bytes of text (UTF-8 on Windows, as the engine's messages are) to stream (stdout
// or stderr) as the user's system shows them. On Windows a console gets them through
// WriteConsoleW, each line feed as CR LF, at once; redirected they go through the stream in the
// ANSI code page, which holds them until the stream is flushed like any other output (the bytes
// as they are when they are not UTF-8). Elsewhere the bytes go through the stream unchanged.
void writeText(FILE* stream, const char* text, size_t n);

// Shows "完成" (success) or "失败" (failure) to the user and returns when it has been seen:
// a modal box with an empty caption and one OK button on Windows, a line on standard error
// elsewhere, followed there by `line` (one plain line of what the run came to; null: none).
void showOutcome(bool success, const char* line);

// Until ignoreStopRequests(), a stop the user asks for calls stop(closing), which must end the
// process with exitNow: on POSIX SIGINT, SIGTERM and SIGHUP, from the signal handler on the
// thread that called this (the engine's own threads block them); on Windows Ctrl-C, Ctrl-Break
// (closing false) and the console closing, logging off or shutting down (closing true), from the
// console's control thread, with the thread that called this suspended first so that it writes
// nothing more. stop may call only writeNow, showFailureNow and exitNow, and read memory that
// no one changes meanwhile. Call once.
void onStopRequest(void (*stop)(bool closing));
// From here on Ctrl-C and the signals above are ignored; on Windows closing the console still
// ends the process as it does by default.
void ignoreStopRequests();
// Writes text (UTF-8) to standard error at once, past the C runtime and with no memory
// allocated, as writeText shows it; for stop's use. Text longer than 1024 bytes is cut.
void writeNow(const char* text, size_t n);
// Shows "失败" from stop: a line on standard error written at once, or on Windows the box,
// unless the console is closing (the system ends the process within seconds then).
void showFailureNow(bool closing);
// Ends the process with code at once: no destructors run and no stream is flushed.
[[noreturn]] void exitNow(int code);

// Whether standard error is a console a person watches (Windows: GetConsoleMode succeeds on
// it; elsewhere: a terminal). Only then does the program show its progress and usage there.
bool stderrIsConsole();

// Milliseconds from some fixed moment, never going back: paces the progress line.
uint64_t monotonicMilliseconds();

}  // namespace selfpatch

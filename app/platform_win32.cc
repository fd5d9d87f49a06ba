// Win32 backend of the platform layer: the module file name and the outcome message box. It also
// fixes two things of the C runtime's start-up that the command-line contract depends on, and
// replaces the parts of the static C++ runtime that would nearly double the executable.
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdlib>
#include <new>

#include "app/platform.h"

// The MinGW start-up code expands wildcards in argv when this is non-zero. A target name with
// '*' or '?' must reach the engine as typed, so expansion is off whatever the runtime's default.
extern "C" {
int _dowildcard = 0;
}

// Replaces the C++ runtime's handler for an uncaught exception, which names the exception's
// type through the demangler: 50 KB of the executable for a message nobody reads in a program
// that reports its failures itself. The engine catches what it can meet (std::bad_alloc), so
// this only ever ends a broken run.
namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx

// The throw helpers the standard containers call (the whole set of libstdc++'s functexcept.o, so
// that the linker never needs that member). Its versions construct std::logic_error and friends,
// whose message strings bring in both std::string implementations of the static runtime: 80 KB,
// nearly a third of the executable. Only std::bad_alloc (and bad_array_new_length, a kind of it)
// is caught in the engine, so those are still thrown; every other one was an uncaught exception,
// which ends the program through the handler above, and ends it here the same way. Should a
// later libstdc++ add a helper to functexcept.o and the code call it, the linker takes that
// member again and stops with a "multiple definition" error naming these.
namespace std {
void __throw_bad_alloc() { throw bad_alloc(); }
void __throw_bad_array_new_length() { throw bad_array_new_length(); }
void __throw_bad_exception() { abort(); }
void __throw_bad_cast() { abort(); }
void __throw_bad_typeid() { abort(); }
void __throw_logic_error(const char*) { abort(); }
void __throw_domain_error(const char*) { abort(); }
void __throw_invalid_argument(const char*) { abort(); }
void __throw_length_error(const char*) { abort(); }
void __throw_out_of_range(const char*) { abort(); }
void __throw_out_of_range_fmt(const char*, ...) { abort(); }
void __throw_runtime_error(const char*) { abort(); }
void __throw_range_error(const char*) { abort(); }
void __throw_overflow_error(const char*) { abort(); }
void __throw_underflow_error(const char*) { abort(); }
}  // namespace std

namespace selfpatch {
namespace {

// Messages go out in text mode (each line feed as CR LF). That is the runtime's default; this
// keeps it so even if the program is ever linked with a binary-mode start-up object.
struct TextModeStdout {
  TextModeStdout() { _setmode(_fileno(stdout), _O_TEXT); }
} const textModeStdout;

}  // namespace

const char* ownExecutablePath() {
  static char path[PATH_BUFFER_SIZE + 1];
  // A longer path is cut at the buffer's size (n is then that size).
  DWORD n = GetModuleFileNameA(nullptr, path, DWORD(PATH_BUFFER_SIZE));
  path[n] = '\0';
  // Byte by byte, without regard to double-byte code pages: a 0x5C trail byte is rewritten too.
  for (DWORD i = 0; i < n; ++i) {
    if (path[i] == '\\') path[i] = '/';
  }
  return path;
}

// The C++ clock would bring the threads library's clock into every patch program.
uint64_t monotonicMilliseconds() { return GetTickCount64(); }

bool stderrIsConsole() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

void showOutcome(bool success) { MessageBoxW(nullptr, success ? L"完成" : L"失败", L"", MB_OK); }

}  // namespace selfpatch

// Win32 backend of the platform layer: the module file name and the outcome message box. It also
// fixes two things of the C runtime's start-up that the command-line contract depends on.
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cstdlib>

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

namespace selfpatch {
namespace {

// Messages go out in text mode (each line feed as CR LF). That is the runtime's default; this
// keeps it so even if the program is ever linked with a binary-mode start-up object.
struct TextModeStdout {
  TextModeStdout() { _setmode(_fileno(stdout), _O_TEXT); }
} const textModeStdout;

}  // namespace

const std::string& ownExecutablePath() {
  // Function-local: built on first use under the runtime's one-time guard, destroyed at exit.
  static std::string path;
  path.clear();
  path.resize(PATH_BUFFER_SIZE, '\0');
  DWORD n = GetModuleFileNameA(nullptr, &path[0], DWORD(PATH_BUFFER_SIZE));
  path.resize(n);
  // Byte by byte, without regard to double-byte code pages: a 0x5C trail byte is rewritten too.
  std::replace(path.begin(), path.end(), '\\', '/');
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

// Win32 backend of the platform layer: the command line, the module file name and the text the
// user reads, all in wide characters, and the outcome message box. It also fixes two things of
// the C runtime's start-up, and replaces the parts of the static C++ runtime that would nearly
// double the executable.
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "app/platform.h"
#include "engine/io/win32/wide_path.h"

// The MinGW start-up code still splits the narrow command line into the argv that
// programArguments replaces, and expands wildcards in it when this is non-zero, looking through
// folders for every '*' or '?'. Off, whatever the runtime's default.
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

// The longest command line Windows passes to a program (CreateProcess), its NUL included; in UTF-8
// each unit takes three bytes at most (a pair of them four). The arguments split from it are
// no longer than the line and one NUL; each takes a unit and a blank at least. Fixed buffers:
// pages of .bss that are never touched cost nothing, the file nothing at all.
constexpr size_t COMMAND_LINE_UNITS = 32768;
char commandLine[3 * COMMAND_LINE_UNITS];
char argumentText[3 * COMMAND_LINE_UNITS + 1];
char* argumentList[COMMAND_LINE_UNITS / 2 + 2];

// Splits the command line `p` as the C runtime (MSVCRT) does into `out`, which has room for
// strlen(p) + 2 bytes: each argument followed by a NUL, the program's name first. Returns their
// count. The name ends at the closing quote when it starts with one (a file name holds no quote
// to escape), else at the first blank or tab. After it, blanks and tabs separate; double quotes
// group, also inside an argument; 2n backslashes before a quote give n and the quote groups,
// 2n + 1 give n and a literal quote; other backslashes stay. Inside quotes a doubled quote is
// one literal quote and ends the quoted part (MSVCRT's rule; later runtimes stay quoted).
// The line is UTF-8: none of these characters occurs inside a multi-byte sequence.
int splitCommandLine(const char* p, char* out) {
  int count = 1;
  if (*p == '"') {
    for (++p; *p && *p != '"';) *out++ = *p++;
    if (*p == '"') ++p;
  } else {
    while (*p && *p != ' ' && *p != '\t') *out++ = *p++;
  }
  *out++ = '\0';
  bool quoted = false;
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) return count;
    ++count;
    for (;;) {
      size_t backslashes = 0;
      for (; *p == '\\'; ++p) ++backslashes;
      bool literal = true;
      if (*p == '"') {
        if (backslashes % 2 == 0) {
          if (quoted && p[1] == '"') {
            ++p;
          } else {
            literal = false;
          }
          quoted = !quoted;
        }
        backslashes /= 2;
      }
      for (; backslashes > 0; --backslashes) *out++ = '\\';
      if (!*p || (!quoted && (*p == ' ' || *p == '\t'))) break;
      if (literal) *out++ = *p;
      ++p;
    }
    *out++ = '\0';
  }
}

struct FreeBytes {
  void operator()(char* p) const { std::free(p); }
};

void writeConsole(HANDLE console, const wchar_t* text, size_t n) {
  while (n > 0) {
    DWORD piece = n < 16384 ? DWORD(n) : 16384, written = 0;
    if (!WriteConsoleW(console, text, piece, &written, nullptr) || written == 0) return;
    text += written;
    n -= written;
  }
}

}  // namespace

void programArguments(int* argc, char*** argv) {
  // A lone surrogate (no character) becomes U+FFFD.
  *argc = 0;
  if (WideCharToMultiByte(CP_UTF8, 0, GetCommandLineW(), -1, commandLine, int(sizeof commandLine),
                          nullptr, nullptr) <= 0) {
    return;
  }
  const int count = splitCommandLine(commandLine, argumentText);
  if (size_t(count) >= sizeof argumentList / sizeof argumentList[0]) return;
  char* next = argumentText;
  for (int i = 0; i < count; ++i) {
    argumentList[i] = next;
    next += std::strlen(next) + 1;
  }
  argumentList[count] = nullptr;
  *argc = count;
  *argv = argumentList;
}

const char* ownExecutablePath() {
  static wchar_t wide[PATH_BUFFER_SIZE + 1];
  // A UTF-16 unit takes at most three bytes of UTF-8 (a pair of them four).
  static char path[3 * PATH_BUFFER_SIZE + 1];
  // A longer path is cut at the buffer's size (n is then that size).
  const DWORD n = GetModuleFileNameW(nullptr, wide, DWORD(PATH_BUFFER_SIZE));
  const int bytes = n == 0 ? 0
                           : WideCharToMultiByte(CP_UTF8, 0, wide, int(n), path,
                                                 int(sizeof path - 1), nullptr, nullptr);
  path[bytes > 0 ? bytes : 0] = '\0';
  for (char* c = path; *c; ++c) {
    if (*c == '\\') *c = '/';
  }
  return path;
}

void writeText(FILE* stream, const char* text, size_t n) {
  const WideText wide = widen(text, n);
  DWORD mode = 0;
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (wide.c_str() && GetConsoleMode(h, &mode)) {
    fflush(stream);  // what the stream holds goes first
    const wchar_t* p = wide.c_str();
    const wchar_t* end = p + wide.size();
    for (;;) {
      const wchar_t* lf = p;
      while (lf < end && *lf != L'\n') ++lf;
      writeConsole(h, p, size_t(lf - p));
      if (lf == end) return;
      writeConsole(h, L"\r\n", 2);
      p = lf + 1;
    }
  }
  // Characters the code page lacks become its default character ('?'), never a look-alike.
  const int bytes = wide.c_str()
                        ? WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(),
                                              int(wide.size()), nullptr, 0, nullptr, nullptr)
                        : 0;
  // From malloc: new[] would bring the C++ runtime's array-length exception into the program.
  std::unique_ptr<char[], FreeBytes> ansi(bytes > 0 ? static_cast<char*>(std::malloc(size_t(bytes)))
                                                    : nullptr);
  if (ansi && WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), int(wide.size()),
                                  ansi.get(), bytes, nullptr, nullptr) == bytes) {
    fwrite(ansi.get(), 1, size_t(bytes), stream);
  } else {
    fwrite(text, 1, n, stream);
  }
}

// The C++ clock would bring the threads library's clock into every patch program.
uint64_t monotonicMilliseconds() { return GetTickCount64(); }

bool stderrIsConsole() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

void showOutcome(bool success, const char*) {
  MessageBoxW(nullptr, success ? L"完成" : L"失败", L"", MB_OK);
}

namespace {

void (*stopHandler)(bool) = nullptr;
HANDLE runThread = nullptr;  // the thread that asked for the stops, suspended before stop runs

BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT &&
      event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) {
    return FALSE;
  }
  // The heap's lock is taken first: the run's thread is then never suspended holding it, and
  // the box, which allocates, cannot wait for it forever.
  HANDLE heap = GetProcessHeap();
  const BOOL locked = HeapLock(heap);
  SuspendThread(runThread);
  if (locked) HeapUnlock(heap);
  stopHandler(event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT);
  return TRUE;  // not reached: stop ends the process
}

}  // namespace

void onStopRequest(void (*stop)(bool)) {
  stopHandler = stop;
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &runThread,
                       THREAD_SUSPEND_RESUME, FALSE, 0)) {
    return;  // no way to stop the run's writes: a stop ends the process as it does by default
  }
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void ignoreStopRequests() {
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  SetConsoleCtrlHandler(nullptr, TRUE);
}

void writeNow(const char* text, size_t n) {
  wchar_t wide[1024];
  const int units = MultiByteToWideChar(CP_UTF8, 0, text, int(n < 1024 ? n : 1024), wide, 1024);
  if (units <= 0) return;
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    for (int i = 0, from = 0; i <= units; ++i) {
      if (i < units && wide[i] != L'\n') continue;
      writeConsole(h, wide + from, size_t(i - from));
      if (i < units) writeConsole(h, L"\r\n", 2);
      from = i + 1;
    }
    return;
  }
  // Redirected: the ANSI code page's bytes with CR LF, as the text-mode stream writes them.
  char ansi[2048], crlf[4096];
  const int bytes = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, units, ansi,
                                        int(sizeof ansi), nullptr, nullptr);
  DWORD out = 0;
  for (int i = 0; i < bytes; ++i) {
    if (ansi[i] == '\n') crlf[out++] = '\r';
    crlf[out++] = ansi[i];
  }
  DWORD written = 0;
  WriteFile(h, crlf, out, &written, nullptr);
}

void showFailureNow(bool closing) {
  if (!closing) MessageBoxW(nullptr, L"失败", L"", MB_OK);
}

void exitNow(int code) {
  // Not ExitProcess: it would run the C runtime's and the DLLs' detach code, which may flush a
  // stream or wait for a lock the suspended thread holds.
  TerminateProcess(GetCurrentProcess(), UINT(code));
  ExitProcess(UINT(code));  // not reached
}

}  // namespace selfpatch

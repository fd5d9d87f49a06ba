// Runs a program under Wine and deals with the message box it shows, as a user would: finds the
// dialog, records its caption, text, buttons and icon, presses OK, and waits for the program.
//
//   box_watch.exe REPORT PROGRAM [ARGS...]
//   box_watch.exe REPORT --raw "COMMAND LINE"
//
// Everything on the command line after REPORT is passed on verbatim as the program's command
// line, so the program splits it with its own runtime's rules; with --raw the one argument
// after it is that command line, for tests of the splitting itself. The program inherits standard
// input, output and error. box_watch exits with the program's exit code and writes to REPORT
// (UTF-8) the box text and a line feed when exactly one box came up with an empty caption, one
// OK button and no icon; otherwise one line starting "BOX-ERROR" that says what was seen.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr DWORD POLL_MS = 20;
constexpr DWORD GIVE_UP_MS = 10 * 60 * 1000;  // a run over a multi-GiB target may be slow

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), &s[0], n, nullptr, nullptr);
  return s;
}

std::wstring windowText(HWND h) {
  wchar_t buf[512];
  int n = GetWindowTextW(h, buf, 512);
  return std::wstring(buf, size_t(n > 0 ? n : 0));
}

std::wstring className(HWND h) {
  wchar_t buf[64];
  int n = GetClassNameW(h, buf, 64);
  return std::wstring(buf, size_t(n > 0 ? n : 0));
}

// Start of the third argument of a command line (after our own name and REPORT), by the same
// rules the C runtime splits it with: the program name ends at the closing quote or the first
// blank; later arguments honour quotes and backslashes before quotes.
const wchar_t* afterTwoArguments(const wchar_t* p) {
  if (*p == L'"') {
    ++p;
    while (*p && *p != L'"') ++p;
    if (*p) ++p;
  } else {
    while (*p && *p != L' ' && *p != L'\t') ++p;
  }
  while (*p == L' ' || *p == L'\t') ++p;
  bool quoted = false;
  while (*p && (quoted || (*p != L' ' && *p != L'\t'))) {
    if (*p == L'\\') {
      while (*p == L'\\') ++p;
      if (*p == L'"') ++p;  // escaped or not, it belongs to this argument
      continue;
    }
    if (*p == L'"') quoted = !quoted;
    ++p;
  }
  while (*p == L' ' || *p == L'\t') ++p;
  return p;
}

struct Box {
  HWND dialog = nullptr;
  std::wstring caption;
  std::vector<std::wstring> texts;
  int buttons = 0;
  bool okButton = false;
  bool icon = false;
  HWND ok = nullptr;
};

struct Search {
  DWORD pid;
  HWND found;
};

BOOL CALLBACK findDialog(HWND h, LPARAM lp) {
  auto* s = reinterpret_cast<Search*>(lp);
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  if (pid == s->pid && className(h) == L"#32770" && IsWindowVisible(h)) {
    s->found = h;
    return FALSE;
  }
  return TRUE;
}

BOOL CALLBACK inspectChild(HWND h, LPARAM lp) {
  auto* box = reinterpret_cast<Box*>(lp);
  if (!IsWindowVisible(h)) return TRUE;
  std::wstring cls = className(h);
  LONG style = GetWindowLongW(h, GWL_STYLE);
  if (_wcsicmp(cls.c_str(), L"Button") == 0) {
    ++box->buttons;
    if (GetDlgCtrlID(h) == IDOK) {
      box->okButton = true;
      box->ok = h;
    }
  } else if (_wcsicmp(cls.c_str(), L"Static") == 0) {
    if ((style & SS_TYPEMASK) == SS_ICON) {
      if (SendMessageW(h, STM_GETICON, 0, 0) != 0) box->icon = true;
    } else {
      std::wstring t = windowText(h);
      if (!t.empty()) box->texts.push_back(t);
    }
  }
  return TRUE;
}

Box inspect(HWND dialog) {
  Box box;
  box.dialog = dialog;
  box.caption = windowText(dialog);
  EnumChildWindows(dialog, inspectChild, reinterpret_cast<LPARAM>(&box));
  return box;
}

std::string describe(const std::vector<Box>& boxes) {
  if (boxes.size() == 1) {
    const Box& b = boxes[0];
    if (b.caption.empty() && b.texts.size() == 1 && b.buttons == 1 && b.okButton && !b.icon)
      return utf8(b.texts[0]) + "\n";
  }
  std::string s = "BOX-ERROR boxes=" + std::to_string(boxes.size());
  for (const Box& b : boxes) {
    s += " [caption=\"" + utf8(b.caption) + "\" texts=";
    for (const auto& t : b.texts) s += "\"" + utf8(t) + "\"";
    s += " buttons=" + std::to_string(b.buttons) + (b.okButton ? " ok" : " no-ok") +
         (b.icon ? " icon]" : " no-icon]");
  }
  return s + "\n";
}

BOOL WINAPI takeNoAction(DWORD) { return TRUE; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    fputs("usage: box_watch.exe REPORT PROGRAM [ARGS...] | REPORT --raw COMMANDLINE\n", stderr);
    return 2;
  }
  std::wstring commandLine = argc == 4 && wcscmp(argv[2], L"--raw") == 0
                                 ? std::wstring(argv[3])
                                 : std::wstring(afterTwoArguments(GetCommandLineW()));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                      &pi)) {
    fprintf(stderr, "box_watch: cannot start the program (error %lu)\n", GetLastError());
    return 2;
  }

  // BOX_WATCH_CTRL_C_MS: a Ctrl-C to the console after that many milliseconds, as a user would
  // press it; box_watch itself takes no action on it (a handler, not the ignore flag, which the
  // program would inherit).
  wchar_t ctrlC[32] = L"";
  const DWORD ctrlCAfter =
      GetEnvironmentVariableW(L"BOX_WATCH_CTRL_C_MS", ctrlC, 32) ? DWORD(_wtoi(ctrlC)) : 0;
  if (ctrlCAfter) SetConsoleCtrlHandler(takeNoAction, TRUE);
  std::vector<Box> boxes;
  HWND last = nullptr;
  DWORD waited = 0;
  bool timedOut = false;
  while (WaitForSingleObject(pi.hProcess, POLL_MS) == WAIT_TIMEOUT) {
    waited += POLL_MS;
    if (ctrlCAfter && waited >= ctrlCAfter && waited < ctrlCAfter + POLL_MS) {
      GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    }
    if (waited > GIVE_UP_MS) {
      TerminateProcess(pi.hProcess, 3);
      timedOut = true;
      break;
    }
    Search s{pi.dwProcessId, nullptr};
    EnumWindows(findDialog, reinterpret_cast<LPARAM>(&s));
    if (!s.found || s.found == last) continue;
    // Let the dialog finish its set-up (the runtime hides unused buttons during it).
    Sleep(POLL_MS);
    boxes.push_back(inspect(s.found));
    last = s.found;
    const Box& b = boxes.back();
    if (b.ok)
      PostMessageW(s.found, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), LPARAM(b.ok));
    else
      PostMessageW(s.found, WM_CLOSE, 0, 0);
  }
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);

  std::string report = timedOut ? "BOX-ERROR timed out\n" : describe(boxes);
  FILE* f = _wfopen(argv[1], L"wb");
  if (!f || fwrite(report.data(), 1, report.size(), f) != report.size() || fclose(f) != 0) {
    fputs("box_watch: cannot write the report\n", stderr);
    return 2;
  }
  return int(code);
}

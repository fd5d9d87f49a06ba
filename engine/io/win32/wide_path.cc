// UTF-8 to UTF-16 for the Win32 layer and the program, and the long form of a path past MAX_PATH.
#include "engine/io/win32/wide_path.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <cwchar>

namespace selfpatch {
namespace {

bool startsWith(const wchar_t* text, const wchar_t* prefix) {
  return std::wcsncmp(text, prefix, std::wcslen(prefix)) == 0;
}

}  // namespace

WideText::WideText(size_t n) {
  if (n >= SIZE_MAX / sizeof(wchar_t)) return;
  text_.reset(static_cast<wchar_t*>(std::malloc((n + 1) * sizeof(wchar_t))));
  if (!text_) return;
  text_[n] = L'\0';
  size_ = n;
}

void WideText::cut(size_t n) {
  if (!text_ || n >= size_) return;
  size_ = n;
  text_[n] = L'\0';
}

WideText widen(const char* text, size_t n) {
  if (n == 0) return WideText(0);
  if (n > size_t(INT_MAX)) return {};
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, int(n), nullptr, 0);
  if (units <= 0) return {};
  WideText w{size_t(units)};
  if (!w.c_str() ||
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, int(n), w.data(), units) != units) {
    return {};
  }
  return w;
}

WideText widePath(const char* path) {
  WideText given = widen(path, std::strlen(path));
  if (!given.c_str() || given.size() == 0) return given;
  // With its NUL; for a relative path that is the folder's length too, which counts against the
  // limit all the same.
  const DWORD need = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
  if (need == 0 || need <= MAX_PATH) return given;
  // The system turns '/' into '\' itself, except behind the prefix, which takes the path verbatim.
  for (wchar_t* c = given.data(); *c; ++c) {
    if (*c == L'/') *c = L'\\';
  }
  if (startsWith(given.c_str(), L"\\\\?\\") || startsWith(given.c_str(), L"\\\\.\\")) return given;
  // Resolved here: behind the prefix, "." and ".." would be taken as names.
  WideText full{size_t(need)};
  if (!full.c_str()) return {};
  const DWORD n = GetFullPathNameW(given.c_str(), need, full.data(), nullptr);
  if (n == 0 || n >= need) return {};  // the current folder changed meanwhile
  full.cut(n);
  const bool share = startsWith(full.c_str(), L"\\\\");  // \\server\share\...
  const wchar_t* prefix = share ? L"\\\\?\\UNC\\" : L"\\\\?\\";
  const size_t prefixLength = std::wcslen(prefix), skip = share ? 2 : 0;
  WideText out{prefixLength + n - skip};
  if (!out.c_str()) return {};
  std::memcpy(out.data(), prefix, prefixLength * sizeof(wchar_t));
  std::memcpy(out.data() + prefixLength, full.c_str() + skip, (n - skip) * sizeof(wchar_t));
  return out;
}

}  // namespace selfpatch

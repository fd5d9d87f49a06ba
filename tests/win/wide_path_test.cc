// The wide form the Win32 layer gives the engine's UTF-8 paths: as given up to MAX_PATH, the
// prefixed full path past it. Wine takes long paths without the prefix, so only here is the form
// that Windows needs checked.
#include <gtest/gtest.h>
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "engine/io/win32/wide_path.h"

namespace selfpatch::test {
namespace {

std::wstring wide(const char* path) {
  const WideText w = widePath(path);
  return w.c_str() ? std::wstring(w.c_str(), w.size()) : L"<none>";
}

std::wstring currentFolder() {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH, buf);
  return std::wstring(buf, n);
}

TEST(WidePath, AsGivenUpToMaxPathPrefixedPastIt) {
  // A full path of exactly MAX_PATH - 1 characters still fits with its NUL; one more does not.
  const std::string fits = "Z:/" + std::string(MAX_PATH - 1 - 3, 'f');
  const std::string over = fits + "g";
  const std::wstring overWide = L"\\\\?\\Z:\\" + std::wstring(MAX_PATH - 1 - 3, L'f') + L"g";
  const std::string name(100, 'n');
  const std::wstring nameWide(100, L'n');
  // A relative path counts with its folder, and is resolved before the prefix takes it verbatim.
  std::wstring here = currentFolder();
  if (here.back() != L'\\') here += L'\\';
  struct Row {
    const char* what;
    std::string path;
    std::wstring want;
  } rows[] = {
      {"empty", "", L""},
      {"short, slashes kept", "sub/t.bin", L"sub/t.bin"},
      {"Greek and Chinese", "\xce\x95\xce\xbb/\xe4\xb8\xad.bin", L"\x0395\x03bb/\x4e2d.bin"},
      {"not UTF-8", "t\xff.bin", L"<none>"},
      {"MAX_PATH - 1", fits, std::wstring(fits.begin(), fits.end())},
      {"MAX_PATH", over, overWide},
      {"relative", "a/../" + name + "/" + name + "/" + name,
       L"\\\\?\\" + here + nameWide + L"\\" + nameWide + L"\\" + nameWide},
      {"share", "//server/share/" + name + "/" + name + "/" + name,
       L"\\\\?\\UNC\\server\\share\\" + nameWide + L"\\" + nameWide + L"\\" + nameWide},
      {"already prefixed", "\\\\?\\Z:\\" + name + "\\" + name + "\\" + name,
       L"\\\\?\\Z:\\" + nameWide + L"\\" + nameWide + L"\\" + nameWide},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_TRUE(wide(row.path.c_str()) == row.want);
  }
}

}  // namespace
}  // namespace selfpatch::test

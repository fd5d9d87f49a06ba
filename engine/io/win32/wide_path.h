// The engine's paths, UTF-8 bytes, in the UTF-16 the Win32 file calls take, so that a name
// outside the ANSI code page or longer than MAX_PATH reaches the system whole. Inside the engine
// a path stays `const char*`: it only appends suffixes and cuts at '/' or '\', which never occur
// inside a UTF-8 sequence.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace selfpatch {

// UTF-16 text with a NUL after it, on the heap; no text at all (c_str() null) when it could not
// be made. From malloc: new[] would bring the C++ runtime's array-length exception into the
// program.
class WideText {
 public:
  WideText() = default;
  // Room for n units and the NUL, not initialised; none when memory is short.
  explicit WideText(size_t n);

  const wchar_t* c_str() const { return text_.get(); }
  wchar_t* data() { return text_.get(); }
  size_t size() const { return size_; }  // units before the NUL
  // Shortens the text to n units (at most its size).
  void cut(size_t n);

 private:
  struct Free {
    void operator()(wchar_t* p) const { std::free(p); }
  };
  std::unique_ptr<wchar_t[], Free> text_;
  size_t size_ = 0;
};

// The n bytes of UTF-8 at text in UTF-16. No text when they are not UTF-8 (nothing is guessed:
// a file call then fails instead of naming another file) or memory is short.
WideText widen(const char* text, size_t n);

// A path for a Win32 file call. As given while its full path fits in MAX_PATH, so that such paths
// behave exactly as they always did; longer, its full path (GetFullPathNameW, after '/' is
// turned back into '\') behind "\\?\", or "\\?\UNC\" for a share, which the system takes past
// MAX_PATH. A path already in the "\\?\" or "\\.\" form keeps it. Never shown to the user: the
// engine's messages keep the path as given. No text when the path is not UTF-8 or memory is
// short: the caller then fails the call itself.
WideText widePath(const char* path);

}  // namespace selfpatch

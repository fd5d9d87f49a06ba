// A path the engine makes itself (the journal's name, the folder of a file), held as the
// NUL-terminated bytes the system calls take.
//
// Not a std::string: in the static Windows program the first std::string brings in libstdc++'s
// whole explicit instantiation of it (33 KB), where a vector's code is made for what is used.
// There is no length limit of its own, so a path is never cut short; running out of memory
// throws std::bad_alloc, as the containers of the engine do.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

namespace selfpatch {

class PathName {
 public:
  PathName() = default;
  explicit PathName(const char* path) { append(path, std::strlen(path)); }
  PathName(const char* bytes, size_t n) { append(bytes, n); }

  // Throws std::bad_alloc before any change.
  PathName& append(const char* bytes, size_t n) {
    const size_t at = size();
    bytes_.resize(at + n + 1);
    std::memcpy(bytes_.data() + at, bytes, n);
    bytes_[at + n] = '\0';
    return *this;
  }
  PathName& append(const char* text) { return append(text, std::strlen(text)); }

  const char* c_str() const { return bytes_.empty() ? "" : bytes_.data(); }
  size_t size() const { return bytes_.empty() ? 0 : bytes_.size() - 1; }

 private:
  std::vector<char> bytes_;  // the path and its NUL; empty for the empty path
};

}  // namespace selfpatch

// A small tmpfs mounted for one test, so that "disk full" is a real one; unmounted at the end.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace selfpatch::test {

class SmallTmpfs {
 public:
  // Mounts a tmpfs of `size` (e.g. "1m") at path, creating the folder. Mounting needs root:
  // when it fails, mounted() is false and error() says why.
  SmallTmpfs(const std::string& path, const char* size) : path_(path) {
    mkdir(path.c_str(), 0755);
    mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + std::string(size)).c_str()) == 0;
    if (!mounted_)
      error_ = std::string("cannot mount a small tmpfs here (needs root): ") + strerror(errno);
  }
  ~SmallTmpfs() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_, error_;
  bool mounted_ = false;
};

}  // namespace selfpatch::test

// The folder and files a fuzz target reuses for every input, on tmpfs where there is one.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace selfpatch::fuzz {

struct Workspace {
  std::string dir, target, patch;
  Workspace(const char* name, const char* targetName, const char* patchName) {
    struct stat st;
    std::string base =
        stat("/dev/shm", &st) == 0 && access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string templ = base + "/" + name + "-XXXXXX";
    if (!mkdtemp(&templ[0])) abort();
    dir = templ;
    target = dir + "/" + targetName;
    patch = dir + "/" + patchName;
  }
  ~Workspace() {
    unlink(target.c_str());
    unlink(patch.c_str());
    rmdir(dir.c_str());
  }
};

// Writes n bytes to path, replacing it; aborts when that fails (the harness is then broken).
inline void store(const std::string& path, const uint8_t* data, size_t n) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f || (n > 0 && fwrite(data, 1, n, f) != n) || fclose(f) != 0) abort();
}

}  // namespace selfpatch::fuzz

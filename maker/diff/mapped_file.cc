#include "maker/diff/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace selfpatch {

MappedFile::~MappedFile() {
  if (data_ != nullptr) munmap(const_cast<uint8_t*>(data_), size_t(size_));
}

bool MappedFile::open(const char* path, std::string* error) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::string(path) + ": cannot open: " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = std::string(path) + ": not a regular file";
    ::close(fd);
    return false;
  }
  if (st.st_size > 0) {
    void* p = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      *error = std::string(path) + ": cannot map: " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    // The matcher reads both files mostly front to back.
    madvise(p, size_t(st.st_size), MADV_SEQUENTIAL);
    data_ = static_cast<const uint8_t*>(p);
    size_ = st.st_size;
    meter_.reset(size_);
  }
  ::close(fd);
  return true;
}

}  // namespace selfpatch

// Read-only views of the maker's input files, mapped rather than read so that files larger than
// memory can be diffed and the kernel pages them in and out as the matcher walks them.
#pragma once

#include <cstdint>
#include <string>

#include "maker/diff/byte_view.h"

namespace selfpatch {

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Maps the whole file read-only. On failure returns false, leaves the object empty and puts a
  // message naming the file and the reason into *error.
  bool open(const char* path, std::string* error);

  const uint8_t* data() const { return data_; }
  int64_t size() const { return size_; }
  // The mapping as a view whose scattered reads are counted by this file's meter.
  ByteView view() { return ByteView{data_, size_, true, &meter_}; }

 private:
  const uint8_t* data_ = nullptr;
  int64_t size_ = 0;
  ReadMeter meter_;
};

}  // namespace selfpatch

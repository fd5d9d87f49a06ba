// The files the engine works on: a binary file with 64-bit offsets, read and written at given
// offsets, and (while the engine moves over to that) as a stream with a current position.
//
// Every platform call the engine makes on a file goes through this interface, implemented once
// per platform (file_posix.cc, file_win32.cc). Tests wrap a File to make any call fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace selfpatch {

// What made an operation on a file fail. Seeks count as WRITE on the target (it is opened for
// writing) and as READ on the patch file (it is only read).
enum class IoFailure { NONE, READ, WRITE, OUT_OF_MEMORY };

class File {
 public:
  virtual ~File() = default;  // closes the stream if close() was not called; its result is lost

  // Reads up to n bytes at the current position into buf and stores the count in *got.
  // Returns false on a read error; *got < n with true means the end of the file was reached.
  virtual bool read(void* buf, size_t n, size_t* got) = 0;
  // Writes n bytes at the current position (buffered). False: the stream is in an unknown state.
  virtual bool write(const void* buf, size_t n) = 0;
  // Absolute seek. Positions past the end are allowed; the file grows only when written there.
  virtual bool seek(int64_t position) = 0;
  // Moves to the end of the file and stores the position there (the file's length) in *length.
  virtual bool seekEnd(int64_t* length) = 0;
  // Hands buffered output to the operating system (no sync to stable storage).
  virtual bool flush() = 0;
  // Truncates or extends with zero bytes; the stream must be flushed; the position is kept.
  virtual bool setLength(int64_t length) = 0;
  // Reads up to n bytes at offset into buf and stores the count in *got; the stream position
  // is not used (and, until the stream calls are gone, may be moved). False on a read error;
  // *got < n with true means the end of the file was reached.
  virtual bool readAt(int64_t offset, void* buf, size_t n, size_t* got) = 0;
  // Writes all n bytes at offset; writing past the end grows the file, the gap reading as
  // zero. False: some of the bytes may have been written.
  virtual bool writeAt(int64_t offset, const void* buf, size_t n) = 0;
  // Stores the file's length in *length without moving anything.
  virtual bool length(int64_t* length) = 0;
  // Makes everything written so far, and the length, durable on stable storage. False: what
  // reached the storage is unknown.
  virtual bool sync() = 0;
  // Flushes and closes; false when buffered output could not be written. Call once.
  virtual bool close() = 0;
};

// Opens path with a stdio mode ("rb", "rb+"). Null when the file cannot be opened.
std::unique_ptr<File> openFile(const char* path, const char* mode);

}  // namespace selfpatch

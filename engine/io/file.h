// The files the engine works on: a binary file with 64-bit offsets, read and written at given
// offsets, with no current position and no buffering of its own.
//
// Every platform call the engine makes on an open file goes through this interface, implemented
// once per platform (file_posix.cc, file_win32.cc) on the operating system's own file handle;
// files are opened through the Env (env.h). Tests wrap a File to make any call fail.
//
// Threads: readAt may be called from several threads at once on one File (the whole-file checks
// hash its pieces side by side, the patch digest and the validating pass read the patch file);
// POSIX pread is positioned by itself, and the Win32 layer, whose reads go through the handle's one
// file pointer, holds a lock of its own over each pointer-and-read pair. writeAt and setLength take
// that lock too. sync may run on one thread while others read (the journal's record syncs the
// target beside the copies and the evidence's sums, which only read it); length and close are
// called from one thread while no other call runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace selfpatch {

// What made an operation on a file fail. On the target, which is open for writing, everything
// but a read counts as WRITE (measuring its length too); on the patch file, which is only read,
// everything counts as READ.
enum class IoFailure { NONE, READ, WRITE, OUT_OF_MEMORY };

// The system's code (errno, GetLastError) of the last call on a platform File that failed, in
// any thread: what the words of a failed read or write name as its cause. 0 when none failed
// since clearFileError(). One value for the process, which runs one patch at a time.
uint32_t lastFileError();
void clearFileError();
// For the platform layers and the tests' doubles: a call failed with code.
void noteFileError(uint32_t code);

class File {
 public:
  virtual ~File() = default;  // closes the file if close() was not called; its result is lost

  // Reads up to n bytes at offset into buf and stores the count in *got. False on a read error;
  // *got < n with true means the end of the file was reached.
  virtual bool readAt(int64_t offset, void* buf, size_t n, size_t* got) = 0;
  // Writes all n bytes at offset; writing past the end grows the file, the gap reading as
  // zero. False: some of the bytes may have been written.
  virtual bool writeAt(int64_t offset, const void* buf, size_t n) = 0;
  // Stores the file's length in *length without moving anything.
  virtual bool length(int64_t* length) = 0;
  // Truncates or extends with zero bytes.
  virtual bool setLength(int64_t length) = 0;
  // Makes everything written so far, and the length, durable on stable storage. False: what
  // reached the storage is unknown.
  virtual bool sync() = 0;
  // Hands what a layer in front of the file still holds (engine/target/target_cache.h) to the file,
  // without a sync; a file that buffers nothing has nothing to do. False: some of it may be
  // written.
  virtual bool flush() { return true; }
  // Closes; false when the system reports an error for writes it had accepted. Call once.
  virtual bool close() = 0;
  // Where the system keeps the file: its device and inode (on Windows the volume serial number
  // and the file index). Only to word a message: they change when a file is copied away and
  // back, and a device number may across a reboot. False where they cannot be told.
  virtual bool identity(uint64_t* device, uint64_t* index) {
    (void)device;
    (void)index;
    return false;
  }
};

// A File in front of another that passes every call through: a layer (a count, a hash of what
// is read) overrides only the calls it watches. It borrows the file, which must outlive it: each
// layer of a run has a name of its own, and the file behind it stays what it was.
class FileLayer : public File {
 public:
  explicit FileLayer(File& inner) : inner_(inner) {}
  bool readAt(int64_t offset, void* buf, size_t n, size_t* got) override {
    return inner_.readAt(offset, buf, n, got);
  }
  bool writeAt(int64_t offset, const void* buf, size_t n) override {
    return inner_.writeAt(offset, buf, n);
  }
  bool length(int64_t* length) override { return inner_.length(length); }
  bool setLength(int64_t length) override { return inner_.setLength(length); }
  bool sync() override { return inner_.sync(); }
  bool flush() override { return inner_.flush(); }
  bool close() override { return inner_.close(); }
  bool identity(uint64_t* device, uint64_t* index) override {
    return inner_.identity(device, index);
  }

 protected:
  File& inner_;
};

}  // namespace selfpatch

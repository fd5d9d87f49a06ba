// A simulated disk for power cuts, seen by the engine as its Env: the files put on it and the
// journal live there, every other file and call is the platform's. It keeps, per file, what is
// durable and the writes and length changes made since the file's last sync; a cut stops every
// further call, and afterCut() then makes the disk a power cut could leave: all unsynced changes
// kept, none, a prefix of them, one random subset, or all with the last write torn at a 4 KiB
// boundary. Writes are logged in pieces that do not cross a 4 KiB boundary, as the page cache
// writes them back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/io/env.h"
#include "engine/io/file.h"
#include "engine/resume/resume.h"
#include "test_support.h"

namespace selfpatch::test {

enum class CutKeeps { ALL, NONE, PREFIX, SUBSET, TORN_LAST };
const char* cutKeepsName(CutKeeps k);

class SimDisk : public EnvLayer {
 public:
  // Calls that change something (writes, length changes, syncs, creations, removals) are
  // counted; after `cutAfter` of them every call fails, as if the machine had stopped. -1: never.
  explicit SimDisk(int64_t cutAfter = -1) : cutAfter_(cutAfter) {}

  void put(const std::string& path, const Bytes& content);  // a durable file
  bool exists(const std::string& path) const { return files_.count(path) != 0; }
  Bytes content(const std::string& path) const;  // as reads see it now
  std::unique_ptr<File> open(const std::string& path);

  int64_t changes() const { return changes_; }
  bool cut() const { return cut_; }
  // The disk after a power cut at this moment; the random choices come from seed.
  SimDisk afterCut(CutKeeps keeps, uint64_t seed) const;
  // The disk after the process was stopped at this moment while the machine runs on: what was
  // written stays as written and as unsynced as it was, for a next run cut after `cutAfter`
  // changes of its own (-1: never).
  SimDisk afterStop(int64_t cutAfter) const;

  // Env: a file of the disk, or the platform's (the patch file).
  std::unique_ptr<File> open(const char* path, const char* mode, SystemError* error) override;
  // A file of the disk with a lock that does nothing (one run at a time here), or the
  // platform's.
  std::unique_ptr<File> openTarget(const char* path, std::unique_ptr<TargetLock>* lock,
                                   SystemError* error) override;
  // The simulated journal. A new name is durable only once its folder is synced; a cut fails
  // every call (EIO).
  std::unique_ptr<File> createExclusive(const char* path, int64_t reserve,
                                        SystemError* error) override;
  std::unique_ptr<File> openExistingRegular(const char* path, SystemError* error) override;
  bool removeRegular(const char* path, SystemError* error) override;
  bool syncFolderOf(const char* path, SystemError* error) override;

 private:
  friend class SimFile;
  struct Change {
    std::string path;
    int64_t call = 0;  // pieces of one call share it
    bool isLength = false;
    int64_t offset = 0;  // write: where; length change: the new length
    Bytes data;
  };
  struct Node {
    Bytes durable;
    Bytes current;
    bool nameDurable = true;
  };

  bool step();  // counts a change; false once cut
  void apply(Bytes* content, const Change& c) const;

  int64_t cutAfter_;
  int64_t changes_ = 0;
  int64_t calls_ = 0;
  bool cut_ = false;
  std::map<std::string, std::shared_ptr<Node>> files_;
  std::vector<Change> unsynced_;  // in order, across all files
};

}  // namespace selfpatch::test

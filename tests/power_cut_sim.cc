/*
 * Keeps files in memory as two versions, what a program sees and what has been synced, with a log
 * of the unsynced changes between them. Operations that change the disk go through one counter,
 * which ends the run once the allowed number is used up; reads then fail too. After a cut, a new
 * disk is built from the synced versions plus a chosen part of the log, replayed in order. A mere
 * process stop instead carries over the current contents and the log as well.
 */
#include "power_cut_sim.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace selfpatch::test {

// Writes are logged in pieces split at multiples of this: 6000 bytes at offset 4000 become pieces
// of 96, 4096 and 1808 bytes, each of which a cut can keep or lose.
constexpr int64_t PAGE = 4096;

const char* cutKeepsName(CutKeeps k) {
  switch (k) {
    case CutKeeps::ALL:
      return "all";
    case CutKeeps::NONE:
      return "none";
    case CutKeeps::PREFIX:
      return "prefix";
    case CutKeeps::SUBSET:
      return "subset";
    case CutKeeps::TORN_LAST:
      return "torn-last";
  }
  return "?";
}

// One open file of the simulated disk.
class SimFile final : public File {
 public:
  // Sharing the node keeps an open handle usable after its name is removed; the disk is held by
  // reference and must outlive the handle.
  SimFile(SimDisk& disk, std::string path, std::shared_ptr<SimDisk::Node> node)
      : disk_(disk), path_(std::move(path)), node_(std::move(node)) {}

  bool setLength(int64_t length) override {
    if (length < 0 || !disk_.step()) return false;
    // For a length change the offset field carries the new length.
    SimDisk::Change c{path_, disk_.calls_++, true, length, {}};
    disk_.apply(&node_->current, c);
    disk_.unsynced_.push_back(std::move(c));
    return true;
  }
  // A read at or past the end succeeds with *got 0, and one across the end is short. Reads are not
  // counted as changes.
  bool readAt(int64_t offset, void* buf, size_t n, size_t* got) override {
    *got = 0;
    if (disk_.cut_ || offset < 0) return false;
    const Bytes& b = node_->current;
    if (offset < int64_t(b.size())) {
      *got = std::min(n, size_t(int64_t(b.size()) - offset));
      std::memcpy(buf, b.data() + offset, *got);
    }
    return true;
  }
  // One call counts as one change however many pieces it logs; the shared call number lets a torn
  // write find them again.
  bool writeAt(int64_t offset, const void* buf, size_t n) override {
    if (offset < 0 || !disk_.step()) return false;
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    const int64_t call = disk_.calls_++;
    for (size_t done = 0; done < n;) {
      const int64_t at = offset + int64_t(done);
      const size_t piece = std::min(n - done, size_t(PAGE - at % PAGE));
      SimDisk::Change c{path_, call, false, at, Bytes(p + done, p + done + piece)};
      disk_.apply(&node_->current, c);
      disk_.unsynced_.push_back(std::move(c));
      done += piece;
    }
    return true;
  }
  bool length(int64_t* length) override {
    if (disk_.cut_) return false;
    *length = int64_t(node_->current.size());
    return true;
  }
  bool sync() override {
    if (!disk_.step()) return false;
    node_->durable = node_->current;
    auto& log = disk_.unsynced_;
    // Only this path's entries go: they are in the durable version now, and a replay would apply
    // them twice.
    log.erase(std::remove_if(log.begin(), log.end(),
                             [this](const SimDisk::Change& c) { return c.path == path_; }),
              log.end());
    return true;
  }
  // Closing syncs nothing; unsynced changes stay in the log.
  bool close() override { return true; }

 private:
  SimDisk& disk_;
  std::string path_;
  std::shared_ptr<SimDisk::Node> node_;
};

// With a limit of 3, three changes succeed and the fourth sets cut_ and fails. A negative limit
// never cuts.
bool SimDisk::step() {
  if (cut_) return false;
  if (cutAfter_ >= 0 && changes_ >= cutAfter_) {
    cut_ = true;
    return false;
  }
  ++changes_;
  return true;
}

void SimDisk::apply(Bytes* content, const Change& c) const {
  if (c.isLength) {
    content->resize(size_t(c.offset));
    return;
  }
  const size_t end = size_t(c.offset) + c.data.size();
  // Replay may have dropped the earlier change that grew the file, so a write past the end grows
  // it here, with zeros in the gap.
  if (content->size() < end) content->resize(end);
  std::memcpy(content->data() + c.offset, c.data.data(), c.data.size());
}

void SimDisk::put(const std::string& path, const Bytes& content) {
  auto node = std::make_shared<Node>();
  node->durable = node->current = content;
  files_[path] = node;
}

Bytes SimDisk::content(const std::string& path) const {
  auto it = files_.find(path);
  return it == files_.end() ? Bytes{} : it->second->current;
}

std::unique_ptr<File> SimDisk::open(const std::string& path) {
  auto it = files_.find(path);
  if (it == files_.end()) return nullptr;
  return std::make_unique<SimFile>(*this, path, it->second);
}

SimDisk SimDisk::afterCut(CutKeeps keeps, uint64_t seed) const {
  std::mt19937_64 rng(seed);
  std::vector<bool> kept(unsynced_.size(), keeps != CutKeeps::NONE);
  if (keeps == CutKeeps::PREFIX) {
    // For 3 logged pieces n is 0 to 3, so a prefix may be nothing, everything, or end inside a
    // write call.
    const size_t n = unsynced_.empty() ? 0 : size_t(rng() % (unsynced_.size() + 1));
    for (size_t i = n; i < kept.size(); ++i) kept[i] = false;
  } else if (keeps == CutKeeps::SUBSET) {
    for (size_t i = 0; i < kept.size(); ++i) kept[i] = rng() & 1;
  } else if (keeps == CutKeeps::TORN_LAST && !unsynced_.empty()) {
    // The last write call keeps its first piece only, which ends at a 4 KiB boundary (when
    // the call had more than one).
    size_t last = unsynced_.size();
    while (last > 0 && unsynced_[last - 1].isLength) --last;
    if (last > 0) {
      const int64_t call = unsynced_[last - 1].call;
      // Walks back to the call's first piece. Length changes logged after this write were skipped
      // above and stay kept.
      size_t first = last - 1;
      while (first > 0 && unsynced_[first - 1].call == call) --first;
      for (size_t i = first + 1; i < last; ++i) kept[i] = false;
      // A write within one page has no boundary to tear at, so it is lost whole.
      if (last - first == 1) kept[first] = false;
    }
  }
  SimDisk after;
  for (const auto& [path, node] : files_) {
    // A name that was never made durable survives only where the cut keeps everything, or
    // by chance.
    if (!node->nameDurable && (keeps == CutKeeps::NONE || (keeps != CutKeeps::ALL && (rng() & 1))))
      continue;
    after.put(path, node->durable);
  }
  for (size_t i = 0; i < unsynced_.size(); ++i) {
    auto it = after.files_.find(unsynced_[i].path);
    if (kept[i] && it != after.files_.end()) apply(&it->second->durable, unsynced_[i]);
  }
  for (auto& [path, node] : after.files_) node->current = node->durable;
  return after;
}

// Nodes are copied so the two disks can diverge. The call counter carries over so that new writes
// never share a number with logged ones; the change count does not, so cutAfter counts from the
// stop.
SimDisk SimDisk::afterStop(int64_t cutAfter) const {
  SimDisk after(cutAfter);
  for (const auto& [path, node] : files_) after.files_[path] = std::make_shared<Node>(*node);
  after.unsynced_ = unsynced_;
  after.calls_ = calls_;
  return after;
}

namespace {

bool failed(SystemError* error, uint32_t code) {
  error->code = code;
  return false;
}

}  // namespace

std::unique_ptr<File> SimDisk::open(const char* path, const char* mode, SystemError* error) {
  if (!exists(path)) return EnvLayer::open(path, mode, error);
  return open(std::string(path));
}

std::unique_ptr<File> SimDisk::openTarget(const char* path, std::unique_ptr<TargetLock>* lock,
                                          SystemError* error) {
  if (!exists(path)) return EnvLayer::openTarget(path, lock, error);
  *lock = std::make_unique<TargetLock>();
  return open(std::string(path));
}

// Takes two changes, the name and then the length, so a cut between them leaves an empty file. The
// name can be lost in a power cut until syncFolderOf.
std::unique_ptr<File> SimDisk::createExclusive(const char* name, int64_t reserve,
                                               SystemError* error) {
  const std::string path(name);
  if (files_.count(path)) return failed(error, EEXIST), nullptr;
  if (!step()) return failed(error, EIO), nullptr;
  auto node = std::make_shared<Node>();
  node->nameDurable = false;
  files_[path] = node;
  auto f = open(path);
  if (!f->setLength(reserve)) return failed(error, EIO), nullptr;
  return f;
}

std::unique_ptr<File> SimDisk::openExistingRegular(const char* path, SystemError* error) {
  if (cut_) return failed(error, EIO), nullptr;
  std::unique_ptr<File> f = open(std::string(path));
  if (!f) failed(error, ENOENT);
  return f;
}

bool SimDisk::removeRegular(const char* name, SystemError* error) {
  const std::string path(name);
  if (!files_.count(path)) return !cut_ || failed(error, EIO);
  if (!step()) return failed(error, EIO);
  files_.erase(path);
  // Otherwise a later file of the same name would receive the removed file's changes in afterCut.
  unsynced_.erase(std::remove_if(unsynced_.begin(), unsynced_.end(),
                                 [&path](const Change& c) { return c.path == path; }),
                  unsynced_.end());
  return true;
}

// The path is ignored: every name becomes durable, but no contents do.
bool SimDisk::syncFolderOf(const char*, SystemError* error) {
  if (!step()) return failed(error, EIO);
  for (auto& [path, node] : files_) node->nameDurable = true;
  return true;
}

}  // namespace selfpatch::test

// `patchmaker verify` against what the patch program then does: each verdict with its exact
// output and exit code, verify writing nothing (neither the file nor a journal), and the program
// run afterwards on the same file doing what verify said: the second run, read-only, full-disk
// and pending-journal cases included.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <random>

#include "tests/fake_env.h"
#include "tests/maker/maker_support.h"
#include "tests/small_tmpfs.h"

namespace selfpatch::test {
namespace {

Result patchmaker(const std::string& args) { return sh(quote(PATCHMAKER_PATH) + " " + args); }

// A file's bytes and the times a write would change.
struct Snapshot {
  Bytes bytes;
  timespec mtime{}, ctime{};
  explicit Snapshot(const std::string& path) : bytes(readFile(path)) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) mtime = st.st_mtim, ctime = st.st_ctim;
  }
  bool operator==(const Snapshot& o) const {
    return bytes == o.bytes && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// The target's File failing its writes from the n-th on: a run stopped there, its journal left.
class StoppedFile final : public FileLayer {
 public:
  StoppedFile(std::unique_ptr<File> inner, int stopAt, int* writes)
      : FileLayer(*inner), owned_(std::move(inner)), stopAt_(stopAt), writes_(writes) {}
  bool writeAt(int64_t offset, const void* buf, size_t n) override {
    if ((*writes_)++ >= stopAt_) return false;
    return inner_.writeAt(offset, buf, n);
  }

 private:
  std::unique_ptr<File> owned_;
  int stopAt_;
  int* writes_;
};

class VerifyAgrees : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937_64 rng(7);
    old_ = structuredBytes(400000, rng);
    new_ = old_;
    // An insert near the start moves most of the file: a run has many writes to stop between.
    Bytes ins = randomBytes(3000, 11);
    new_.insert(new_.begin() + 2000, ins.begin(), ins.end());
    for (size_t i = 200000; i < 204000; i += 7) new_[i] ^= 0x5A;
    Bytes tail = randomBytes(150000, 12);
    new_.insert(new_.end(), tail.begin(), tail.end());
    writeFile(dir_.file("old"), old_);
    writeFile(dir_.file("new"), new_);
    prog_ = dir_.file("prog");
    Result c = patchmaker("create -q --plain --applier " + quote(SELFPATCH_PATH) + " " + f("old") +
                          " " + f("new") + " -o " + quote(prog_));
    ASSERT_EQ(c.code, 0) << c.out;
  }
  std::string f(const std::string& name) const { return quote(dir_.file(name)); }

  Result verify(const std::string& target, const std::string& prog = "", bool json = false) {
    return patchmaker(std::string("verify ") + (json ? "--json " : "") +
                      quote(prog.empty() ? prog_ : prog) + " " + quote(target));
  }
  // The program's standard output: its ERROR lines (standard error has its own, for people).
  Result program(const std::string& target, const std::string& prog = "") {
    return sh("(" + quote(prog.empty() ? prog_ : prog) + " " + quote(target) + " 2>/dev/null)");
  }
  // Verify's exact lines: the kind of patch when the program could open the file, the verdict.
  static std::string said(const std::string& target, const std::string& verdict, bool kind = true) {
    return (kind ? "kind: plain (uncompressed)\n" : "") + target + ": " + verdict + "\n";
  }

  // Stops a library run of the program's patch on target at half its target writes; the
  // target is then neither the old nor the new file, and the journal is left beside it.
  void stopMidway(const std::string& target) {
    int total = 0, writes = 0;
    FakeEnv env;
    auto run = [&](int stopAt) {
      writes = 0;
      env.onOpen([&, stopAt](const char* path, const char*, std::unique_ptr<File> file) {
        if (target != path) return file;
        return std::unique_ptr<File>(new StoppedFile(std::move(file), stopAt, &writes));
      });
      PatchApplier a;
      a.setTargetPath(target.c_str());
      a.setPatchPath(prog_.c_str());
      a.setEnv(&env);
      a.run();
      return a.outcome();
    };
    writeFile(target, old_);
    ASSERT_EQ(run(1 << 30), PatchApplier::Outcome::APPLIED);
    total = writes;
    ASSERT_GE(total, 4);
    writeFile(target, old_);
    ASSERT_EQ(run(total / 2), PatchApplier::Outcome::WRITE_FAILED);
    ASSERT_FALSE(readFile(target) == old_);
    ASSERT_FALSE(readFile(target) == new_);
    ASSERT_NE(journalIn(dir_.path()), "");
  }

  TempDir dir_;
  Bytes old_, new_;
  std::string prog_;
  std::unique_ptr<SmallTmpfs> mount_;
};

// Each verdict, with the program run after it on the same file: the program's exit code and
// whether it left the file as it was or made it the new one.
TEST_F(VerifyAgrees, VerdictsAndWhatTheProgramThenDoes) {
  const std::string t = dir_.file("target");
  const bool root = geteuid() == 0;
  std::unique_ptr<TargetLock> held;
  std::unique_ptr<File> heldOpen;  // the file the lock is on
  struct Row {
    const char* name;
    std::function<void()> setup;
    std::string prog;  // empty: the sound program
    std::string verdict;
    bool kind;  // the kind of patch line: the program could open the file
    int code;
    int programCode;
    bool becomesNew;
    std::string programSays;  // on its standard output and error, exactly; "-": not checked
  };
  Bytes damaged = readFile(prog_);
  damaged[damaged.size() - 5000] ^= 0x01;  // inside the body
  writeFile(dir_.file("damaged"), damaged);
  chmod(dir_.file("damaged").c_str(), 0755);
  Bytes stranger = old_;
  for (size_t k = 0; k < stranger.size(); k += 4096) stranger[k] ^= 1;
  const Row rows[] = {
      {"the old file", [&] { writeFile(t, old_); }, "", "the patch applies", true, 0, 0, true, ""},
      {"the new file", [&] { writeFile(t, new_); }, "", "already patched", true, 3, 0, true,
       "ERROR: " + t + " was already patched\n\n"},
      {"another file of the old length", [&] { writeFile(t, stranger); }, "",
       "refused: not the version this patch is for", true, 1, 1, false, "-"},
      {"a random small file", [&] { writeFile(t, randomBytes(1000, 5)); }, "",
       "refused: not the version this patch is for", true, 1, 1, false, "-"},
      {"a damaged patch", [&] { writeFile(t, old_); }, dir_.file("damaged"),
       "refused: damaged patch", true, 1, 1, false,
       "ERROR: damaged patch file " + dir_.file("damaged") + "\n\n"},
      // Root opens a file of mode 0444 for writing: then the program applies, and so says verify.
      {"a read-only file",
       [&] {
         writeFile(t, old_);
         chmod(t.c_str(), 0444);
       },
       "",
       root ? "the patch applies"
            : "refused: read-only file: the program cannot open it for writing (Permission denied)",
       root, root ? 0 : 5, root ? 0 : 1, root, root ? "" : "ERROR: open file " + t + " failed\n\n"},
      {"a second run holding the file",
       [&] {
         writeFile(t, old_);
         SystemError e;
         heldOpen = platformEnv().openTarget(t.c_str(), &held, &e);
         ASSERT_TRUE(heldOpen && held);
       },
       "", "refused: another run is patching this file now", false, 7, 1, false,
       "ERROR: open file " + t + " failed\n\n"},
      // The journal cannot be made beside the file: the program stops before its first change.
      // Root may write a folder of mode 0555: then the program applies, and so says verify.
      {"a folder the journal cannot be made in",
       [&] {
         writeFile(t, old_);
         chmod(dir_.path().c_str(), 0555);
       },
       "",
       root ? "the patch applies"
            : "refused: the program cannot create its journal beside the file (Permission denied)",
       true, root ? 0 : 5, root ? 0 : 1, root, "-"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    chmod(dir_.path().c_str(), 0755);
    chmod(t.c_str(), 0644);
    held.reset();
    heldOpen.reset();
    r.setup();
    const Snapshot before(t);
    Result v = verify(t, r.prog);
    EXPECT_EQ(v.out, said(t, r.verdict, r.kind));
    EXPECT_EQ(v.code, r.code);
    EXPECT_TRUE(Snapshot(t) == before) << "verify changed the file";
    EXPECT_EQ(journalIn(dir_.path()), "") << "verify left a journal";

    Result p = program(t, r.prog);
    EXPECT_EQ(p.code, r.programCode) << p.out;
    if (r.programSays != "-") {
      EXPECT_EQ(p.out, r.programSays);
    }
    if (r.becomesNew) {
      EXPECT_TRUE(readFile(t) == new_);
    } else {
      EXPECT_TRUE(readFile(t) == before.bytes);
    }
  }
  chmod(dir_.path().c_str(), 0755);
}

// A read-only mount: verify refuses it, as the program's open for writing fails. Needs root.
TEST_F(VerifyAgrees, ReadOnlyMount) {
  const std::string mnt = dir_.file("ro");
  mount_ = std::make_unique<SmallTmpfs>(mnt, "4m");
  if (!mount_->mounted()) GTEST_SKIP() << mount_->error();
  const std::string t = mnt + "/target";
  writeFile(t, old_);
  ASSERT_EQ(mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << strerror(errno);
  Result v = verify(t);
  EXPECT_EQ(v.out, said(t,
                        "refused: read-only mount: the program cannot open the file for writing "
                        "(Read-only file system)",
                        false));
  EXPECT_EQ(v.code, 5);
  Result j = verify(t, "", true);
  EXPECT_EQ(j.out, "{\"file\":\"" + t + "\",\"patch\":\"" + prog_ +
                       "\",\"verdict\":\"refused\",\"reason\":\"read_only_mount\",\"text\":"
                       "\"refused: read-only mount: the program cannot open the file for writing "
                       "(Read-only file system)\",\"exit_code\":5,\"system_error\":\"Read-only "
                       "file system\"}\n");
  Result p = program(t);
  EXPECT_EQ(p.code, 1) << p.out;
  EXPECT_EQ(p.out, "ERROR: open file " + t + " failed\n\n");
  EXPECT_TRUE(readFile(t) == old_);
}

// Through the library, as any user: a dry run on a disk short of the room a run needs says so
// with the run's own figures, and the run then refuses with the same, the file untouched; with
// exactly that room both go ahead.
TEST_F(VerifyAgrees, FullDiskThroughTheLibrary) {
  const std::string t = dir_.file("target");
  auto runOn = [&](FakeEnv& env, bool dryRun) {
    PatchApplier a;
    a.setTargetPath(t.c_str());
    a.setPatchPath(prog_.c_str());
    a.setEnv(&env);
    a.setDryRun(dryRun);
    a.run();
    return std::make_pair(a.outcome(), a.failure());
  };
  writeFile(t, old_);
  FakeEnv probe;
  probe.setFreeSpace(0);
  const auto none = runOn(probe, true);
  ASSERT_EQ(none.first, PatchApplier::Outcome::WRITE_FAILED);
  const int64_t need = none.second.bytesNeeded;
  // The growth and the journal: more than the growth alone.
  EXPECT_GT(need, int64_t(new_.size() - old_.size()));
  for (int64_t free : {int64_t(0), need / 2, need - 1}) {
    SCOPED_TRACE("free " + std::to_string(free));
    FakeEnv env;
    env.setFreeSpace(free);
    const auto dry = runOn(env, true);
    EXPECT_EQ(dry.first, PatchApplier::Outcome::WRITE_FAILED);
    EXPECT_EQ(dry.second.bytesNeeded, need);
    EXPECT_EQ(dry.second.bytesFree, free);
    EXPECT_TRUE(readFile(t) == old_);
    const auto real = runOn(env, false);
    EXPECT_EQ(real.first, PatchApplier::Outcome::WRITE_FAILED);
    EXPECT_EQ(real.second.bytesNeeded, need);
    EXPECT_EQ(real.second.bytesFree, free);
    EXPECT_TRUE(readFile(t) == old_);
    EXPECT_EQ(journalIn(dir_.path()), "");
  }
  FakeEnv enough;
  enough.setFreeSpace(need);
  EXPECT_EQ(runOn(enough, true).first, PatchApplier::Outcome::WOULD_APPLY);
  EXPECT_EQ(runOn(enough, false).first, PatchApplier::Outcome::APPLIED);
  EXPECT_TRUE(readFile(t) == new_);
}

// A real full disk (a small tmpfs, root only): verify names the room the program needs and what
// is free, and the program then fails on it, the file untouched and no journal left.
TEST_F(VerifyAgrees, FullDiskForReal) {
  const std::string mnt = dir_.file("small");
  mount_ = std::make_unique<SmallTmpfs>(mnt, "2m");
  if (!mount_->mounted()) GTEST_SKIP() << mount_->error();
  const std::string t = mnt + "/target";
  writeFile(t, old_);
  // What a run needs on a disk that has nothing free: the figure the real check then compares.
  FakeEnv probe;
  probe.setFreeSpace(0);
  PatchApplier a;
  a.setTargetPath(t.c_str());
  a.setPatchPath(prog_.c_str());
  a.setEnv(&probe);
  a.setDryRun(true);
  a.run();
  const int64_t need = a.failure().bytesNeeded;
  ASSERT_GT(need, 0);
  // A filler leaves about half of that free.
  struct statvfs fs;
  ASSERT_EQ(statvfs(mnt.c_str(), &fs), 0);
  const int64_t free = int64_t(fs.f_bavail) * int64_t(fs.f_frsize);
  ASSERT_GT(free, need) << "the tmpfs is too small for the case";
  writeFile(mnt + "/filler", Bytes(size_t(free - need / 2), 1));
  ASSERT_EQ(statvfs(mnt.c_str(), &fs), 0);
  const int64_t left = int64_t(fs.f_bavail) * int64_t(fs.f_frsize);
  ASSERT_LT(left, need);

  const std::string room = "refused: not enough room: " + std::to_string(need) + " bytes needed, " +
                           std::to_string(left) + " free";
  Result v = verify(t);
  EXPECT_EQ(v.out, said(t, room));
  EXPECT_EQ(v.code, 6);
  Result j = verify(t, "", true);
  EXPECT_EQ(j.out, "{\"file\":\"" + t + "\",\"patch\":\"" + prog_ +
                       "\",\"verdict\":\"refused\",\"reason\":\"no_room\",\"text\":\"" + room +
                       "\",\"exit_code\":6,\"bytes_needed\":" + std::to_string(need) +
                       ",\"bytes_free\":" + std::to_string(left) + ",\"kind\":\"plain\"}\n");
  EXPECT_EQ(j.code, 6);
  Result p = program(t);
  EXPECT_EQ(p.code, 1) << p.out;
  EXPECT_EQ(p.out, "ERROR: write file " + t + " failed\n\n");
  EXPECT_TRUE(readFile(t) == old_);
  EXPECT_EQ(journalIn(mnt), "");
}

// A run stopped midway leaves its journal: verify says the program will finish it, reading the
// journal without a write or a sync; another file in its place is refused, and the program then
// refuses it too; the stopped file back, the program finishes it.
TEST_F(VerifyAgrees, PendingJournal) {
  const std::string t = dir_.file("target");
  stopMidway(t);
  const std::string journal = journalIn(dir_.path());
  const Snapshot stopped(t), journalBefore(journal);

  const std::string pending =
      "an interrupted update is pending: the program will finish it (journal " + journal + ")";
  Result v = verify(t);
  EXPECT_EQ(v.out, said(t, pending));
  EXPECT_EQ(v.code, 4);
  Result j = verify(t, "", true);
  EXPECT_EQ(j.out, "{\"file\":\"" + t + "\",\"patch\":\"" + prog_ +
                       "\",\"verdict\":\"pending\",\"reason\":null,\"text\":\"" + pending +
                       "\",\"exit_code\":4,\"journal\":\"" + journal + "\",\"kind\":\"plain\"}\n");
  EXPECT_EQ(j.code, 4);
  EXPECT_TRUE(Snapshot(t) == stopped) << "verify changed the file";
  EXPECT_TRUE(Snapshot(journal) == journalBefore) << "verify changed the journal";

  // The journal beside a file that is not the one the stopped run left.
  std::filesystem::rename(t, dir_.file("stopped"));
  const Bytes stranger = randomBytes(stopped.bytes.size(), 99);
  writeFile(t, stranger);
  v = verify(t);
  EXPECT_EQ(v.out, said(t, "refused: not the version this patch is for"));
  EXPECT_EQ(v.code, 1);
  Result p = program(t);
  EXPECT_EQ(p.code, 1) << p.out;
  EXPECT_TRUE(readFile(t) == stranger);
  EXPECT_TRUE(Snapshot(journal) == journalBefore);

  std::filesystem::rename(dir_.file("stopped"), t);
  v = verify(t);
  EXPECT_EQ(v.code, 4) << v.out;
  p = program(t);
  EXPECT_EQ(p.code, 0) << p.out;
  EXPECT_TRUE(readFile(t) == new_);
  EXPECT_EQ(journalIn(dir_.path()), "");
  v = verify(t);
  EXPECT_EQ(v.out, said(t, "already patched"));
  EXPECT_EQ(v.code, 3);
}

// Verdicts in JSON for the plain cases, and a file name that needs escaping.
TEST_F(VerifyAgrees, JsonOfAppliesAndRefused) {
  const std::string t = dir_.file("a \"quoted\" name");
  const std::string te = dir_.file("a \\\"quoted\\\" name");
  writeFile(t, old_);
  Result j = verify(t, "", true);
  EXPECT_EQ(j.out, "{\"file\":\"" + te + "\",\"patch\":\"" + prog_ +
                       "\",\"verdict\":\"applies\",\"reason\":null,\"text\":\"the patch "
                       "applies\",\"exit_code\":0,\"kind\":\"plain\"}\n");
  EXPECT_EQ(j.code, 0);
  writeFile(t, randomBytes(1000, 5));
  j = verify(t, "", true);
  EXPECT_EQ(j.out, "{\"file\":\"" + te + "\",\"patch\":\"" + prog_ +
                       "\",\"verdict\":\"refused\",\"reason\":\"not_the_version\",\"text\":"
                       "\"refused: not the version this patch is for\",\"exit_code\":1,"
                       "\"kind\":\"plain\"}\n");
  EXPECT_EQ(j.code, 1);
}

}  // namespace
}  // namespace selfpatch::test

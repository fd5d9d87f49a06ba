// The POSIX Env on real files, as any user: exclusive creation that never follows a link, the
// reservation and what is left when it fails, opens and removals of regular files only, the
// folder's sync, the free space, the one lock on a target; and each failure with errno's code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "engine/io/env.h"
#include "tests/test_support.h"

namespace selfpatch::test {
namespace {

class PlatformCalls : public ::testing::Test {
 protected:
  TempDir dir_;
  Env& env_ = platformEnv();
  SystemError error_;
};

TEST_F(PlatformCalls, ExclusiveCreateOpenAndRemove) {
  const std::string path = dir_.file("j");
  auto f = env_.createExclusive(path.c_str(), 10000, &error_);
  ASSERT_TRUE(f);
  int64_t length = 0;
  ASSERT_TRUE(f->length(&length));
  EXPECT_EQ(length, 10000);
  EXPECT_FALSE(env_.createExclusive(path.c_str(), 0, &error_));
  EXPECT_EQ(error_.code, uint32_t(EEXIST));
  EXPECT_FALSE(error_.noRoom);
  ASSERT_TRUE(f->writeAt(5, "abc", 3) && f->sync() && f->close());
  auto again = env_.openExistingRegular(path.c_str(), &error_);
  ASSERT_TRUE(again);
  char buf[3];
  size_t got = 0;
  ASSERT_TRUE(again->readAt(5, buf, 3, &got));
  EXPECT_EQ(std::string(buf, got), "abc");
  EXPECT_TRUE(env_.syncFolderOf(path.c_str(), &error_));
  int64_t free = 0;
  EXPECT_TRUE(env_.freeSpace(path.c_str(), &free, &error_));
  EXPECT_GT(free, 0);
  EXPECT_TRUE(env_.removeRegular(path.c_str(), &error_));
  EXPECT_FALSE(fileExists(path));
  EXPECT_TRUE(env_.removeRegular(path.c_str(), &error_));  // nothing left is fine
  EXPECT_FALSE(env_.openExistingRegular(path.c_str(), &error_));
  EXPECT_EQ(error_.code, uint32_t(ENOENT));
  EXPECT_FALSE(env_.open(path.c_str(), "rb", &error_));
  EXPECT_EQ(error_.code, uint32_t(ENOENT));
  EXPECT_FALSE(env_.freeSpace(dir_.file("missing/x").c_str(), &free, &error_));
  EXPECT_EQ(error_.code, uint32_t(ENOENT));
}

TEST_F(PlatformCalls, NothingButARegularFileIsOpenedOrRemoved) {
  const std::string other = dir_.file("other"), link = dir_.file("link"),
                    folder = dir_.file("folder"), fifo = dir_.file("fifo");
  writeFile(other, Bytes(10, 7));
  ASSERT_EQ(symlink(other.c_str(), link.c_str()), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string& p : {link, folder, fifo}) {
    SCOPED_TRACE(p);
    error_ = SystemError{};
    EXPECT_FALSE(env_.openExistingRegular(p.c_str(), &error_));  // the FIFO must not block either
    EXPECT_NE(error_.code, 0u);
    error_ = SystemError{};
    EXPECT_FALSE(env_.createExclusive(p.c_str(), 100, &error_));
    EXPECT_EQ(error_.code, uint32_t(EEXIST));
  }
  EXPECT_FALSE(env_.removeRegular(link.c_str(), &error_));
  EXPECT_EQ(error_.code, uint32_t(EINVAL));
  EXPECT_FALSE(env_.removeRegular(folder.c_str(), &error_));
  EXPECT_EQ(error_.code, uint32_t(EISDIR));
  struct stat st;
  EXPECT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_EQ(readFile(other), Bytes(10, 7));
  // A dangling link is no way to create a file elsewhere either.
  const std::string dangling = dir_.file("dangling");
  ASSERT_EQ(symlink(dir_.file("elsewhere").c_str(), dangling.c_str()), 0);
  EXPECT_FALSE(env_.createExclusive(dangling.c_str(), 100, &error_));
  EXPECT_FALSE(fileExists(dir_.file("elsewhere")));
}

// A reservation the system refuses says it was the room and leaves nothing behind. The limit on
// a file's size refuses it for any user, where a full disk would take a file system of its own.
TEST_F(PlatformCalls, ARefusedReservationIsNoRoomAndLeavesNothing) {
  const std::string path = dir_.file("j");
  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  struct rlimit small = before;
  small.rlim_cur = 64 * 1024;
  void (*handler)(int) = signal(SIGXFSZ, SIG_IGN);  // the call fails instead of the process
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto f = env_.createExclusive(path.c_str(), 1 << 20, &error_);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
  signal(SIGXFSZ, handler);
  EXPECT_FALSE(f);
  EXPECT_TRUE(error_.noRoom);
  EXPECT_EQ(error_.code, uint32_t(EFBIG));
  EXPECT_FALSE(fileExists(path));
}

TEST_F(PlatformCalls, OneLockOnATargetAtATime) {
  const std::string target = dir_.file("target");
  writeFile(target, Bytes(100, 1));
  std::unique_ptr<TargetLock> first, second;
  std::unique_ptr<File> file = env_.openTarget(target.c_str(), &first, &error_);
  ASSERT_TRUE(file && first);
  EXPECT_FALSE(env_.openTarget(target.c_str(), &second, &error_));
  EXPECT_FALSE(second);
  EXPECT_TRUE(error_.code == EAGAIN || error_.code == EACCES) << error_.code;
  // Another descriptor of this process on the target closing does not drop the lock, nor does
  // the target's own: the lock goes last.
  int fd = open(target.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_FALSE(env_.openTarget(target.c_str(), &second, &error_));
  EXPECT_TRUE(file->close());
  file.reset();
  EXPECT_FALSE(env_.openTarget(target.c_str(), &second, &error_));
  first.reset();
  EXPECT_TRUE(env_.openTarget(target.c_str(), &second, &error_) && second);
  second.reset();
  EXPECT_FALSE(env_.openTarget(dir_.file("missing").c_str(), &second, &error_));
  EXPECT_EQ(error_.code, uint32_t(ENOENT));
}

}  // namespace
}  // namespace selfpatch::test

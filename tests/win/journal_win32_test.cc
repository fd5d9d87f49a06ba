// The journal's calls of the Win32 Env, run under Wine: exclusive creation, the regular-file
// check, the reservation, removal that leaves a folder alone, the free space, each failure with
// the system's code; and the one-run-at-a-time rule, which on Windows is the target's own share
// mode.
#include <gtest/gtest.h>
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "engine/io/env.h"
#include "engine/patch_applier.h"
#include "test_support.h"

namespace selfpatch::test {
namespace {

TEST(Win32JournalCalls, CreateOpenReserveRemove) {
  TempDir dir;
  Env& env = platformEnv();
  SystemError error;
  const std::string path = dir.file("j");
  auto f = env.createExclusive(path.c_str(), 1 << 20, &error);
  ASSERT_TRUE(f);
  int64_t length = 0;
  ASSERT_TRUE(f->length(&length));
  EXPECT_EQ(length, 1 << 20);
  EXPECT_FALSE(env.createExclusive(path.c_str(), 0, &error));
  EXPECT_EQ(error.code, uint32_t(ERROR_FILE_EXISTS));
  EXPECT_FALSE(error.noRoom);
  ASSERT_TRUE(f->writeAt(5000000000LL, "abc", 3));  // past 4 GiB, from a 32-bit process
  ASSERT_TRUE(f->length(&length));
  EXPECT_EQ(length, 5000000003LL);
  ASSERT_TRUE(f->setLength(10) && f->sync() && f->close());
  auto again = env.openExistingRegular(path.c_str(), &error);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->length(&length));
  EXPECT_EQ(length, 10);
  char buf[4];
  size_t got = 0;
  ASSERT_TRUE(again->readAt(8, buf, 4, &got));
  EXPECT_EQ(got, 2u);
  ASSERT_TRUE(again->close());
  int64_t free = 0;
  EXPECT_TRUE(env.freeSpace(path.c_str(), &free, &error));
  EXPECT_GT(free, 0);
  EXPECT_TRUE(env.removeRegular(path.c_str(), &error));
  EXPECT_FALSE(fileExists(path));
  EXPECT_TRUE(env.removeRegular(path.c_str(), &error));
  error = SystemError{};
  EXPECT_FALSE(env.openExistingRegular(path.c_str(), &error));
  EXPECT_EQ(error.code, uint32_t(ERROR_FILE_NOT_FOUND));
}

TEST(Win32JournalCalls, AFolderIsNoJournal) {
  TempDir dir;
  Env& env = platformEnv();
  const std::string folder = dir.file("folder");
  ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
  SystemError error;
  EXPECT_FALSE(env.openExistingRegular(folder.c_str(), &error));
  EXPECT_NE(error.code, 0u);
  error = SystemError{};
  EXPECT_FALSE(env.createExclusive(folder.c_str(), 0, &error));
  EXPECT_NE(error.code, 0u);
  error = SystemError{};
  EXPECT_FALSE(env.removeRegular(folder.c_str(), &error));
  EXPECT_EQ(error.code, uint32_t(ERROR_DIRECTORY));
  EXPECT_NE(GetFileAttributesA(folder.c_str()), INVALID_FILE_ATTRIBUTES);
}

// While a run holds its target open for writing, another open for writing fails (a second run
// reports it and changes nothing), one for reading still works.
TEST(Win32JournalCalls, ATargetOpenForWritingIsOneRunsAlone) {
  TempDir dir;
  const std::string target = dir.file("target"), patch = dir.file("patch");
  writeFile(target, Bytes(1000, 5));
  writeFile(patch, carrier(PatchBuilder().writeAt(0, Bytes(10, 1)).end().build()));
  auto first = openFile(target.c_str(), "rb+");
  ASSERT_TRUE(first);
  EXPECT_FALSE(openFile(target.c_str(), "rb+"));
  EXPECT_TRUE(openFile(target.c_str(), "rb"));
  EXPECT_FALSE(DeleteFileA(target.c_str()));
  PatchApplier second;
  second.setTargetPath(target.c_str());
  second.setPatchPath(patch.c_str());
  EXPECT_FALSE(second.run());
  ASSERT_EQ(second.messages().size(), 1u);
  EXPECT_EQ(std::string(second.messages()[0].begin(), second.messages()[0].end()),
            "ERROR: open file " + target + " failed\n\n");
  ASSERT_TRUE(first->close());
  first.reset();
  EXPECT_TRUE(readFile(target) == Bytes(1000, 5));
  EXPECT_TRUE(openFile(target.c_str(), "rb+"));
}

}  // namespace
}  // namespace selfpatch::test

// The fixture of the applier's tests on real temporary files: a target and a patch program in
// a folder of their own, a run of the applier on them, and a run compared with the model.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "engine/patch_applier.h"
#include "tests/run_applier.h"
#include "tests/test_support.h"

namespace selfpatch::test {

using Outcome = PatchApplier::Outcome;

using RunResult = AppliedRun;

class ApplierTest : public ::testing::Test {
 protected:
  std::string target() const { return dir_.file("target.bin"); }
  std::string patchFile() const { return dir_.file("patch.exe"); }

  RunResult run(const Bytes& patch, const std::string& targetPath = "") {
    writeFile(patchFile(), carrier(patch));
    return runCarrier(targetPath.empty() ? target() : targetPath, patchFile());
  }
  static RunResult runCarrier(const std::string& targetPath, const std::string& patchPath) {
    return runApplier(targetPath, patchPath);
  }
  // Applies body to `before` and expects the model's result.
  void expectLikeModel(const Bytes& before, const PatchBuilder& p) {
    writeFile(target(), before);
    Bytes expected = before;
    ASSERT_TRUE(modelApply(p.body(), &expected));
    RunResult r = run(p.build());
    EXPECT_TRUE(r.ok) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(target()) == expected, true);
  }

  // The prediction's verdict on `before`: a patch whose head Check regions (offset, length) hold
  // their bytes of `expected` in the model's result `after` applies to exactly that; any other
  // is refused as not matching, the file untouched. True when it was to apply.
  template <typename Regions>
  bool expectPredicted(const Bytes& patch, const Bytes& before, const Bytes& after,
                       const Bytes& expected, const Regions& regions) {
    bool applies = true;
    for (auto [off, len] : regions) {
      applies = applies && size_t(off + len) <= after.size() &&
                std::equal(after.begin() + off, after.begin() + off + len, expected.begin() + off);
    }
    writeFile(target(), before);
    RunResult r = run(patch);
    if (applies) {
      EXPECT_TRUE(r.ok) << r.out;
      EXPECT_TRUE(readFile(target()) == after);
    } else {
      EXPECT_EQ(r.outcome, PatchApplier::Outcome::MISMATCH) << r.out;
      EXPECT_TRUE(readFile(target()) == before);
    }
    return applies;
  }

  TempDir dir_;
};

}  // namespace selfpatch::test

// A model of the applier's apply loop as the resume driver's contract asks for it, run on a
// simulated disk: small and fast enough for the exhaustive cuts of power_cut_test.cc (the real
// applier goes through the same cuts in applier_power_cut_test.cc).
#pragma once

#include <string>

#include "engine/resume/resume.h"
#include "power_cut_sim.h"
#include "test_support.h"

namespace selfpatch::test {

extern const std::string TARGET;  // the target's path on the simulated disk

enum class RunEnd { APPLIED, ALREADY_PATCHED, REFUSED, WRONG_RESULT, FAILED };
const char* runEndName(RunEnd e);

struct Scenario {
  Bytes oldFile, newFile, carrier;
  Digest identity() const;      // of the patch in the carrier
  std::string journal() const;  // the journal's path beside TARGET
};

// The new file is the model's result of the patch over oldFile.
Scenario makeScenario(const Bytes& oldFile, const PatchBuilder& patch);

// Small steps, so that files of a few hundred KiB take every path of the Move plans.
ResumeOptions smallSteps(bool syncs);

// One run of the patch on TARGET: fresh when it holds the old file, resumed otherwise; the old-
// and new-file checks compare whole contents. The patches have no head Checks, so the apply
// starts at position 0. WRONG_RESULT: the new-file check failed.
RunEnd modelRun(SimDisk& disk, const Scenario& s, ResumeOptions options);

}  // namespace selfpatch::test

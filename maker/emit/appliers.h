// Which applier executable a patch program carries: the one built for the platform asked for,
// found beside the running patchmaker (an installed pair) or in the build tree it was built in.
#pragma once

#include <string>
#include <vector>

namespace selfpatch {

enum class ApplierPlatform { WINDOWS, LINUX };

struct ApplierSearch {
  std::string found;               // empty when none of the places holds the applier
  std::vector<std::string> tried;  // every place looked at, in order
};

// Looks for the applier of `platform` for a patchmaker whose own executable is selfPath:
// beside it first (selfpatch.exe or selfpatch), then, when selfPath lies in a CMake build tree,
// in that tree (the native applier) or in the win32 build tree of its source
// (build-win32/selfpatch.exe). Reads only; cannot fail beyond finding nothing.
ApplierSearch findApplier(ApplierPlatform platform, const std::string& selfPath);

// What to tell a user for whom findApplier found nothing: the places looked at and how to get
// the applier. One line, no trailing newline.
std::string applierMissingMessage(ApplierPlatform platform, const ApplierSearch& search);

// "Windows" or "Linux".
const char* platformName(ApplierPlatform platform);

}  // namespace selfpatch

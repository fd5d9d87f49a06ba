// Which applier executable a patch program carries: the one built for the platform asked for,
// found beside the running patchmaker (an installed pair) or in the build tree it was built in,
// or one named; either way only a file that carries an applier's mark (app/applier_mark.h) and
// no patch yet.
#pragma once

#include <cstdint>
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
// "windows" or "linux", as an applier's mark names it.
const char* markPlatform(ApplierPlatform platform);

// What an applier's mark says; an empty version: no mark.
struct ApplierMark {
  std::string version;   // the project's version the applier was built from
  std::string platform;  // "windows" or "linux"
};

// The first well-formed applier mark in the n bytes at data; false when there is none.
bool findApplierMark(const uint8_t* data, size_t n, ApplierMark* mark);

class File;
// The first applier mark in the first `end` bytes of file (a patch program's image); false when
// there is none or a read fails.
bool findApplierMarkIn(File& file, int64_t end, ApplierMark* mark);

// Reads the applier at path whole, for a patch program: its bytes in *bytes and its mark in
// *mark. False, with *bytes unspecified, when it cannot be opened or read, when a patch is
// already behind it (it is a patch program, or a damaged one), or when it carries no mark (it is
// not an applier of ours); *error then says so in one line naming the path.
bool loadApplier(const std::string& path, std::vector<uint8_t>* bytes, ApplierMark* mark,
                 std::string* error);

}  // namespace selfpatch

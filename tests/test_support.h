// Test-side helpers: temporary folders and files, an encoder of patches command by command, and
// a plain in-memory model of what a patch does to a file, to compare the real applier against.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/format/digest.h"
#include "engine/format/patch_format.h"
#include "engine/io/file.h"

namespace selfpatch::test {

using Bytes = std::vector<uint8_t>;

// A folder under TMPDIR (or /tmp), removed with everything in it at destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& under = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& data);
bool fileExists(const std::string& path);

// The resume journals in a folder (by the journal's name ending): how many, and the path of one
// ("" when there is none).
int journalsIn(const std::string& folder);
std::string journalIn(const std::string& folder);
// The platform Env's open ("rb" or "rb+"), for a test's own use of a File; null when it fails.
std::unique_ptr<File> openFile(const std::string& path, const char* mode);
// Deterministic pseudo-random bytes.
Bytes randomBytes(size_t n, uint64_t seed);

// Builds a patch: header, the commands given in order, footer.
class PatchBuilder {
 public:
  PatchBuilder& version(uint8_t major, uint8_t minor, uint8_t revision);
  PatchBuilder& check(uint64_t offset, uint64_t length, const Digest& digest);
  // A Check whose digest is that of bytes [offset, offset + length) of `content`.
  PatchBuilder& checkOf(const Bytes& content, uint64_t offset, uint64_t length);
  PatchBuilder& move(uint64_t source, uint64_t destination, uint64_t length);
  // A Diff in its narrowest form (a patch that holds one must be given version 1.1.0): the
  // differences' count is its length.
  PatchBuilder& diff(int64_t source, int64_t destination, const Bytes& differences);
  // A Diff with the stored fields as given: form byte, destination, distance and length - 1 in
  // the widths the form names, then the differences.
  PatchBuilder& diffForm(uint8_t form, uint64_t destination, int64_t distance, uint64_t lengthField,
                         const Bytes& differences);
  PatchBuilder& fill(uint64_t offset, uint64_t length, uint8_t value);
  PatchBuilder& resize(uint64_t length);
  // A Write of the given opcode (0x10 to 0x1F); offset is stored in the form's width.
  PatchBuilder& write(uint8_t opcode, uint64_t offset, const Bytes& data);
  // A Write in the narrowest form for the value (absolute or relative as asked).
  PatchBuilder& writeAt(uint64_t offset, const Bytes& data, bool relative = false);
  PatchBuilder& raw(const Bytes& bytes);
  PatchBuilder& end();
  // Header + body + footer.
  Bytes build() const;
  const Bytes& body() const { return body_; }

 private:
  uint8_t major_ = 1, minor_ = 0, revision_ = 0;
  Bytes body_;
};

// Where the patch comes after a stand-in for the program image.
Bytes carrier(const Bytes& patch, size_t imageSize = 100);

// The differences that make `want` out of `from`, byte by byte (want[i] - from[i] mod 256).
Bytes differencesOf(const uint8_t* from, const uint8_t* want, size_t n);

// The effect of a body on a file, byte by byte; head Checks are not evaluated (the caller
// decides that). `position` starts as given. Returns false on an undefined opcode; 0x05 is
// always taken for a Diff (the caller gives its patch the version).
bool modelApply(const Bytes& body, Bytes* file, int64_t position = 0);

// A patch as the maker shapes one: head Checks of the given (offset, length) regions of what
// the model makes of `target` with `cmds` (stored in *result), then the commands. Throws
// std::logic_error when the model refuses the commands.
PatchBuilder withChecks(const Bytes& target, const PatchBuilder& cmds,
                        const std::vector<std::pair<int64_t, int64_t>>& regions, Bytes* result);

// The commands of a patch shaped like the delivered one, scaled to an old file of `size` bytes
// (8 MiB or more): three Moves toward the end, highest block first, shifting almost the whole
// file; a small Write every couple of KiB from near the start to the end of the new file; End.
// *checkRegions: four head Check regions (offset, length) of the new file, two of them in the
// Moves' destinations, for withChecks.
PatchBuilder releaseShapedCommands(int64_t size,
                                   std::vector<std::pair<int64_t, int64_t>>* checkRegions);

}  // namespace selfpatch::test

// What a subcommand that writes a file checks before it reads or writes anything: the output
// is none of the files it reads (the same device and inode, whatever the names), and it exists
// only when -f (--force) allows replacing it; and for a patch program, that the applier in front
// of it is one of ours for the platform asked. A refusal is told on standard error, ends in
// "nothing written", and makes the subcommand exit 1 with no file touched.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "maker/emit/appliers.h"
#include "maker/emit/compress.h"

namespace selfpatch {

// The applier a patch program gets: the one named with --applier, or the one patchmaker finds
// for the platform of --for.
struct ApplierChoice {
  std::string path;
  std::string chosen;  // " (the Linux applier)" when patchmaker found it, for the summary
  std::vector<uint8_t> bytes;
};

// Which file, told before the output is checked (which needs to know it): `named`, or the
// applier of `platform` beside patchmaker or in its build tree. False after saying that none is
// there.
bool findApplierFor(const std::string& named, ApplierPlatform platform, ApplierChoice* choice);

// Its bytes, once the output is allowed: false after the refusal of a file that is no applier
// of ours, already carries a patch, or (when patchmaker found it) is the other platform's.
bool loadApplierFor(ApplierPlatform platform, ApplierChoice* choice);

// A file the subcommand reads, and how the messages call it ("OLD", "the applier").
struct ReadFile {
  std::string role;
  std::string path;
};

// Whether `out` may be written: it is no directory, not the same file as any of `inputs`, and
// either absent or `force` is set. False after the refusal is printed.
bool outputAllowed(const std::string& out, const std::vector<ReadFile>& inputs, bool force);

// Whether standard output may take a patch: it is not a terminal and not the same file as any
// of `inputs` (`>> OLD`). False after the refusal is printed.
bool standardOutputAllowed(const std::vector<ReadFile>& inputs);

// Every check a command that writes a patch (create, adopt) makes before it reads anything, in
// this order: `-o -` only with `raw`, the applier found (unless `raw`), the output none of
// `inputs` (the applier added) nor an existing file without `force`, the applier's bytes loaded
// and checked. 0 when the command may go on, with *applier filled; else the exit code to return,
// the refusal printed and nothing written.
int admitPatchOutput(const std::string& out, bool raw, bool force, const std::string& applierNamed,
                     const std::string& platformName, std::vector<ReadFile> inputs,
                     ApplierChoice* applier);

// The summary line of a compressed patch program once it is written: its level, length, frames
// and workers.
void printCompressed(FILE* to, const std::string& out, int level, const CompressStats& packed);

// Prints "patchmaker: refusing to write WHAT: WHY; nothing written".
void refuseOutput(const std::string& what, const std::string& why);

}  // namespace selfpatch

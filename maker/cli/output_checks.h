// What a subcommand that writes a file checks before it reads or writes anything: the output
// is none of the files it reads (the same device and inode, whatever the names), and it exists
// only when -f (--force) allows replacing it. A refusal is told on standard error, ends in
// "nothing written", and makes the subcommand exit 1 with no file touched.
#pragma once

#include <string>
#include <vector>

namespace selfpatch {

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

// Prints "patchmaker: refusing to write WHAT: WHY; nothing written".
void refuseOutput(const std::string& what, const std::string& why);

}  // namespace selfpatch

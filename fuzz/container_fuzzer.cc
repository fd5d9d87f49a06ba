// Fuzz target for the applier's view of a compressed patch program: arbitrary bytes, read as the
// end of a program, either are no container, are refused as one that does not hold together,
// or read back the same raw patch whichever way they are read.
//
// Input: the program's bytes. When the view opens, the raw patch is read front to back and back
// to front in pieces of different sizes: both ways must fail together (a frame that does not
// hold fails every read that reaches it) or give the same bytes, and then every frame must pass
// the check before any change. Containers that claim more than RAW_CAP bytes are skipped, so
// every input finishes in bounded time.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/patch/compressed_patch.h"
#include "tests/container_builder.h"

namespace {

using namespace selfpatch;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t RAW_CAP = 16u << 20;

void finding(const char* what) {
  fprintf(stderr, "finding: %s\n", what);
  abort();
}

// The raw patch read in pieces of `step` bytes, forward or backward; false when a read fails.
bool readAll(File& f, uint64_t length, size_t step, bool backward, Bytes* out) {
  out->assign(length, 0);
  for (uint64_t done = 0; done < length;) {
    const size_t n = size_t(std::min<uint64_t>(step, length - done));
    const uint64_t at = backward ? length - done - n : done;
    size_t got = 0;
    if (!f.readAt(int64_t(at), out->data() + at, n, &got)) return false;
    if (got != n) finding("a read inside the raw patch came back short");
    done += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes program(data, data + size);
  std::unique_ptr<File> f = test::bytesFile(program);
  PatchContainer info;
  if (openPatchContent(&f, &info) != ContainerStatus::COMPRESSED) return 0;
  if (info.rawLength > RAW_CAP) return 0;
  if (info.containerLength() > uint64_t(size)) finding("a container longer than the file");
  Bytes forward, backward;
  const bool a = readAll(*f, info.rawLength, 4093, false, &forward);
  const bool b = readAll(*f, info.rawLength, 65536 + 7, true, &backward);
  if (a != b) finding("one way of reading failed and the other did not");
  if (!a) {
    if (!containerDamaged(*f)) finding("a failed read not told as damage");
    return 0;
  }
  if (forward != backward) finding("two ways of reading gave different bytes");
  if (!checkUnreadFrames(*f)) finding("frames read whole do not pass the check");
  return 0;
}

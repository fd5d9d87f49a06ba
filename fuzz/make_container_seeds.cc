// Writes the seed corpus of the container fuzz target: compressed programs of both layouts, made
// by the tests' own writer from patches with every kind of command, Diffs included, in frames
// cut at command boundaries, and a few that are refused.
// Usage: make_container_seeds OUTDIR
#include <algorithm>
#include <cstdio>
#include <string>

#include "tests/container_builder.h"
#include "tests/test_support.h"

namespace {

using namespace selfpatch;
using namespace selfpatch::test;

std::string outDir;

void seed(const char* name, const Bytes& program) { writeFile(outDir + "/" + name, program); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_container_seeds OUTDIR\n");
    return 2;
  }
  outDir = argv[1];
  PatchBuilder p;
  p.version(1, 1, 0).check(0, 64, Digest{}).move(100, 900, 300).fill(40, 20, 7).resize(5000);
  for (int i = 0; i < 40; ++i) {
    p.writeAt(uint64_t(i) * 61, randomBytes(size_t(i % 9 + 1), uint64_t(i)), i % 2 == 1);
    // A Diff: form 0 (1-byte fields), destination, distance, length - 1, differences.
    const Bytes d = randomBytes(size_t(i % 5 + 1), uint64_t(i + 100));
    Bytes diff(5 + d.size());
    diff[0] = 0x05;
    diff[2] = uint8_t(i);
    diff[3] = 3;
    diff[4] = uint8_t(d.size() - 1);
    std::copy(d.begin(), d.end(), diff.begin() + 5);
    p.raw(diff);
  }
  p.end().raw(randomBytes(90, 5));
  const Bytes raw = p.build();
  seed("streams-one-frame", streamCarrier(splitAtCommands(raw, 1 << 20), 16));
  seed("streams-small-frames", streamCarrier(splitAtCommands(raw, 120), 16));
  seed("one-stream-frames", compressedCarrier(raw, 256, 16));
  const Bytes empty = PatchBuilder().end().build();
  seed("streams-empty-body", streamCarrier(splitAtCommands(empty, 64), 16));
  std::vector<StreamFrameSpec> cut = splitAtCommands(raw, 200);
  cut[1].streams[STREAM_COMMANDS].pop_back();  // cut inside a command
  seed("streams-cut-inside-a-command", streamCarrier(cut, 16));
  return 0;
}

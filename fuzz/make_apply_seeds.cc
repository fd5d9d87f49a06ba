// Writes the seed corpus of the apply fuzz target: each file is a 2-byte target length, the
// target, then a patch file (a stand-in program image and the patch). The patches are made with
// the tests' encoder, their Check records from the in-memory model, so that the fuzzer starts
// from patches that apply, patches already applied, and the common ways of being refused.
// Usage: make_apply_seeds OUTDIR
#include <cstdio>
#include <string>

#include "tests/test_support.h"

namespace {

using namespace selfpatch;
using namespace selfpatch::test;

std::string outDir;

void seed(const char* name, const Bytes& target, const Bytes& patch) {
  Bytes input{uint8_t(target.size()), uint8_t(target.size() >> 8)};
  input.insert(input.end(), target.begin(), target.end());
  Bytes file = carrier(patch, 64);
  input.insert(input.end(), file.begin(), file.end());
  writeFile(outDir + "/" + name, input);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_apply_seeds OUTDIR\n");
    return 2;
  }
  outDir = argv[1];
  const Bytes target = randomBytes(6000, 1);
  Bytes result;

  seed("empty-body", target, PatchBuilder().end().build());

  // Shaped like a real update: Moves toward the end, highest block first, then many small
  // relative Writes and a few absolute ones.
  PatchBuilder update;
  update.move(4000, 4700, 2000).move(1500, 1800, 2500);
  update.write(0x14, 1500, randomBytes(40, 2));
  for (int i = 0; i < 60; ++i) {
    update.write(0x18, uint64_t(3 + i % 17), randomBytes(1 + i % 9, uint64_t(i)));
  }
  update.write(0x19, 0, randomBytes(300, 3)).write(0x12, 100, randomBytes(20, 4)).end();
  Bytes updated;
  PatchBuilder shaped =
      withChecks(target, update, {{256, 256}, {1600, 256}, {4900, 256}, {1900, 200}}, &updated);
  Bytes shapedPatch = shaped.build();
  seed("update", target, shapedPatch);
  seed("update-already-applied", updated, shapedPatch);
  Bytes wrong = target;
  wrong[4300] ^= 0x40;  // moved into a checked region
  seed("update-wrong-file", wrong, shapedPatch);
  Bytes cut(shapedPatch.begin(), shapedPatch.end() - 9);  // End and one data byte gone
  for (int i = 0; i < 8; ++i) cut.push_back(uint8_t((cut.size() + 8) >> (8 * i)));
  seed("update-cut-short", target, cut);

  PatchBuilder forms;
  forms.writeAt(700, {1, 2, 3});
  for (unsigned op = CMD_WRITE_FIRST; op <= CMD_WRITE_LAST; ++op) {
    WriteForm f = decodeWriteForm(uint8_t(op));
    uint64_t offset = f.relative ? (f.offsetWidth == 8 ? uint64_t(-40) : 5) : 200 + op * 10;
    forms.write(uint8_t(op), offset, randomBytes(f.countWidth == 1 ? 7 : 300, op));
  }
  forms.end();
  seed("write-forms", target, withChecks(target, forms, {{200, 200}}, &result).build());

  PatchBuilder blocks;
  blocks.move(3000, 100, 1200).fill(5000, 700, 0xA5).resize(5500).move(5600, 200, 50);
  blocks.resize(6500).write(0x1C, 6400, randomBytes(20, 5)).end();
  seed("blocks", target,
       withChecks(target, blocks, {{0, 400}, {5400, 1100}}, &result).version(0, 255, 255).build());

  PatchBuilder late;
  late.writeAt(10, {7}).check(0, 16, {}).move(8000, 7000, 300).end();
  seed("later-check-and-zeros", target, withChecks(target, late, {{6990, 310}}, &result).build());

  PatchBuilder grow;
  grow.fill(100, 50, 7).writeAt(300, randomBytes(30, 6)).end();
  seed("empty-target", {}, withChecks({}, grow, {{90, 240}}, &result).build());

  seed("unknown-command", target, PatchBuilder().writeAt(9, {1, 2}).raw({0x2A}).end().build());
  seed("damaged-operand", target,
       PatchBuilder().writeAt(9, {1}).fill(uint64_t(1) << 63, 1, 0).end().build());
  return 0;
}

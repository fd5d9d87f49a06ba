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

  // Near matches of a 1.1.0 patch: Diffs overlapping their source both ways, one from past the
  // end, every width of their fields, with Writes among them.
  PatchBuilder near;
  near.version(1, 1, 0);
  auto sparse = [](size_t n, uint64_t s) {
    Bytes d = randomBytes(n, s);
    for (size_t i = 0; i < n; ++i) d[i] = i % 23 == 0 ? d[i] : 0;
    return d;
  };
  near.diff(3000, 3040, sparse(2500, 7)).diff(1040, 1000, sparse(1500, 8));
  near.writeAt(2600, randomBytes(30, 9)).diff(7000, 5800, sparse(400, 10));
  near.diffForm(0x2F, 300, -200, 99, sparse(100, 11));           // 8-byte fields, 3-byte length
  near.diffForm(0x1A, 70000, -69000, 49, sparse(50, 12)).end();  // grows
  Bytes nearResult;
  PatchBuilder nearShaped =
      withChecks(target, near, {{1000, 256}, {3100, 256}, {5900, 200}}, &nearResult);
  const Bytes nearPatch = nearShaped.version(1, 1, 0).build();
  seed("diffs", target, nearPatch);
  seed("diffs-already-applied", nearResult, nearPatch);
  Bytes nearWrong = target;
  nearWrong[3200] ^= 0x08;  // read by a Diff into a checked region
  seed("diffs-wrong-file", nearWrong, nearPatch);
  seed("diff-in-1.0.0", target, PatchBuilder().writeAt(9, {1}).diff(10, 20, {1, 2}).end().build());
  seed("diff-reserved-form", target,
       PatchBuilder().version(1, 1, 0).diffForm(0x70, 20, 1, 0, {5}).end().build());
  seed("diff-onto-its-source", target,
       PatchBuilder().version(1, 1, 0).diffForm(0x00, 20, 0, 0, {5}).end().build());
  seed("version-1.1.1", target, PatchBuilder().version(1, 1, 1).writeAt(9, {1}).end().build());

  seed("unknown-command", target, PatchBuilder().writeAt(9, {1, 2}).raw({0x2A}).end().build());
  seed("damaged-operand", target,
       PatchBuilder().writeAt(9, {1}).fill(uint64_t(1) << 63, 1, 0).end().build());
  return 0;
}

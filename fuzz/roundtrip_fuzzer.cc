// Fuzz target for the maker and the applier together: OLD and NEW derived from the input, the
// patch made in process the way `patchmaker create` makes it, applied in place by the engine to
// a copy of OLD on disk. The result must be NEW byte for byte, and a second run must find NEW
// already patched (or, for a patch without head Checks, leave it as it is).
//
// Input: one byte r, a 2-byte little-endian length n, n bytes of OLD material, then an edit
// script. OLD is the material repeated r % 8 + 1 times, each copy with its bytes xored by the
// copy's number (so that OLD has long near-repeats, as real files do). With bit 7 of r the
// patch is made as `--format 1.0` makes it (no Diffs), else near matches travel as Diffs. NEW is
// OLD with the script's edits applied in order; each edit is an opcode byte and 2-byte operands:
//   0 insert  (pos, len): len bytes taken from the script (or a counter past its end)
//   1 delete  (pos, len)
//   2 copy    (from, len, to): insert a copy of NEW[from, from + len) at to
//   3 zeros   (pos, len): overwrite with zeros, growing NEW if needed
//   4 scatter (pos, len, step): xor every step-th byte
//   5 swap    (a, b, len)
//   6 rotate  (by)
//   7 resize  (len): cut or extend with a repeating byte
// Positions are taken modulo the current size (plus one for insertions); NEW stays within 1 MiB.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/patch_applier.h"
#include "fuzz/fuzz_workspace.h"
#include "maker/diff/matcher.h"
#include "maker/diff/planner.h"
#include "maker/emit/encoder.h"

namespace {

using namespace selfpatch;
using Bytes = std::vector<uint8_t>;
using Outcome = PatchApplier::Outcome;

constexpr size_t NEW_CAP = 1 << 20;

[[noreturn]] void finding(const char* what) {
  fprintf(stderr, "roundtrip_fuzzer: %s\n", what);
  abort();
}

selfpatch::fuzz::Workspace& workspace() {
  static selfpatch::fuzz::Workspace w("selfpatch-roundtrip", "old.bin", "patch.bin");
  return w;
}

void store(const std::string& path, const Bytes& b) {
  selfpatch::fuzz::store(path, b.data(), b.size());
}

Bytes load(const std::string& path) {
  Bytes out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) abort();
  uint8_t buf[65536];
  for (size_t got; (got = fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + got);
  fclose(f);
  return out;
}

struct Script {
  const uint8_t* p;
  size_t n, at = 0;
  uint8_t counter = 0;
  bool done() const { return at >= n; }
  unsigned byte() { return at < n ? p[at++] : 0; }
  size_t u16() {
    size_t lo = byte();
    return lo | byte() << 8;
  }
};

void applyEdit(Bytes* f, Script& s) {
  const unsigned op = s.byte() % 8;
  const size_t size = f->size();
  auto pos = [&](size_t v, size_t extra) { return v % (size + extra); };
  switch (op) {
    case 0: {
      size_t at = pos(s.u16(), 1), len = s.u16() % 4096 + 1;
      Bytes r(len);
      for (auto& b : r) b = s.done() ? s.counter++ : uint8_t(s.byte());
      f->insert(f->begin() + long(at), r.begin(), r.end());
      break;
    }
    case 1: {
      if (size == 0) break;
      size_t at = pos(s.u16(), 0), len = std::min(size - at, s.u16() + 1);
      f->erase(f->begin() + long(at), f->begin() + long(at + len));
      break;
    }
    case 2: {
      if (size == 0) break;
      size_t from = pos(s.u16(), 0), len = std::min(size - from, s.u16() + 1);
      size_t to = pos(s.u16(), 1);
      Bytes copy(f->begin() + long(from), f->begin() + long(from + len));
      f->insert(f->begin() + long(to), copy.begin(), copy.end());
      break;
    }
    case 3: {
      size_t at = pos(s.u16(), 1), len = s.u16() + 1;
      if (at + len > size) f->resize(at + len);
      std::fill(f->begin() + long(at), f->begin() + long(at + len), 0);
      break;
    }
    case 4: {
      if (size == 0) break;
      size_t at = pos(s.u16(), 0), len = s.u16() + 1, step = s.byte() % 64 + 1;
      for (size_t i = at; i < std::min(size, at + len); i += step) (*f)[i] ^= 0x5A;
      break;
    }
    case 5: {
      if (size < 2) break;
      size_t a = pos(s.u16(), 0), b = pos(s.u16(), 0);
      if (a > b) std::swap(a, b);
      size_t len = std::min({size_t(s.u16() + 1), b - a, size - b});
      std::swap_ranges(f->begin() + long(a), f->begin() + long(a + len), f->begin() + long(b));
      break;
    }
    case 6:
      if (size > 0) std::rotate(f->begin(), f->begin() + long(pos(s.u16(), 0)), f->end());
      break;
    default: {
      size_t len = s.u16() * (s.byte() % 8 + 1);
      f->resize(len, uint8_t(s.counter++));
      break;
    }
  }
  if (f->size() > NEW_CAP) f->resize(NEW_CAP);
}

ByteView view(const Bytes& b) { return ByteView{b.data(), int64_t(b.size())}; }

struct VectorSink : ByteSink {
  Bytes bytes;
  bool write(const void* data, size_t n) override {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + n);
    return true;
  }
};

Outcome applyTo(const Bytes& target, Bytes* after) {
  store(workspace().target, target);
  PatchApplier a;
  a.setTargetPath(workspace().target.c_str());
  a.setPatchPath(workspace().patch.c_str());
  a.run();
  *after = load(workspace().target);
  return a.outcome();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  workspace();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const unsigned copies = data[0] % 8 + 1;
  const size_t n = std::min<size_t>(data[1] | size_t(data[2]) << 8, size - 3);
  Bytes old;
  for (unsigned c = 0; c < copies; ++c) {
    for (size_t i = 0; i < n; ++i) old.push_back(uint8_t(data[3 + i] ^ c));
  }
  Bytes neu = old;
  Script script{data + 3 + n, size - 3 - n};
  for (int edits = 0; !script.done() && edits < 64; ++edits) applyEdit(&neu, script);

  MatchOptions mo;
  mo.threads = 1;
  std::vector<Segment> segments;
  if (!findSegments(view(old), view(neu), mo, &segments)) finding("findSegments failed");
  Plan plan;
  PlanOptions po;
  po.threads = 1;
  po.diffs = (data[0] & 0x80) == 0;
  makePlan(view(old), view(neu), segments, po, &plan);
  VectorSink sink;
  EncodeStats stats;
  if (!encodePatch(plan, view(neu), &sink, &stats)) finding("encodePatch failed");
  if (stats.length != sink.bytes.size()) finding("encoded length differs from the stats");
  store(workspace().patch, sink.bytes);
  // Only a patch that needs Diffs is of the version older appliers refuse.
  if (sink.bytes.size() > 5 && sink.bytes[5] != (stats.commands[CMD_DIFF] > 0 ? 1 : 0)) {
    finding("the version does not say whether the patch holds Diffs");
  }
  if (!po.diffs && stats.commands[CMD_DIFF] > 0) finding("a Diff in a patch of format 1.0");

  Bytes after;
  Outcome o = applyTo(old, &after);
  if (o != Outcome::APPLIED) finding("the patch did not apply to OLD");
  if (after != neu) finding("applying to OLD did not give NEW");
  o = applyTo(neu, &after);
  if (o != (plan.checks.empty() ? Outcome::APPLIED : Outcome::ALREADY_PATCHED)) {
    finding("NEW was not found already patched");
  }
  if (after != neu) finding("a second run changed NEW");
  return 0;
}

// Fuzz target for the applier: arbitrary patch-file bytes against a small target on disk.
//
// Input: a 2-byte little-endian target length n, then n bytes of target (fewer if the input
// ends), then the whole patch file (a stand-in program image may precede the patch).
//
// Next to the engine runs a plain oracle written from the format's rules: it locates the patch,
// reads the head Check records against the target in memory, walks the body for damage, and
// applies a well-formed body with the in-memory model of the tests. The engine must reach the
// same outcome, first in a dry run and then for real; an applied target must hold exactly the
// model's bytes, and every other outcome must leave the target's bytes and length as they were.
// Patches that would grow the target or copy more than GROWTH_CAP bytes are skipped after the
// oracle's walk, so every input finishes in bounded time and memory; so are files that end with
// a compressed container's magic, of either layout (tests/compressed_patch_test.cc,
// tests/stream_container_test.cc and the container target cover those).
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/format/container_format.h"
#include "engine/format/digest.h"
#include "engine/format/patch_format.h"
#include "engine/patch_applier.h"
#include "fuzz/fuzz_workspace.h"
#include "tests/test_support.h"

namespace {

using selfpatch::PatchApplier;
using Outcome = PatchApplier::Outcome;
using Bytes = std::vector<uint8_t>;
using namespace selfpatch;

constexpr int64_t GROWTH_CAP = int64_t(64) << 20;
constexpr int64_t MAX = std::numeric_limits<int64_t>::max();

[[noreturn]] void finding(const char* what, int expected, int got) {
  fprintf(stderr, "apply_fuzzer: %s (expected outcome %d, engine %d)\n", what, expected, got);
  abort();
}

using selfpatch::fuzz::store;
using selfpatch::fuzz::Workspace;

Workspace& workspace() {
  static Workspace w("selfpatch-fuzz", "target.bin", "patch.exe");
  return w;
}

Bytes load(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) abort();
  Bytes out;
  uint8_t buf[65536];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + got);
  fclose(f);
  return out;
}

// What a correct applier does with this patch and this target, worked out in memory.
struct Oracle {
  Outcome outcome = Outcome::NOT_RUN;
  bool tooBig = false;
  Bytes result;  // the target afterwards, when APPLIED

  Oracle(const Bytes& file, const Bytes& target) { outcome = decide(file, target); }

 private:
  // The body as the reader sees it: nothing at or past the footer belongs to a command.
  struct Body {
    const Bytes& file;
    int64_t pos, end;
    bool take(size_t n, const uint8_t** p) {
      if (pos > end || int64_t(n) > end - pos) return false;
      *p = file.data() + pos;
      pos += int64_t(n);
      return true;
    }
  };
  static int64_t field(const uint8_t* p, size_t width) { return int64_t(loadLE(p, width)); }

  // For each byte of the result of a well-formed body (of a 1.1.0 patch), how many Diffs it
  // passed on its way there (2 meaning two or more): Moves carry the count, Diffs add one,
  // Writes, Fills and growth start it at 0.
  static std::vector<uint8_t> differencesPassed(const Bytes& body, int64_t length,
                                                int64_t position) {
    std::vector<uint8_t> depth(size_t(length), 0);
    auto at = [&](int64_t i) -> uint8_t {
      return i < int64_t(depth.size()) ? depth[size_t(i)] : 0;
    };
    auto reach = [&](int64_t end) {
      if (end > int64_t(depth.size())) depth.resize(size_t(end), 0);
    };
    size_t i = 0;
    auto get = [&](size_t w) {
      const uint64_t v = loadLE(body.data() + i, w);
      i += w;
      return v;
    };
    while (i < body.size()) {
      const uint8_t op = body[i++];
      if (op == CMD_END) break;
      if (op == CMD_CHECK) {
        i += CHECK_OPERANDS_SIZE;
      } else if (op == CMD_MOVE || op == CMD_DIFF) {
        int64_t s = 0, d = 0, n = 0;
        if (op == CMD_MOVE) {
          s = int64_t(get(8)), d = int64_t(get(8)), n = int64_t(get(8));
        } else {
          const uint8_t form = body[i++];
          const size_t bw = size_t(1) << (form >> 2 & 3);
          d = int64_t(get(size_t(1) << (form & 3)));
          s = d + signExtend(get(bw), bw);
          n = int64_t(get(size_t(form >> 4 & 3) + 1)) + 1;
          i += size_t(n);
        }
        if (s == d || n <= 0) continue;
        std::vector<uint8_t> block(static_cast<size_t>(n));
        for (int64_t k = 0; k < n; ++k) {
          block[size_t(k)] = uint8_t(std::min(2, int(at(s + k)) + (op == CMD_DIFF ? 1 : 0)));
        }
        reach(d + n);
        std::copy(block.begin(), block.end(), depth.begin() + d);
        position = d + n;
      } else if (op == CMD_FILL) {
        const int64_t a = int64_t(get(8)), n = int64_t(get(8));
        ++i;
        if (n > 0) {
          reach(a + n);
          std::fill(depth.begin() + a, depth.begin() + a + n, 0);
        }
        position = a + std::max<int64_t>(n, 0);
      } else if (op == CMD_RESIZE) {
        depth.resize(size_t(get(8)), 0);
      } else {
        const WriteForm f = decodeWriteForm(op);
        const uint64_t raw = get(f.offsetWidth);
        const int64_t count = int64_t(get(f.countWidth)) + 1;
        const int64_t a = f.relative ? position + int64_t(raw) : int64_t(raw);
        reach(a + count);
        std::fill(depth.begin() + a, depth.begin() + a + count, 0);
        i += size_t(count);
        position = a + count;
      }
    }
    return depth;
  }
  static bool fits(int64_t start, int64_t length) { return length <= MAX - start; }

  Outcome decide(const Bytes& file, const Bytes& target) {
    const int64_t size = int64_t(file.size());
    if (size == 0) return Outcome::UNSUPPORTED;  // a zero L, and a header read that finds nothing
    uint8_t footer[8] = {};
    std::memcpy(footer, file.data() + std::max<int64_t>(size - 8, 0),
                size_t(std::min<int64_t>(size, 8)));
    const uint64_t length = loadLE(footer, 8);
    if (length > uint64_t(size)) return Outcome::UNSUPPORTED;
    const int64_t start = size - int64_t(length);
    uint8_t head[HEADER_SIZE] = {};
    std::memcpy(head, file.data() + start, size_t(std::min<int64_t>(size - start, HEADER_SIZE)));
    PatchHeader h = decodeHeader(head);
    if (h.magic != PATCH_MAGIC || !versionAccepted(packedVersion(h))) return Outcome::UNSUPPORTED;
    const bool diffs = versionHasDiff(packedVersion(h));

    const int64_t tlen = int64_t(target.size());
    Body body{file, start + int64_t(HEADER_SIZE), size - int64_t(FOOTER_SIZE)};
    const uint8_t* p;
    int64_t startPosition = 0;
    struct Region {
      int64_t offset, length;
      const uint8_t* digest;
    };
    std::vector<Region> heads;
    if (!body.take(1, &p)) return Outcome::DAMAGED;
    while (*p == CMD_CHECK) {
      if (!body.take(CHECK_OPERANDS_SIZE, &p)) return Outcome::DAMAGED;
      int64_t a = field(p, 8), b = int64_t(loadLE(p + 8, 8) & CHECK_LENGTH_MASK);
      bool inside = a >= 0 && b <= tlen && a <= tlen - b;
      if (!inside || std::memcmp(sha256(target.data() + a, size_t(b)).data(), p + 16, 32) != 0) {
        startPosition = a < 0 ? 0 : a + std::clamp<int64_t>(tlen - a, 0, b);
        break;
      }
      if (!body.take(1, &p)) return Outcome::DAMAGED;
      if (*p != CMD_CHECK) return Outcome::ALREADY_PATCHED;
    }

    // Walk the whole body for damage, measuring how far the target grows and how much the
    // block commands copy.
    body.pos = start + int64_t(HEADER_SIZE);
    const int64_t bodyStart = body.pos;
    int64_t position = startPosition, len = tlen, peak = tlen, work = 0;
    bool inHead = true;
    for (;;) {
      if (!body.take(1, &p)) return Outcome::DAMAGED;
      const uint8_t op = *p;
      if (op == CMD_END) break;
      if (op != CMD_CHECK) inHead = false;
      if (op == CMD_CHECK) {
        if (!body.take(CHECK_OPERANDS_SIZE, &p)) return Outcome::DAMAGED;
        int64_t a = field(p, 8), b = int64_t(loadLE(p + 8, 8) & CHECK_LENGTH_MASK);
        if (a < 0 || !fits(a, b)) return Outcome::DAMAGED;
        if (inHead) heads.push_back({a, b, p + 16});
      } else if (op == CMD_MOVE) {
        if (!body.take(MOVE_OPERANDS_SIZE, &p)) return Outcome::DAMAGED;
        int64_t s = field(p, 8), d = field(p + 8, 8), n = field(p + 16, 8);
        if (s < 0 || d < 0) return Outcome::DAMAGED;
        if (n > 0 && (!fits(s, n) || !fits(d, n))) return Outcome::DAMAGED;
        if (s != d && n > 0) {
          len = std::max(len, d + n);
          work = std::min(GROWTH_CAP + 1, work + n);
          position = s > d ? d + n : d + (n - CHUNK_SIZE * ((n - 1) / CHUNK_SIZE));
        }
      } else if (op == CMD_FILL) {
        if (!body.take(FILL_OPERANDS_SIZE, &p)) return Outcome::DAMAGED;
        int64_t a = field(p, 8), n = field(p + 8, 8);
        if (a < 0) return Outcome::DAMAGED;
        if (n > 0) {
          if (!fits(a, n)) return Outcome::DAMAGED;
          len = std::max(len, a + n);
          work = std::min(GROWTH_CAP + 1, work + n);
        }
        position = a + std::max<int64_t>(n, 0);
      } else if (op == CMD_DIFF && diffs) {
        // Form byte, destination, distance, length - 1, differences.
        if (!body.take(1, &p)) return Outcome::DAMAGED;
        const uint8_t form = *p;
        if ((form & 0xC0) != 0 || (form >> 4 & 3) == 3) return Outcome::UNKNOWN_COMMAND;
        const size_t tw = size_t(1) << (form & 3), bw = size_t(1) << (form >> 2 & 3);
        const size_t lw = size_t(form >> 4 & 3) + 1;
        if (!body.take(tw + bw + lw, &p)) return Outcome::DAMAGED;
        const uint64_t d = loadLE(p, tw);
        uint64_t by = loadLE(p + tw, bw);
        if (bw < 8 && (by >> (8 * bw - 1)) != 0) by |= ~uint64_t(0) << (8 * bw);  // negative
        const int64_t n = field(p + tw + bw, lw) + 1, s = int64_t(d + by);
        if (!body.take(size_t(n), &p)) return Outcome::DAMAGED;
        if (int64_t(d) < 0 || s < 0 || s == int64_t(d) || n > CHUNK_SIZE) return Outcome::DAMAGED;
        if (!fits(s, n) || !fits(int64_t(d), n)) return Outcome::DAMAGED;
        len = std::max(len, int64_t(d) + n);
        work = std::min(GROWTH_CAP + 1, work + n);
        position = int64_t(d) + n;
      } else if (op == CMD_RESIZE) {
        if (!body.take(RESIZE_OPERANDS_SIZE, &p)) return Outcome::DAMAGED;
        len = field(p, 8);
        if (len < 0) return Outcome::DAMAGED;
      } else if (isWriteOpcode(op)) {
        WriteForm f = decodeWriteForm(op);
        if (!body.take(f.operandsSize(), &p)) return Outcome::DAMAGED;
        int64_t off = field(p, f.offsetWidth);
        int64_t count = field(p + f.offsetWidth, f.countWidth) + 1;
        if (!body.take(size_t(count), &p)) return Outcome::DAMAGED;
        int64_t at = off;
        if (f.relative) {
          if (off < 0 ? off < -position : !fits(position, off)) return Outcome::DAMAGED;
          at = position + off;
        }
        if (at < 0 || !fits(at, count)) return Outcome::DAMAGED;
        position = at + count;
        len = std::max(len, position);
      } else {
        return Outcome::UNKNOWN_COMMAND;
      }
      peak = std::max(peak, len);
    }
    if (peak > GROWTH_CAP || work > GROWTH_CAP) {
      tooBig = true;
      return Outcome::NOT_RUN;
    }

    result = target;
    Bytes commands(file.begin() + bodyStart, file.begin() + body.pos);
    if (!test::modelApply(commands, &result, startPosition)) abort();
    // A head region byte that passed two Diffs is one the applier does not predict.
    if (!heads.empty() && diffs) {
      const std::vector<uint8_t> depth = differencesPassed(commands, tlen, startPosition);
      for (const Region& r : heads) {
        for (int64_t i = r.offset; i < r.offset + r.length && i < int64_t(depth.size()); ++i) {
          if (depth[size_t(i)] >= 2) return Outcome::MISMATCH;
        }
      }
    }
    for (const Region& r : heads) {
      if (r.offset + r.length > int64_t(result.size()) ||
          std::memcmp(sha256(result.data() + r.offset, size_t(r.length)).data(), r.digest, 32)) {
        return Outcome::MISMATCH;
      }
    }
    return Outcome::APPLIED;
  }
};

Outcome runApplier(bool dryRun) {
  PatchApplier applier;
  applier.setTargetPath(workspace().target.c_str());
  applier.setPatchPath(workspace().patch.c_str());
  applier.setDryRun(dryRun);
  bool ok = applier.run();
  Outcome o = applier.outcome();
  bool shouldBeOk =
      o == Outcome::APPLIED || o == Outcome::ALREADY_PATCHED || o == Outcome::WOULD_APPLY;
  if (ok != shouldBeOk) finding("run() result disagrees with its outcome", int(o), int(o));
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  workspace();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t n = std::min<size_t>(loadLE(data, 2), size - 2);
  Bytes target(data + 2, data + 2 + n);
  Bytes file(data + 2 + n, data + size);
  // The oracle knows the plain layout only; compressed programs have tests of their own.
  if (file.size() >= 8 && isContainerMagic(loadLE(file.data() + file.size() - 8, 8))) return 0;

  Oracle oracle(file, target);
  if (oracle.tooBig) return 0;
  Workspace& w = workspace();
  store(w.target, target.data(), target.size());
  store(w.patch, file.data(), file.size());

  const int expected = int(oracle.outcome);
  Outcome dry = runApplier(true);
  Outcome wantDry = oracle.outcome == Outcome::APPLIED ? Outcome::WOULD_APPLY : oracle.outcome;
  if (dry != wantDry) finding("dry run outcome", int(wantDry), int(dry));
  Outcome real = runApplier(false);
  if (real != oracle.outcome) finding("outcome", expected, int(real));
  if (getenv("SELFPATCH_FUZZ_VERBOSE")) fprintf(stderr, "outcome %d\n", int(real));
  Bytes after = load(w.target);
  if (real == Outcome::APPLIED) {
    if (after != oracle.result)
      finding("applied target differs from the model", expected, int(real));
  } else if (after != target) {
    finding("a refused patch changed the target", expected, int(real));
  }
  return 0;
}

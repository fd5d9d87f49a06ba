// Writes a target file, a raw patch and the file that patch must produce, shaped like the patch
// our release carries for its 0.9 GB file, so that the applier's speed and memory can be
// measured on a realistic load (bench/apply_bench.sh).
//
// Shape: four Check records of 256 bytes over regions the patch changes; three Moves toward the
// end, highest block first, that together shift almost the whole file; then about half a million
// Writes carrying about 10 MB, nearly all relative and in their narrowest form; then End.
// Everything scales with --scale (1 = the release's size, default 1/4).
//
// The expected result comes from a plain in-memory model of the commands (memmove for a Move,
// memcpy for a Write), which shares nothing with the applier's chunked in-place code.
#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/format/digest.h"
#include "engine/format/patch_format.h"
#include "maker/emit/extension_writer.h"

namespace {

using selfpatch::CMD_CHECK;
using selfpatch::CMD_END;
using selfpatch::CMD_MOVE;
using selfpatch::encodeWriteOpcode;
using selfpatch::storeLE;

// Figures of the release patch at scale 1.
constexpr double FULL_TARGET = 895877120;     // target length before the patch
constexpr double FULL_SHIFT_START = 4108288;  // first byte that moves
constexpr double FULL_PIECE2 = 862588928;     // start of the middle moved piece
constexpr double FULL_PIECE3 = 864043008;     // start of the highest moved piece
constexpr double FULL_SHIFT_TOP = 1781760;    // shift of the two upper pieces
constexpr double FULL_SHIFT_LOW = 45056;      // shift of the big low piece
constexpr double FULL_SMALL_WRITES = 488194;  // relative, gap < 256, count <= 256
constexpr double FULL_LONG_WRITES = 9966;     // relative, gap < 256, count > 256
constexpr double FULL_MID_WRITES = 146;       // relative, gap < 65536
constexpr double FULL_JUMP_WRITES = 9;        // relative, gap >= 65536
constexpr double FULL_LITERAL = 10146740;     // data bytes of all Writes
constexpr int64_t CHECK_LENGTH = 256;
constexpr int64_t PAGE = 4096;
// The relative stream starts past the reach of a 2-byte offset, as the release's does.
constexpr int64_t FIRST_WRITE = 65536 + 4096;
constexpr int64_t MIN_TARGET = 8 << 20;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Writes n bytes to path, replacing it. False (message printed) leaves a partial file behind.
bool writeFile(const std::string& path, const uint8_t* data, size_t n) {
  FilePtr f(std::fopen(path.c_str(), "wb"));
  if (!f) {
    std::fprintf(stderr, "make_shaped_patch: cannot create %s\n", path.c_str());
    return false;
  }
  bool ok = std::fwrite(data, 1, n, f.get()) == n;
  ok = std::fclose(f.release()) == 0 && ok;
  if (!ok) std::fprintf(stderr, "make_shaped_patch: cannot write %s\n", path.c_str());
  return ok;
}

int64_t pageDown(double v) { return std::max<int64_t>(PAGE, int64_t(v) / PAGE * PAGE); }
int64_t countOf(double full, double scale, int64_t least) {
  return std::max<int64_t>(least, std::llround(full * scale));
}

unsigned widthOf(uint64_t v) { return v < 0x100 ? 1 : v < 0x10000 ? 2 : v <= 0xFFFFFFFF ? 4 : 8; }

struct Region {
  int64_t begin, end;
};

// Builds the patch in memory and applies the same commands to the model.
class ShapedPatch {
 public:
  explicit ShapedPatch(std::vector<uint8_t>& model) : model_(model) {}

  void move(int64_t source, int64_t destination, int64_t length) {
    put(CMD_MOVE, 1);
    put(uint64_t(source), 8);
    put(uint64_t(destination), 8);
    put(uint64_t(length), 8);
    std::memmove(&model_[size_t(destination)], &model_[size_t(source)], size_t(length));
  }

  // One Write of count bytes at `at`, relative to the current position unless it lies before
  // it or `absolute` asks so; narrowest fields. The first Write after a Move must be absolute:
  // the position a Move leaves is not modelled here.
  void write(int64_t at, uint32_t count, bool absolute, std::mt19937_64& rng) {
    bool relative = !absolute && at >= position_;
    uint64_t offset = relative ? uint64_t(at - position_) : uint64_t(at);
    unsigned offsetWidth = widthOf(offset);
    unsigned countWidth = count <= 256 ? 1 : 2;
    uint8_t op = encodeWriteOpcode(offsetWidth, countWidth, relative);
    put(op, 1);
    put(offset, offsetWidth);
    put(count - 1, countWidth);
    size_t start = bytes_.size();
    bytes_.resize(start + count);
    for (uint32_t i = 0; i < count; i += 8) {
      uint64_t r = rng();
      std::memcpy(&bytes_[start + i], &r, std::min<uint32_t>(8, count - i));
    }
    std::memcpy(&model_[size_t(at)], &bytes_[start], count);
    position_ = at + count;
    ++forms_[op & 0x0F];
    ++writes_;
    literal_ += count;
  }

  // Reserves a Check record whose digest is filled in by seal().
  void check(int64_t offset) {
    checks_.push_back({offset, bytes_.size()});
    put(CMD_CHECK, 1);
    put(uint64_t(offset), 8);
    put(uint64_t(CHECK_LENGTH), 8);
    bytes_.resize(bytes_.size() + selfpatch::DIGEST_SIZE);
  }

  // Closes the body, adds header and footer, hashes the model's Check regions.
  const std::vector<uint8_t>& seal() {
    put(CMD_END, 1);
    put(bytes_.size() + selfpatch::FOOTER_SIZE, 8);
    selfpatch::PatchHeader h;
    h.magic = selfpatch::PATCH_MAGIC;
    h.major = 1;
    h.lengthWithoutFooter = bytes_.size() - selfpatch::FOOTER_SIZE;
    uint8_t head[selfpatch::HEADER_SIZE];
    selfpatch::encodeHeader(h, head);
    std::memcpy(bytes_.data(), head, sizeof head);
    for (const CheckSlot& c : checks_) {
      SHA256(&model_[size_t(c.offset)], CHECK_LENGTH, &bytes_[c.at + 17]);
    }
    return bytes_;
  }

  void begin() { bytes_.resize(selfpatch::HEADER_SIZE); }
  int64_t position() const { return position_; }
  int64_t writes() const { return writes_; }
  int64_t literal() const { return literal_; }
  const int64_t* forms() const { return forms_; }

 private:
  struct CheckSlot {
    int64_t offset;
    size_t at;
  };
  void put(uint64_t v, unsigned width) {
    size_t at = bytes_.size();
    bytes_.resize(at + width);
    storeLE(&bytes_[at], v, width);
  }

  std::vector<uint8_t>& model_;
  std::vector<uint8_t> bytes_;
  std::vector<CheckSlot> checks_;
  int64_t position_ = 0;
  int64_t writes_ = 0, literal_ = 0;
  int64_t forms_[16] = {};
};

enum class Kind : uint8_t { SMALL, LONG, MID, JUMP };
struct Step {
  Kind kind;
  uint32_t count;
  int64_t gap;
};

int usage() {
  std::fprintf(stderr,
               "usage: make_shaped_patch [--scale S] OUTDIR\n"
               "       make_shaped_patch --many-checks N OUTDIR\n"
               "  writes OUTDIR/target, OUTDIR/patch (raw), OUTDIR/patch-block (the same with "
               "the\n  extension block) and OUTDIR/expected;\n"
               "  S = 1 is a 0.9 GB target, default 0.25\n");
  return 2;
}

}  // namespace

// OUTDIR/checks-target (1 MiB) and OUTDIR/checks-patch: n one-byte head Checks, none of which
// the target matches, then End. The applier must refuse it; the time it takes grew with n^2
// when every head Check re-sorted the list of regions.
int manyChecks(const std::string& dir, int64_t n) {
  const size_t size = 1 << 20;
  std::vector<uint8_t> target(size);
  std::mt19937_64 rng(5);
  for (auto& b : target) b = uint8_t(rng());
  if (!writeFile(dir + "/checks-target", target.data(), size)) return 1;
  std::vector<uint8_t> p(selfpatch::HEADER_SIZE);
  for (int64_t i = 0; i < n; ++i) {
    uint8_t rec[1 + selfpatch::CHECK_OPERANDS_SIZE];
    const uint64_t at = uint64_t(i) * 7 % size;
    const uint8_t other = uint8_t(target[at] ^ 1);
    rec[0] = CMD_CHECK;
    storeLE(rec + 1, at, 8);
    storeLE(rec + 9, 1, 8);
    selfpatch::Digest d = selfpatch::sha256(&other, 1);
    std::memcpy(rec + 17, d.data(), d.size());
    p.insert(p.end(), rec, rec + sizeof rec);
  }
  p.push_back(CMD_END);
  selfpatch::PatchHeader h;
  h.magic = selfpatch::PATCH_MAGIC;
  h.major = 1;
  h.lengthWithoutFooter = p.size();
  uint8_t head[selfpatch::HEADER_SIZE];
  selfpatch::encodeHeader(h, head);
  std::memcpy(p.data(), head, sizeof head);
  p.resize(p.size() + selfpatch::FOOTER_SIZE);
  storeLE(p.data() + p.size() - selfpatch::FOOTER_SIZE, p.size(), 8);
  if (!writeFile(dir + "/checks-patch", p.data(), p.size())) return 1;
  std::printf("checks=%lld checks_patch_bytes=%zu\n", (long long)n, p.size());
  return 0;
}

int main(int argc, char** argv) {
  double scale = 0.25;
  int64_t checks = 0;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--scale" && i + 1 < argc) {
      scale = std::atof(argv[++i]);
    } else if (a == "--many-checks" && i + 1 < argc) {
      checks = std::atoll(argv[++i]);
    } else if (!a.empty() && a[0] != '-' && dir.empty()) {
      dir = a;
    } else {
      return usage();
    }
  }
  if (!dir.empty() && checks > 0) return manyChecks(dir, checks);
  if (dir.empty() || !(scale > 0) || scale > 4) return usage();

  const int64_t oldLength = std::max(MIN_TARGET, pageDown(FULL_TARGET * scale));
  const double geo = double(oldLength) / FULL_TARGET;  // geometry follows the clamped length
  const int64_t shiftStart = std::max<int64_t>(2 * FIRST_WRITE, pageDown(FULL_SHIFT_START * geo));
  const int64_t piece3 = pageDown(FULL_PIECE3 * geo);
  const int64_t piece2 = std::min(piece3 - PAGE, pageDown(FULL_PIECE2 * geo));
  const int64_t shiftTop = pageDown(FULL_SHIFT_TOP * geo);
  const int64_t shiftLow = std::min(shiftTop, pageDown(FULL_SHIFT_LOW * geo));
  const int64_t newLength = oldLength + shiftTop;

  std::vector<uint8_t> model(size_t(newLength), 0);
  std::mt19937_64 rng(20261218);
  for (int64_t i = 0; i + 8 <= oldLength; i += 8) {
    uint64_t r = rng();
    std::memcpy(&model[size_t(i)], &r, 8);
  }
  if (!writeFile(dir + "/target", model.data(), size_t(oldLength))) return 1;

  ShapedPatch patch(model);
  patch.begin();
  // Two Checks in the unmoved head (partly rewritten by absolute Writes at the end), two just
  // inside the destinations of the two upper Moves (no Write touches them).
  const int64_t headChecks[2] = {256, 16640};
  const int64_t movedChecks[2] = {piece2 + shiftTop + 256, piece3 + shiftTop + 256};
  patch.check(headChecks[0]);
  patch.check(headChecks[1]);
  patch.check(movedChecks[0]);
  patch.check(movedChecks[1]);

  patch.move(piece3, piece3 + shiftTop, oldLength - piece3);
  patch.move(piece2, piece2 + shiftTop, piece3 - piece2);
  patch.move(shiftStart, shiftStart + shiftLow, piece2 - shiftStart);

  // The holes the Moves open hold new data, written as runs of 64 KiB Writes.
  std::vector<Region> holes = {{shiftStart, shiftStart + shiftLow},
                               {piece2 + shiftLow, piece2 + shiftTop}};
  const std::vector<Region> keepOut = {{movedChecks[0], movedChecks[0] + CHECK_LENGTH},
                                       {movedChecks[1], movedChecks[1] + CHECK_LENGTH}};

  const int64_t smallN = countOf(FULL_SMALL_WRITES, scale, 1);
  const int64_t midN = countOf(FULL_MID_WRITES, scale, 1);
  const int64_t jumpN = countOf(FULL_JUMP_WRITES, scale, 1);
  int64_t holeBytes = 0, holeWrites = 0;
  for (const Region& h : holes) {
    holeBytes += h.end - h.begin;
    holeWrites += (h.end - h.begin + 65535) / 65536;
  }
  const int64_t longN = std::max<int64_t>(1, countOf(FULL_LONG_WRITES, scale, 1) - holeWrites);

  // Counts: short changes are a few bytes (mean about 8); the long ones take what is left of
  // the literal budget.
  std::vector<Step> steps;
  std::exponential_distribution<double> shortCount(1.0 / 7);
  std::uniform_int_distribution<int64_t> nearGap(0, 255), midGap(256, 65535);
  int64_t used = 0;
  for (int64_t i = 0; i < smallN + midN + jumpN; ++i) {
    Kind k = i < smallN ? Kind::SMALL : i < smallN + midN ? Kind::MID : Kind::JUMP;
    uint32_t c = uint32_t(std::min(256.0, 1 + std::floor(shortCount(rng))));
    steps.push_back({k, c, k == Kind::SMALL ? nearGap(rng) : k == Kind::MID ? midGap(rng) : 0});
    used += c;
  }
  const double literal = FULL_LITERAL * scale;
  const double longMean = std::max(300.0, (literal - holeBytes - double(used)) / double(longN));
  std::exponential_distribution<double> longCount(1.0 / (longMean - 257));
  for (int64_t i = 0; i < longN; ++i) {
    uint32_t c = uint32_t(std::min(65536.0, 257 + std::floor(longCount(rng))));
    steps.push_back({Kind::LONG, c, nearGap(rng)});
  }
  std::shuffle(steps.begin(), steps.end(), rng);

  // Walk the file front to back. A jump's gap is set so that the rest still fits before `limit`.
  const int64_t limit = newLength - PAGE;
  int64_t ahead = holeBytes;  // bytes the remaining non-jump steps and holes will take
  for (const Step& s : steps) {
    if (s.kind != Kind::JUMP) ahead += s.gap + s.count;
  }
  int64_t jumpsLeft = jumpN;
  size_t nextHole = 0;
  bool first = true;
  for (const Step& s : steps) {
    int64_t pos = first ? FIRST_WRITE : patch.position();
    auto gapFrom = [&](int64_t p) {
      return s.kind == Kind::JUMP ? std::max<int64_t>(0, (limit - p - ahead) / jumpsLeft) : s.gap;
    };
    if (s.kind != Kind::JUMP) ahead -= s.gap + s.count;
    int64_t at = first ? pos : pos + gapFrom(pos);
    while (nextHole < holes.size() && at + s.count > holes[nextHole].begin) {
      const Region h = holes[nextHole++];
      for (int64_t p = h.begin; p < h.end; p += 65536) {
        patch.write(p, uint32_t(std::min<int64_t>(65536, h.end - p)), first, rng);
        first = false;
      }
      ahead -= h.end - h.begin;
      at = patch.position() + gapFrom(patch.position());
    }
    if (s.kind == Kind::JUMP) --jumpsLeft;
    for (const Region& r : keepOut) {
      if (at < r.end && at + s.count > r.begin) at = r.end;
    }
    if (at + s.count > limit) break;
    patch.write(at, s.count, first, rng);
    first = false;
  }
  // Changes that lie before the current position, and so are absolute, two of them inside the
  // head Check regions.
  patch.write(headChecks[0] + 64, 6, true, rng);
  patch.write(headChecks[1] + 100, 70, true, rng);
  patch.write(30000, 20, true, rng);

  const std::vector<uint8_t>& bytes = patch.seal();
  if (!writeFile(dir + "/patch", bytes.data(), bytes.size())) return 1;
  if (!writeFile(dir + "/expected", model.data(), model.size())) return 1;
  // The same patch with the extension block patchmaker writes: OUTDIR/patch-block.
  {
    selfpatch::PatchExtension ext;
    std::string error;
    if (!selfpatch::describeFiles((dir + "/target").c_str(), oldLength, (dir + "/expected").c_str(),
                                  int64_t(model.size()), &ext, &error)) {
      std::fprintf(stderr, "make_shaped_patch: %s\n", error.c_str());
      return 1;
    }
    std::vector<uint8_t> b(bytes.begin(), bytes.end() - selfpatch::FOOTER_SIZE);
    const uint64_t length =
        b.size() +
        selfpatch::extensionBlockSize(ext.oldFile.digests.size(), ext.newFile.digests.size()) +
        selfpatch::FOOTER_SIZE;
    storeLE(b.data() + 8, length - selfpatch::FOOTER_SIZE, 8);
    std::vector<uint8_t> block = selfpatch::encodeExtensionBlock(
        ext.oldFile, ext.newFile, selfpatch::sha256(b.data(), b.size()));
    b.insert(b.end(), block.begin(), block.end());
    b.resize(b.size() + selfpatch::FOOTER_SIZE);
    storeLE(b.data() + b.size() - selfpatch::FOOTER_SIZE, length, 8);
    if (!writeFile(dir + "/patch-block", b.data(), b.size())) return 1;
  }

  const int64_t* f = patch.forms();
  std::printf(
      "target_bytes=%lld result_bytes=%lld patch_bytes=%zu writes=%lld literal_bytes=%lld\n",
      (long long)oldLength, (long long)newLength, bytes.size(), (long long)patch.writes(),
      (long long)patch.literal());
  std::printf("write_forms=");
  for (int i = 0; i < 16; ++i) {
    if (f[i]) std::printf("%s0x%02X:%lld", i ? " " : "", 0x10 + i, (long long)f[i]);
  }
  std::printf("\n");
  return 0;
}

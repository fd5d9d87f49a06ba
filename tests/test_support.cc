/*
 * Builds the inputs of the patch tests and works out, in memory, the file a patch should leave
 * behind. PatchBuilder appends encoded commands to a body, and build() frames that body with
 * header and footer; carrier() then puts the result behind random bytes. modelApply() decodes the
 * same body in the plainest way, so the command encodings in the builder and in the model must
 * change together. withChecks() joins the two: it runs the model first, then puts digests of the
 * modelled result in front of the commands.
 */
#include "tests/test_support.h"

#include <stdlib.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <direct.h>
#include <process.h>

#include <cerrno>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "engine/io/env.h"

namespace selfpatch::test {

TempDir::TempDir(const std::string& under) {
  std::string base = under;
  if (base.empty()) {
    const char* t = getenv("TMPDIR");
    base = t && *t ? t : "/tmp";
  }
#ifdef _WIN32
  // No mkdtemp in the Windows C runtime: try numbered names until one is new.
  static unsigned serial = 0;
  // The process id keeps parallel test programs apart and the static serial keeps folders within
  // one process apart. A name left by an earlier run gives EEXIST and the next number is tried;
  // another error would repeat forever, so it throws.
  for (;;) {
    std::string name =
        base + "/selfpatch-test-" + std::to_string(_getpid()) + "-" + std::to_string(serial++);
    if (_mkdir(name.c_str()) == 0) {
      path_ = name;
      return;
    }
    if (errno != EEXIST) throw std::runtime_error("cannot make a folder in " + base);
  }
#else
  std::string templ = base + "/selfpatch-test-XXXXXX";
  // mkdtemp overwrites the six X's in place, so it needs the string's own writable buffer.
  if (!mkdtemp(&templ[0])) throw std::runtime_error("mkdtemp failed in " + base);
  path_ = templ;
#endif
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal in ec instead of throwing a filesystem error
  // out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

int journalsIn(const std::string& folder) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    // extension() starts at the last dot and includes it, so "target.update-in-progress" counts.
    n += e.path().extension() == ".update-in-progress";
  }
  return n;
}

std::string journalIn(const std::string& folder) {
  // Directory order is unspecified, so with several journals any one of them may be returned.
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().extension() == ".update-in-progress") return e.path().string();
  }
  return "";
}

std::unique_ptr<File> openFile(const std::string& path, const char* mode) {
  SystemError error;
  return platformEnv().open(path.c_str(), mode, &error);
}

Bytes randomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes b(n);
  // One generator step per byte, keeping the low 8 bits. The standard fixes this generator's
  // sequence, so a seed gives the same bytes on every platform.
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

namespace {
// Little-endian, low `width` bytes of v: 0x1234 in width 2 gives 34 12. A negative number cast to
// uint64_t keeps its two's complement, so -2 in width 1 gives FE.
void put(Bytes* b, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) b->push_back(uint8_t(v >> (8 * i)));
}
}  // namespace

PatchBuilder& PatchBuilder::version(uint8_t major, uint8_t minor, uint8_t revision) {
  major_ = major;
  minor_ = minor;
  revision_ = revision;
  return *this;
}

PatchBuilder& PatchBuilder::check(uint64_t offset, uint64_t length, const Digest& digest) {
  body_.push_back(CMD_CHECK);
  put(&body_, offset, 8);
  put(&body_, length, 8);
  body_.insert(body_.end(), digest.begin(), digest.end());
  return *this;
}

PatchBuilder& PatchBuilder::checkOf(const Bytes& content, uint64_t offset, uint64_t length) {
  // The region must lie inside content; nothing here checks it.
  return check(offset, length, sha256(content.data() + offset, length));
}

PatchBuilder& PatchBuilder::move(uint64_t source, uint64_t destination, uint64_t length) {
  body_.push_back(CMD_MOVE);
  put(&body_, source, 8);
  put(&body_, destination, 8);
  put(&body_, length, 8);
  return *this;
}

PatchBuilder& PatchBuilder::diffForm(uint8_t form, uint64_t destination, int64_t distance,
                                     uint64_t lengthField, const Bytes& differences) {
  body_.push_back(CMD_DIFF);
  body_.push_back(form);
  // Form bits 0-1 and 2-3 hold the log2 of the destination and distance widths, bits 4-5 the
  // length width minus one. 0x20 thus means 1, 1 and 3 bytes. The length field is not compared
  // with the differences, so a test can store a mismatch.
  put(&body_, destination, size_t(1) << (form & 3));
  put(&body_, uint64_t(distance), size_t(1) << ((form >> 2) & 3));
  put(&body_, lengthField, size_t((form >> 4) & 3) + 1);
  body_.insert(body_.end(), differences.begin(), differences.end());
  return *this;
}

PatchBuilder& PatchBuilder::diff(int64_t source, int64_t destination, const Bytes& differences) {
  auto width = [](uint64_t v) {
    return v < 0x100 ? 1u : v < 0x10000 ? 2u : v < (1ull << 32) ? 4u : 8u;
  };
  const int64_t distance = source - destination;
  // The distance is signed, so one byte reaches from -128 to 127. Source 100 and destination 300
  // give -200, which takes two.
  const unsigned byWidth = distance >= -0x80 && distance < 0x80                 ? 1u
                           : distance >= -0x8000 && distance < 0x8000           ? 2u
                           : distance >= -(1ll << 31) && distance < (1ll << 31) ? 4u
                                                                                : 8u;
  // Stored as length minus one, so differences must hold at least one byte; 256 of them store 255
  // and still fit one byte.
  const uint64_t count = differences.size() - 1;
  const unsigned lengthWidth = count < 0x100 ? 1u : count < 0x10000 ? 2u : 3u;
  return diffForm(encodeDiffForm(width(uint64_t(destination)), byWidth, lengthWidth),
                  uint64_t(destination), distance, count, differences);
}

PatchBuilder& PatchBuilder::fill(uint64_t offset, uint64_t length, uint8_t value) {
  body_.push_back(CMD_FILL);
  put(&body_, offset, 8);
  put(&body_, length, 8);
  body_.push_back(value);
  return *this;
}

PatchBuilder& PatchBuilder::resize(uint64_t length) {
  body_.push_back(CMD_RESIZE);
  put(&body_, length, 8);
  return *this;
}

PatchBuilder& PatchBuilder::write(uint8_t opcode, uint64_t offset, const Bytes& data) {
  WriteForm f = decodeWriteForm(opcode);
  if (data.empty() || data.size() > f.maxCount())
    throw std::logic_error("Write count out of range");
  body_.push_back(opcode);
  put(&body_, offset, f.offsetWidth);
  put(&body_, data.size() - 1, f.countWidth);
  body_.insert(body_.end(), data.begin(), data.end());
  return *this;
}

PatchBuilder& PatchBuilder::writeAt(uint64_t offset, const Bytes& data, bool relative) {
  // A negative relative offset arrives as a huge unsigned value and so takes the 8-byte form;
  // modelApply reads the narrower ones as unsigned.
  unsigned w = offset < 0x100 ? 1 : offset < 0x10000 ? 2 : offset < 0x100000000ull ? 4 : 8;
  return write(encodeWriteOpcode(w, data.size() > 256 ? 2 : 1, relative), offset, data);
}

PatchBuilder& PatchBuilder::raw(const Bytes& bytes) {
  body_.insert(body_.end(), bytes.begin(), bytes.end());
  return *this;
}

PatchBuilder& PatchBuilder::end() {
  body_.push_back(CMD_END);
  return *this;
}

Bytes PatchBuilder::build() const {
  Bytes out;
  put(&out, PATCH_MAGIC, 4);
  out.push_back(major_);
  out.push_back(minor_);
  out.push_back(revision_);
  out.push_back(0);
  // Where the body ends and the footer begins. A 7-byte body after the 16-byte header stores 23
  // here, and the footer then stores the total length, 31.
  put(&out, HEADER_SIZE + body_.size(), 8);
  out.insert(out.end(), body_.begin(), body_.end());
  put(&out, out.size() + FOOTER_SIZE, 8);
  return out;
}

Bytes carrier(const Bytes& patch, size_t imageSize) {
  Bytes out = randomBytes(imageSize, 0xC0FFEE);
  out.insert(out.end(), patch.begin(), patch.end());
  return out;
}

namespace {

// Writes data at position, growing the file with zeros as needed.
void modelWrite(Bytes* file, int64_t at, const uint8_t* data, size_t n) {
  if (file->size() < size_t(at) + n) file->resize(size_t(at) + n, 0);
  std::memcpy(file->data() + at, data, n);
}

}  // namespace

Bytes differencesOf(const uint8_t* from, const uint8_t* want, size_t n) {
  Bytes d(n);
  // Wraps modulo 256, as the Diff in modelApply does: from 250 to 3 is 9, and 250 + 9 is 3 again.
  for (size_t i = 0; i < n; ++i) d[i] = uint8_t(want[i] - from[i]);
  return d;
}

// `position` is the base of relative Writes: Move, Diff, Fill and Write set it, Check and Resize
// leave it. Operands are read without bounds checks, so the body must hold whole commands. Bytes
// after End are ignored. On false, the changes made so far stay in *file.
bool modelApply(const Bytes& body, Bytes* file, int64_t position) {
  size_t i = 0;
  auto get = [&](size_t width) {
    uint64_t v = loadLE(body.data() + i, width);
    i += width;
    return v;
  };
  while (i < body.size()) {
    uint8_t op = body[i++];
    if (op == CMD_END) return true;
    if (op == CMD_CHECK) {
      i += CHECK_OPERANDS_SIZE;
    } else if (op == CMD_MOVE) {
      // Declarators are evaluated left to right, so the three reads follow the stored order.
      int64_t src = int64_t(get(8)), dst = int64_t(get(8)), len = int64_t(get(8));
      if (src == dst || len <= 0) continue;
      // The whole source is copied before anything is written, so overlap does no harm; source
      // bytes past the end of the file count as zero.
      Bytes block(size_t(len), 0);
      for (int64_t k = 0; k < len; ++k) {
        if (size_t(src + k) < file->size()) block[size_t(k)] = (*file)[size_t(src + k)];
      }
      modelWrite(file, dst, block.data(), block.size());
      // The position is where a copy by chunks would stop. Toward the start it runs front to back
      // and stops at dst + len. Toward the end it runs back to front and stops after the leading
      // chunk: 2.5 chunks give dst + half a chunk, exactly 2 give dst + one.
      position = src > dst ? dst + len : dst + (len - CHUNK_SIZE * ((len - 1) / CHUNK_SIZE));
    } else if (op == CMD_DIFF) {
      // The whole source first, then the destination: the two may overlap.
      const uint8_t form = body[i++];
      const size_t toWidth = size_t(1) << (form & 3), byWidth = size_t(1) << ((form >> 2) & 3);
      const int64_t dst = int64_t(get(toWidth));
      const int64_t src = dst + signExtend(get(byWidth), byWidth);
      const size_t len = size_t(get(size_t((form >> 4) & 3) + 1)) + 1;
      Bytes block(len, 0);
      for (size_t k = 0; k < len; ++k) {
        const uint8_t at = size_t(src) + k < file->size() ? (*file)[size_t(src) + k] : 0;
        block[k] = uint8_t(at + body[i + k]);
      }
      i += len;
      modelWrite(file, dst, block.data(), block.size());
      position = dst + int64_t(len);
    } else if (op == CMD_FILL) {
      int64_t off = int64_t(get(8)), len = int64_t(get(8));
      uint8_t v = body[i++];
      // A Fill of no length must not reach modelWrite, which would grow the file up to off.
      if (len > 0) {
        Bytes run(size_t(len), v);
        modelWrite(file, off, run.data(), run.size());
      }
      position = off + std::max<int64_t>(len, 0);
    } else if (op == CMD_RESIZE) {
      file->resize(size_t(get(8)), 0);
    } else if (isWriteOpcode(op)) {
      WriteForm f = decodeWriteForm(op);
      uint64_t raw = get(f.offsetWidth);
      int64_t off = f.offsetWidth == 8 ? int64_t(raw) : int64_t(raw);
      size_t count = size_t(get(f.countWidth)) + 1;
      int64_t at = f.relative ? position + off : off;
      modelWrite(file, at, body.data() + i, count);
      i += count;
      position = at + int64_t(count);
    } else {
      return false;
    }
  }
  // The body ran out without an End, which counts as refused.
  return false;
}

PatchBuilder withChecks(const Bytes& target, const PatchBuilder& cmds,
                        const std::vector<std::pair<int64_t, int64_t>>& regions, Bytes* result) {
  *result = target;
  // Only the body of cmds is carried over: a version set on cmds is lost and has to be set on the
  // returned builder.
  if (!modelApply(cmds.body(), result)) throw std::logic_error("the model refused the body");
  PatchBuilder p;
  for (auto [offset, length] : regions) p.checkOf(*result, uint64_t(offset), uint64_t(length));
  p.raw(cmds.body());
  return p;
}

PatchBuilder releaseShapedCommands(int64_t size,
                                   std::vector<std::pair<int64_t, int64_t>>* checkRegions) {
  const int64_t p0 = size / 200, p1 = size * 96 / 100, p2 = size * 97 / 100, p3 = size - 4096;
  const int64_t far = CHUNK_SIZE + 12345, near = 45056;
  PatchBuilder cmds;
  // Highest block first, because each later Move writes over the start of the block above it,
  // which must have been moved by then.
  cmds.move(uint64_t(p2), uint64_t(p2 + far), uint64_t(p3 - p2));
  cmds.move(uint64_t(p1), uint64_t(p1 + far), uint64_t(p2 - p1));
  cmds.move(uint64_t(p0), uint64_t(p0 + near), uint64_t(p1 - p0));
  std::mt19937_64 rng(7);
  cmds.write(0x14, 200, randomBytes(16, 1));
  // Tracks the end of the last Write, 200 + 16 at first, since the gaps below are relative
  // offsets. A step adds at most 2999 + 40 bytes, so the margin of 5000 keeps the Writes from
  // growing the file past p3 + far.
  for (int64_t position = 216; position < p3 + far - 5000;) {
    uint64_t gap = rng() % 3000;
    size_t count = 1 + rng() % 40;
    cmds.write(gap < 256 ? 0x18 : 0x1A, gap, randomBytes(count, rng()));
    position += int64_t(gap + count);
  }
  cmds.end();
  *checkRegions = {{256, 256}, {16640, 256}, {p1 + far + 256, 256}, {p2 + far + 256, 256}};
  return cmds;
}

}  // namespace selfpatch::test

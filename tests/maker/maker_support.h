// Helpers shared by the maker's tests: making a patch in process, applying it with the engine's
// own applier on real files, and generating related pairs of files from a seed.
#pragma once

#include <dirent.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <set>
#include <string>

#include "app/applier_mark.h"
#include "engine/patch_applier.h"
#include "maker/diff/matcher.h"
#include "maker/diff/planner.h"
#include "maker/emit/compress.h"
#include "maker/emit/encoder.h"
#include "tests/test_support.h"

namespace selfpatch::test {

// What a command line printed (standard output and error) and its exit code.
struct Result {
  int code = -1;
  std::string out;
};

// The string as one word of a POSIX shell command line.
inline std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a shell command line; standard error is folded into the output.
inline Result sh(const std::string& cmd) {
  Result r;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The mark an applier carries (app/applier_mark.h), put together here as patchmaker does, for
// a stand-in applier: create takes no program without it.
inline Bytes applierMark(const std::string& version = "0.9.1",
                         const std::string& platform = "windows") {
  const std::string s =
      APPLIER_MARK_LEAD + std::string(SELFPATCH_APPLIER_MARK_TAIL) + version + "/" + platform;
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

inline ByteView view(const Bytes& b) { return ByteView{b.data(), int64_t(b.size())}; }

struct VectorSink : ByteSink {
  Bytes bytes;
  bool write(const void* data, size_t n) override {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + n);
    return true;
  }
};

// The raw patch that turns old into neu, made the way `patchmaker create` makes it (with
// `diffs` false as `--format 1.0` makes it).
inline Bytes makePatch(const Bytes& old, const Bytes& neu, Plan* planOut = nullptr,
                       bool diffs = true) {
  MatchOptions mo;
  mo.threads = 2;
  std::vector<Segment> segments;
  EXPECT_TRUE(findSegments(view(old), view(neu), mo, &segments));
  Plan plan;
  PlanOptions po;
  po.threads = 2;
  po.diffs = diffs;
  makePlan(view(old), view(neu), segments, po, &plan);
  VectorSink sink;
  EncodeStats stats;
  EXPECT_TRUE(encodePatch(plan, view(neu), &sink, &stats));
  EXPECT_EQ(stats.length, sink.bytes.size());
  if (planOut) *planOut = plan;
  return sink.bytes;
}

// The container the maker writes for a raw patch: small frames, so that small patches have
// several, and a fast level.
inline Bytes compressPatch(const Bytes& raw, uint32_t frameSize = 16 * 1024) {
  VectorSink sink;
  CompressOptions co;
  co.level = 3;
  co.frameSize = frameSize;
  co.threads = 2;
  CompressingSink packer(&sink, co);
  CompressStats stats;
  EXPECT_TRUE(packer.write(raw.data(), raw.size()));
  EXPECT_TRUE(packer.finish(&stats)) << packer.error();
  EXPECT_EQ(stats.rawLength, raw.size());
  EXPECT_EQ(stats.containerLength, sink.bytes.size());
  return sink.bytes;
}

// Runs the engine's applier with the patch file at patchPath on a file holding `target`;
// returns the outcome and leaves the file's bytes afterwards in *after.
inline PatchApplier::Outcome applyPatchFile(const TempDir& dir, const std::string& patchPath,
                                            const Bytes& target, Bytes* after,
                                            bool dryRun = false) {
  std::string t = dir.file("target");
  writeFile(t, target);
  PatchApplier a;
  a.setTargetPath(t.c_str());
  a.setPatchPath(patchPath.c_str());
  a.setDryRun(dryRun);
  a.run();
  std::fflush(stdout);
  *after = readFile(t);
  return a.outcome();
}

inline PatchApplier::Outcome applyPatch(const TempDir& dir, const Bytes& patch, const Bytes& target,
                                        Bytes* after) {
  std::string p = dir.file("patch");
  writeFile(p, patch);
  return applyPatchFile(dir, p, target, after);
}

// Pseudo-random content with repeats, like real files: random stretches mixed with words from
// a small vocabulary and runs of zeros.
inline Bytes structuredBytes(size_t n, std::mt19937_64& rng) {
  Bytes out;
  out.reserve(n);
  Bytes vocabulary = randomBytes(4096, rng());
  while (out.size() < n) {
    size_t kind = rng() % 4, len = 1 + rng() % 300;
    if (kind == 0) {
      Bytes r = randomBytes(len, rng());
      out.insert(out.end(), r.begin(), r.end());
    } else if (kind == 1) {
      out.insert(out.end(), len, 0);
    } else {
      size_t at = rng() % (vocabulary.size() - 64);
      len = std::min(len, vocabulary.size() - at);
      out.insert(out.end(), vocabulary.begin() + long(at), vocabulary.begin() + long(at + len));
    }
  }
  out.resize(n);
  return out;
}

// The names in a folder, "." and ".." included; none when it cannot be read.
inline std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

}  // namespace selfpatch::test

// patchmaker as users run it: create, inspect and verify on patch programs and raw patches,
// and the patch program itself (the native applier, and the Windows one under Wine when built).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <random>

#include "maker/emit/extension_writer.h"
#include "tests/maker/maker_support.h"

namespace selfpatch::test {
namespace {

Result patchmaker(const std::string& args) { return sh(quote(PATCHMAKER_PATH) + " " + args); }

class PatchmakerCli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937_64 rng(42);
    old_ = structuredBytes(120000, rng);
    new_ = old_;
    Bytes ins = randomBytes(500, 8);
    new_.insert(new_.begin() + 30000, ins.begin(), ins.end());
    for (size_t i = 60000; i < 61000; i += 13) new_[i] ^= 0x33;
    writeFile(dir_.file("old"), old_);
    writeFile(dir_.file("new"), new_);
  }
  std::string f(const std::string& name) const { return quote(dir_.file(name)); }

  TempDir dir_;
  Bytes old_, new_;
};

TEST_F(PatchmakerCli, PatchProgramAppliesAndVerifies) {
  Result c = patchmaker("create " + f("old") + " " + f("new") + " -o " + f("prog") + " --applier " +
                        quote(SELFPATCH_PATH));
  ASSERT_EQ(c.code, 0) << c.out;
  struct stat st;
  ASSERT_EQ(stat(dir_.file("prog").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);

  Result i = patchmaker("inspect " + f("prog"));
  EXPECT_EQ(i.code, 0) << i.out;
  // The bytes flipped every 13 bytes make a near match, which travels as a Diff of 1.1.0.
  EXPECT_NE(i.out.find("version: 1.1.0"), std::string::npos) << i.out;
  EXPECT_NE(i.out.find("(after the program image)"), std::string::npos) << i.out;
  EXPECT_NE(i.out.find("target length after the patch: " + std::to_string(new_.size())),
            std::string::npos)
      << i.out;

  writeFile(dir_.file("target"), old_);
  Result v = patchmaker("verify " + f("prog") + " " + f("target"));
  EXPECT_EQ(v.code, 0) << v.out;
  EXPECT_NE(v.out.find("the patch applies"), std::string::npos) << v.out;
  EXPECT_TRUE(readFile(dir_.file("target")) == old_);

  Result a = sh(f("prog") + " " + f("target"));
  EXPECT_EQ(a.code, 0) << a.out;
  EXPECT_TRUE(readFile(dir_.file("target")) == new_);

  v = patchmaker("verify " + f("prog") + " " + f("target"));
  EXPECT_EQ(v.code, 3) << v.out;
  EXPECT_NE(v.out.find("already patched"), std::string::npos) << v.out;

  Bytes wrong = old_;
  for (size_t k = 0; k < wrong.size(); k += 50) wrong[k] ^= 1;
  writeFile(dir_.file("wrong"), wrong);
  v = patchmaker("verify " + f("prog") + " " + f("wrong"));
  EXPECT_EQ(v.code, 1) << v.out;
  EXPECT_NE(v.out.find("not the version this patch is for"), std::string::npos) << v.out;
  EXPECT_TRUE(readFile(dir_.file("wrong")) == wrong);
}

// create writes a compressed program unless told --plain; inspect and verify say which kind a
// program is, with both lengths of a compressed one.
TEST_F(PatchmakerCli, CompressedByDefaultPlainOnRequest) {
  const std::string base = " " + f("old") + " " + f("new") + " --applier " + quote(SELFPATCH_PATH);
  Result c = patchmaker("create" + base + " -o " + f("packed"));
  ASSERT_EQ(c.code, 0) << c.out;
  EXPECT_NE(c.out.find("compressed at level 19"), std::string::npos) << c.out;
  c = patchmaker("create -q --plain" + base + " -o " + f("plain"));
  ASSERT_EQ(c.code, 0) << c.out;
  c = patchmaker("create -q --level 1" + base + " -o " + f("fast"));
  ASSERT_EQ(c.code, 0) << c.out;
  EXPECT_NE(patchmaker("create -q --plain --raw" + base + " -o " + f("x")).code, 0);
  EXPECT_NE(patchmaker("create -q --level 23" + base + " -o " + f("x")).code, 0);
  EXPECT_FALSE(fileExists(dir_.file("x")));

  const size_t packed = readFile(dir_.file("packed")).size();
  const size_t plain = readFile(dir_.file("plain")).size();
  EXPECT_LT(packed, plain);
  EXPECT_LE(packed, readFile(dir_.file("fast")).size());

  Result i = patchmaker("inspect " + f("packed"));
  EXPECT_EQ(i.code, 0) << i.out;
  EXPECT_NE(i.out.find("kind: compressed"), std::string::npos) << i.out;
  EXPECT_NE(i.out.find("raw patch length: "), std::string::npos) << i.out;
  Result j = patchmaker("inspect --json " + f("packed"));
  EXPECT_EQ(j.code, 0) << j.out;
  EXPECT_NE(j.out.find("\"kind\":\"compressed\",\"compressed_length\":"), std::string::npos)
      << j.out;
  EXPECT_NE(j.out.find("\"raw_length\":"), std::string::npos) << j.out;
  i = patchmaker("inspect " + f("plain"));
  EXPECT_NE(i.out.find("kind: plain"), std::string::npos) << i.out;
  j = patchmaker("inspect --json " + f("plain"));
  EXPECT_NE(j.out.find("\"kind\":\"plain\""), std::string::npos) << j.out;

  writeFile(dir_.file("target"), old_);
  for (const char* program : {"packed", "plain", "fast"}) {
    SCOPED_TRACE(program);
    Result v = patchmaker("verify " + f(program) + " " + f("target"));
    EXPECT_EQ(v.code, 0) << v.out;
    EXPECT_NE(v.out.find(std::string(program) == "plain" ? "kind: plain" : "kind: compressed"),
              std::string::npos)
        << v.out;
  }
  Result a = sh(f("fast") + " " + f("target"));
  EXPECT_EQ(a.code, 0) << a.out;
  EXPECT_TRUE(readFile(dir_.file("target")) == new_);

  // A flipped byte in the compressed patch: inspect, verify and the program itself refuse it.
  Bytes bad = readFile(dir_.file("packed"));
  bad[bad.size() - 200] ^= 0x40;
  writeFile(dir_.file("bad"), bad);
  chmod(dir_.file("bad").c_str(), 0755);
  writeFile(dir_.file("target"), old_);
  i = patchmaker("inspect " + f("bad"));
  EXPECT_EQ(i.code, 1) << i.out;
  EXPECT_NE(i.out.find("damaged compressed patch"), std::string::npos) << i.out;
  Result v = patchmaker("verify " + f("bad") + " " + f("target"));
  EXPECT_EQ(v.code, 1) << v.out;
  EXPECT_NE(v.out.find("damaged"), std::string::npos) << v.out;
  a = sh(f("bad") + " " + f("target"));
  EXPECT_EQ(a.code, 1) << a.out;
  EXPECT_NE(a.out.find("ERROR: damaged patch file"), std::string::npos) << a.out;
  EXPECT_TRUE(readFile(dir_.file("target")) == old_);
}

TEST_F(PatchmakerCli, RawPatchInspectAndDamage) {
  Result c = patchmaker("create -q --raw " + f("old") + " " + f("new") + " -o " + f("raw"));
  ASSERT_EQ(c.code, 0) << c.out;
  EXPECT_EQ(c.out, "");
  Bytes raw = readFile(dir_.file("raw"));
  EXPECT_EQ(raw[0], 0x33);  // starts with the header

  Result j = patchmaker("inspect --json --commands " + f("raw"));
  EXPECT_EQ(j.code, 0) << j.out;
  EXPECT_NE(j.out.find("\"valid\":true"), std::string::npos) << j.out;
  EXPECT_NE(j.out.find("\"patch_start\":0"), std::string::npos) << j.out;
  EXPECT_NE(j.out.find("\"kind\":\"End\""), std::string::npos) << j.out;

  writeFile(dir_.file("target"), old_);
  Result v = patchmaker("verify " + f("raw") + " " + f("target"));
  EXPECT_EQ(v.code, 0) << v.out;

  // Cut out one byte in the middle of the body, footer kept consistent: the commands after it
  // no longer line up.
  Bytes cut = raw;
  cut.erase(cut.begin() + long(cut.size() / 2));
  storeLE(cut.data() + cut.size() - FOOTER_SIZE, cut.size(), FOOTER_SIZE);
  writeFile(dir_.file("cut"), cut);
  Result i = patchmaker("inspect " + f("cut"));
  EXPECT_EQ(i.code, 1) << i.out;
  EXPECT_NE(i.out.find("damaged patch"), std::string::npos) << i.out;
  EXPECT_NE(i.out.find("at offset"), std::string::npos) << i.out;
  v = patchmaker("verify " + f("cut") + " " + f("target"));
  EXPECT_EQ(v.code, 1) << v.out;
  EXPECT_NE(v.out.find("damaged"), std::string::npos) << v.out;
  EXPECT_TRUE(readFile(dir_.file("target")) == old_);

  writeFile(dir_.file("junk"), randomBytes(1000, 3));
  i = patchmaker("inspect " + f("junk"));
  EXPECT_EQ(i.code, 1) << i.out;
  EXPECT_NE(i.out.find("not a patch"), std::string::npos) << i.out;
}

// Hand-made raw patches: inspect, verify and the patch program must all call each one damaged,
// or none of them. The applier's rules for operands (offsets and ends inside 2^63 - 1, relative
// Writes inside the file) are the ones inspect must apply too.
TEST_F(PatchmakerCli, InspectVerifyAndApplierAgree) {
  const int64_t P62 = int64_t(1) << 62, MAX = INT64_MAX;
  const uint8_t REL8 = encodeWriteOpcode(8, 1, true), ABS8 = encodeWriteOpcode(8, 1, false);
  const Bytes target(200, 0);
  // A head Check over [100, 110) that the target does not hold; then the position the apply
  // starts from is 110, which inspect cannot know.
  Bytes expected = target;
  expected[109] = 0xAA;
  const Digest headDigest = sha256(expected.data() + 100, 10);
  struct Case {
    const char* name;
    PatchBuilder patch;
    bool damaged;
  } cases[] = {
      {"Move of 2^62 from 2^62 to 2^62 + 1", PatchBuilder().move(P62, P62 + 1, P62).end(), true},
      {"Fill at 2^62 of 2^62", PatchBuilder().fill(P62, P62, 0).end(), true},
      {"relative Write past 2^63",
       PatchBuilder().fill(P62, 0, 0).write(REL8, uint64_t(P62 + 5), {1}).end(), true},
      {"relative Write past 2^63 after an absolute one",
       PatchBuilder().write(ABS8, uint64_t(P62), {1}).write(REL8, uint64_t(P62), {1}).end(), true},
      {"relative Write past 2^63 from any start",
       PatchBuilder().check(100, 10, headDigest).write(REL8, uint64_t(MAX), {1, 2}).end(), true},
      {"relative Write before byte 0 without head Checks",
       PatchBuilder().write(REL8, uint64_t(-1), {1}).end(), true},
      {"Write ending past 2^63 - 1", PatchBuilder().write(ABS8, uint64_t(MAX), {1}).end(), true},
      {"head Check reaching past 2^63 - 1",
       PatchBuilder().check(uint64_t(MAX - 10), 100, headDigest).end(), true},
      {"Move with a negative source", PatchBuilder().move(uint64_t(-4), 0, 4).end(), true},
      {"unknown command", PatchBuilder().raw({0x05}).end(), true},
      {"no End", PatchBuilder().fill(0, 4, 1), true},
      {"relative Write back into a Fill",
       PatchBuilder().fill(0, 10, 7).write(REL8, uint64_t(-5), {1, 2, 3}).end(), false},
      {"Move, Resize and Write", PatchBuilder().move(0, 8, 4).resize(16).writeAt(2, {9}).end(),
       false},
      {"relative Write back from the head Check's position",
       PatchBuilder().check(100, 10, headDigest).write(REL8, uint64_t(-1), {0xAA}).end(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes raw = c.patch.build();
    writeFile(dir_.file("raw"), raw);
    Result i = patchmaker("inspect " + f("raw"));
    EXPECT_EQ(i.code, c.damaged ? 1 : 0) << i.out;
    EXPECT_EQ(i.out.find("damaged patch") != std::string::npos, c.damaged) << i.out;

    writeFile(dir_.file("target"), target);
    Result v = patchmaker("verify " + f("raw") + " " + f("target"));
    EXPECT_EQ(v.out.find("refused: damaged patch") != std::string::npos, c.damaged) << v.out;
    EXPECT_EQ(v.code, c.damaged ? 1 : 0) << v.out;

    Bytes program = readFile(SELFPATCH_PATH);
    program.insert(program.end(), raw.begin(), raw.end());
    writeFile(dir_.file("prog"), program);
    chmod(dir_.file("prog").c_str(), 0755);
    Result a = sh(f("prog") + " " + f("target"));
    bool refused = a.out.find("ERROR: damaged patch file") != std::string::npos ||
                   a.out.find("ERROR: unknown patch command") != std::string::npos;
    EXPECT_EQ(refused, c.damaged) << a.out;
    EXPECT_EQ(a.code, c.damaged ? 1 : 0) << a.out;
    if (c.damaged) {
      EXPECT_TRUE(readFile(dir_.file("target")) == target);
    }
  }
}

TEST_F(PatchmakerCli, IdenticalFilesAreSaidSo) {
  Result c = patchmaker("create --raw " + f("old") + " " + f("old") + " -o " + f("same"));
  ASSERT_EQ(c.code, 0) << c.out;
  EXPECT_NE(c.out.find("identical"), std::string::npos) << c.out;
  // Header, End, footer and the block that names the one file this patch accepts.
  const size_t pieces = pieceCount(int64_t(old_.size()), choosePieceSize(int64_t(old_.size())));
  EXPECT_EQ(readFile(dir_.file("same")).size(),
            MIN_PATCH_LENGTH + extensionBlockSize(pieces, pieces));
}

TEST_F(PatchmakerCli, FailuresNameTheFileAndLeaveNoOutput) {
  // A wrong command line is a usage error (exit 2), a run that fails exits 1.
  struct Case {
    const char* name;
    std::string args, mention;
    int code;
  } cases[] = {
      {"missing OLD", "create --raw " + f("nope") + " " + f("new") + " -o " + f("o1"), "nope", 2},
      {"output directory missing",
       "create --raw " + f("old") + " " + f("new") + " -o " + f("no/dir/o2"), "no/dir/o2", 1},
      {"applier missing",
       "create " + f("old") + " " + f("new") + " -o " + f("o3") + " --applier " + f("nope"), "nope",
       2},
      {"unknown platform", "create " + f("old") + " " + f("new") + " -o " + f("o3") + " --for mac",
       "mac", 2},
      {"platform and applier",
       "create " + f("old") + " " + f("new") + " -o " + f("o3") + " --for linux --applier " +
           quote(SELFPATCH_PATH),
       "excludes", 2},
      {"no subcommand", "", "Subcommands:", 2},
      {"unknown subcommand", "frobnicate", "unknown command frobnicate", 2},
      {"verify without target", "verify " + f("old"), "FILE is required", 2},
      {"verify of a directory", "verify " + f("old") + " " + quote(dir_.path()), "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = patchmaker(c.args);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_NE(r.out.find(c.mention), std::string::npos) << r.out;
  }
  EXPECT_FALSE(fileExists(dir_.file("o1")));
  EXPECT_FALSE(fileExists(dir_.file("o3")));
  Result ls = sh("ls -A " + quote(dir_.path()));
  EXPECT_EQ(ls.out.find(".tmp-"), std::string::npos) << ls.out;

  for (const char* sub : {"create", "inspect", "verify"}) {
    Result h = patchmaker(std::string(sub) + " --help");
    EXPECT_EQ(h.code, 0) << sub;
    EXPECT_NE(h.out.find("Usage"), std::string::npos) << h.out;
  }
  Result v = patchmaker("--version");
  EXPECT_EQ(v.code, 0) << v.out;
  EXPECT_EQ(v.out.rfind("patchmaker 1.", 0), 0u) << v.out;
}

// Without --applier, create takes the applier of --for (Windows unless told otherwise) from
// beside patchmaker, or from the build tree patchmaker was built in; when there is none it names
// the places it looked at.
TEST_F(PatchmakerCli, ApplierOfThePlatformAsked) {
  const std::string args = " " + f("old") + " " + f("new") + " -o " + f("prog");
  // From the build tree.
  Result c = patchmaker("create --for linux" + args);
  ASSERT_EQ(c.code, 0) << c.out;
  EXPECT_NE(c.out.find("(the Linux applier)"), std::string::npos) << c.out;
  writeFile(dir_.file("target"), old_);
  Result a = sh(f("prog") + " " + f("target"));
  EXPECT_EQ(a.code, 0) << a.out;
  EXPECT_TRUE(readFile(dir_.file("target")) == new_);

  // Installed: a patchmaker alone in a folder finds nothing, and says where it looked.
  std::string bin = dir_.file("bin");
  ASSERT_EQ(sh("mkdir " + quote(bin) + " && cp " + quote(PATCHMAKER_PATH) + " " + quote(bin)).code,
            0);
  const std::string installed = quote(bin + "/patchmaker");
  for (const char* platform : {"linux", "windows"}) {
    SCOPED_TRACE(platform);
    Result r = sh(installed + " create --for " + platform + args);
    EXPECT_EQ(r.code, 1) << r.out;
    const std::string name = std::string(platform) == "linux" ? "/selfpatch)" : "/selfpatch.exe)";
    EXPECT_NE(r.out.find("applier found (looked for " + bin + name), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--applier"), std::string::npos) << r.out;
  }
  EXPECT_FALSE(fileExists(dir_.file("prog.tmp")));

  // Beside it: the default is the Windows one, and only an applier of that platform: random
  // bytes and the Linux applier under the Windows one's name are refused, a marked stand-in is
  // taken.
  const std::string beside = bin + "/selfpatch.exe";
  writeFile(beside, randomBytes(3000, 5));
  Result r = sh(installed + " create -f" + args);
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_EQ(r.out, "patchmaker: " + beside +
                       " is not a selfpatch applier (it carries no applier mark): name selfpatch "
                       "or selfpatch.exe as built from this project; nothing written\n");
  writeFile(beside, readFile(SELFPATCH_PATH));
  r = sh(installed + " create -f" + args);
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_EQ(r.out, "patchmaker: " + beside +
                       " is the linux applier, not the windows one: name the windows one with "
                       "--applier; nothing written\n");
  Bytes exe = randomBytes(3000, 5);
  const Bytes mark = applierMark();
  exe.insert(exe.end(), mark.begin(), mark.end());
  writeFile(beside, exe);
  const Bytes before = readFile(dir_.file("prog"));
  Result w = sh(installed + " create" + args);
  EXPECT_EQ(w.code, 1) << w.out;  // prog is there from the first create
  EXPECT_TRUE(readFile(dir_.file("prog")) == before);
  w = sh(installed + " create --force" + args);
  ASSERT_EQ(w.code, 0) << w.out;
  EXPECT_NE(w.out.find(beside + " (the Windows applier)"), std::string::npos) << w.out;
  Bytes prog = readFile(dir_.file("prog"));
  ASSERT_GT(prog.size(), exe.size());
  EXPECT_TRUE(Bytes(prog.begin(), prog.begin() + long(exe.size())) == exe);
}

// Disk full while writing: no half-written OUT is left behind. Needs a small tmpfs (root).
TEST_F(PatchmakerCli, DiskFullLeavesNoOutput) {
  std::string mnt = dir_.file("small");
  sh("mkdir -p " + quote(mnt));
  if (sh("mount -t tmpfs -o size=32k tmpfs " + quote(mnt)).code != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  Result c = patchmaker("create " + f("old") + " " + f("new") + " -o " + quote(mnt + "/prog") +
                        " --applier " + quote(SELFPATCH_PATH));
  Result ls = sh("ls -A " + quote(mnt));
  sh("umount " + quote(mnt));
  EXPECT_EQ(c.code, 1) << c.out;
  EXPECT_NE(c.out.find("No space left"), std::string::npos) << c.out;
  EXPECT_EQ(ls.out, "") << ls.out;
}

// The Windows applier runs the maker's patches under Wine. The Windows suite
// (scripts/test-win32.sh) runs this test with the exe, the Wine runner that dismisses the
// outcome box, and a Wine prefix; elsewhere it is skipped.
TEST_F(PatchmakerCli, WindowsApplierUnderWine) {
  const char* exe = getenv("SELFPATCH_APPLIER");
  const char* runner = getenv("SELFPATCH_RUNNER");
  if (exe == nullptr || runner == nullptr)
    GTEST_SKIP() << "run by scripts/test-win32.sh (needs SELFPATCH_APPLIER and SELFPATCH_RUNNER)";
  std::mt19937_64 rng(77);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    Bytes neu = old_;
    std::rotate(neu.begin(), neu.begin() + long(rng() % neu.size()), neu.end());
    neu.resize(size_t(long(neu.size()) + (k - 1) * 3000), 7);
    writeFile(dir_.file("new"), neu);
    // Compressed programs, and one plain.
    Result c = patchmaker("create -q -f " + f("old") + " " + f("new") + " -o " + f("prog.exe") +
                          " --applier " + quote(exe) + (k == 2 ? " --plain" : ""));
    ASSERT_EQ(c.code, 0) << c.out;
    writeFile(dir_.file("target"), old_);
    Result a = sh("cd " + quote(dir_.path()) + " && " + quote(runner) + " ./prog.exe target");
    EXPECT_EQ(a.code, 0) << a.out;
    EXPECT_TRUE(readFile(dir_.file("target")) == neu);
  }
}

}  // namespace
}  // namespace selfpatch::test

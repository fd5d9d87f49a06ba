// `patchmaker adopt`: a patch made without the extension block (by our encoder, by hand, carried
// by another program, compressed) comes out as the same commands with the block, which the
// built applier applies, refusing any other file, and whose stopped run a rerun finishes; and
// what adopt refuses, with its exact words and code, every file left as it was.
#include <dirent.h>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/maker/maker_support.h"
#include "tests/program_runner.h"
#include "tests/small_tmpfs.h"

namespace selfpatch::test {
namespace {

struct Printed {
  int code = -1;
  std::string out, err;
};


// The raw patch without its extension block, as a patch made elsewhere comes: the block cut out
// from before the footer, the header's length and the footer set for what is left.
Bytes withoutBlock(const Bytes& raw) {
  const size_t blockLength = size_t(loadLE(raw.data() + raw.size() - FOOTER_SIZE - 16, 8));
  Bytes out(raw.begin(), raw.end() - FOOTER_SIZE - long(blockLength));
  storeLE(out.data() + 8, out.size(), 8);  // L - 8, the footer yet to come
  uint8_t footer[FOOTER_SIZE];
  storeLE(footer, out.size() + FOOTER_SIZE, FOOTER_SIZE);
  out.insert(out.end(), footer, footer + FOOTER_SIZE);
  return out;
}

class Adopt : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937_64 rng(77);
    old_ = structuredBytes(300000, rng);
    new_ = old_;
    Bytes ins = randomBytes(900, 5);
    new_.insert(new_.begin() + 20000, ins.begin(), ins.end());
    new_.erase(new_.begin() + 150000, new_.begin() + 160000);
    for (size_t i = 200000; i < 203000; i += 7) new_[i] ^= 0x41;
    writeFile(d("old"), old_);
    writeFile(d("new"), new_);
  }

  std::string d(const std::string& name) const { return dir_.file(name); }
  std::string f(const std::string& name) const { return quote(d(name)); }

  // patchmaker ARGS with standard output and error apart.
  Printed patchmaker(const std::string& args) const {
    Result r = sh("{ " + quote(PATCHMAKER_PATH) + " " + args + " 2>" + f(".err") + "; }");
    Bytes e = readFile(d(".err"));
    unlink(d(".err").c_str());
    return {r.code, r.out, std::string(e.begin(), e.end())};
  }

  // The patch create makes of old and new, with its block, and the same without it.
  Bytes created() const {
    Printed c = patchmaker("create -q -j 2 --raw " + f("old") + " " + f("new") + " -o " +
                           f("created.raw") + " -f");
    EXPECT_EQ(c.code, 0) << c.err;
    return readFile(d("created.raw"));
  }

  TempDir dir_;
  Bytes old_, new_;
};

// Adopting what create writes, its block cut off, gives back create's bytes: the commands are
// kept byte for byte and the block is the one the maker writes.
TEST_F(Adopt, GivesBackTheBlockCreateWrites) {
  const Bytes withBlock = created();
  writeFile(d("bare.raw"), withoutBlock(withBlock));
  Printed a = patchmaker("adopt --raw " + f("bare.raw") + " " + f("old") + " -o " + f("again"));
  ASSERT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(a.err, "");
  EXPECT_EQ(a.out, d("again") + ": the patch of " + d("bare.raw") + " with the extension block, " +
                       std::to_string(withBlock.size()) + " bytes: for " + d("old") +
                       " (300000 bytes), making a file of " + std::to_string(new_.size()) +
                       " bytes\n");
  EXPECT_TRUE(readFile(d("again")) == withBlock);
  // To standard output the same bytes, the summary beside them on standard error.
  a = patchmaker("adopt --raw " + f("bare.raw") + " " + f("old") + " -o - > " + f("piped"));
  EXPECT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(a.err.rfind("standard output: the patch of ", 0), 0u) << a.err;
  EXPECT_TRUE(readFile(d("piped")) == withBlock);
}

// Patches made elsewhere, in every shape, adopted into every kind of output, then run by the
// built applier: each makes the new file, and refuses a file that is not exactly the old one,
// which the patch without the block would have changed.
TEST_F(Adopt, AdoptedPatchesApplyThroughTheBuiltApplier) {
  // By hand: Checks of the result, a Move toward the start, a Fill, Writes, a grown end.
  PatchBuilder cmds;
  cmds.move(5000, 1000, 100000).fill(200, 300, 0x7E).writeAt(400, randomBytes(5000, 3));
  cmds.writeAt(old_.size() + 100, randomBytes(3000, 4)).end();
  Bytes handMade;
  const Bytes handBare = withChecks(old_, cmds, {{0, 256}, {50000, 256}}, &handMade).build();
  const Bytes ours = makePatch(old_, new_);
  ASSERT_EQ(ours, withoutBlock(created())) << "our encoder without the block is create's patch";
  struct Source {
    const char* name;
    Bytes bytes, result;
  } sources[] = {
      {"our encoder, raw", ours, new_},
      {"by hand, raw", handBare, handMade},
      {"another program's", carrier(ours, 3001), new_},
      {"another program's, compressed", carrier(compressPatch(handBare), 2000), handMade},
  };
  struct Kind {
    const char* name;
    std::string options;
  } kinds[] = {
      {"raw", "--raw"},
      {"compressed program", "--level 3 --applier " + quote(SELFPATCH_PATH)},
      {"plain program", "--for linux --plain"},
  };
  Bytes wrong = old_;
  wrong[250000] ^= 1;  // a byte no head Check covers: only the block tells
  for (const Source& s : sources) {
    for (const Kind& k : kinds) {
      SCOPED_TRACE(std::string(s.name) + " into " + k.name);
      writeFile(d("made-elsewhere"), s.bytes);
      Printed a = patchmaker("adopt -q -f " + k.options + " " + f("made-elsewhere") + " " +
                             f("old") + " -o " + f("adopted"));
      ASSERT_EQ(a.code, 0) << a.err;
      EXPECT_EQ(a.out + a.err, "");
      EXPECT_TRUE(listing(dir_.path()) ==
                  std::set<std::string>(
                      {".", "..", "old", "new", "created.raw", "made-elsewhere", "adopted"}))
          << "a temporary file was left";
      Printed i = patchmaker("inspect " + f("adopted"));
      EXPECT_EQ(i.code, 0) << i.err;
      EXPECT_NE(i.out.find("\nextension block: "), std::string::npos) << i.out;

      TempDir run;
      PatchProgram program(run.path(), run.file("update"));
      if (std::string(k.name) == "raw") {
        program.make(SELFPATCH_PATH, readFile(d("adopted")));
      } else {
        writeFile(program.exe(), readFile(d("adopted")));
        chmod(program.exe().c_str(), 0755);
      }
      writeFile(run.file("t.bin"), old_);
      ProgramResult r = program.run({"t.bin"}, 300);
      EXPECT_EQ(r.exitCode, 0) << r.out;
      EXPECT_EQ(r.err.rfind("完成\n", 0), 0u) << r.err;
      EXPECT_TRUE(readFile(run.file("t.bin")) == s.result);
      writeFile(run.file("w.bin"), wrong);
      r = program.run({"w.bin"}, 300);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.out, "ERROR: w.bin does not match this patch\n\n");
      EXPECT_TRUE(readFile(run.file("w.bin")) == wrong);
    }
  }
}

// A run of the adopted program stopped midway (the disk full as the file grows, after a Move
// has overwritten what it read) keeps its journal beside the file; the rerun finishes from it
// and removes it.
TEST_F(Adopt, AStoppedRunOfTheAdoptedProgramIsFinishedByARerun) {
  PatchBuilder cmds;
  cmds.move(4096, 0, int64_t(old_.size()) - 4096).writeAt(old_.size() - 4096, randomBytes(4096, 6));
  cmds.writeAt(old_.size(), randomBytes(40000, 7)).end();
  Bytes after;
  writeFile(d("bare"), withChecks(old_, cmds, {{0, 256}, {100000, 256}}, &after).build());
  Printed a = patchmaker("adopt -q --for linux " + f("bare") + " " + f("old") + " -o " + f("up"));
  ASSERT_EQ(a.code, 0) << a.err;

  TempDir run;
  PatchProgram program(run.path(), run.file("update"));
  writeFile(program.exe(), readFile(d("up")));
  chmod(program.exe().c_str(), 0755);
  writeFile(run.file("t.bin"), old_);
  const std::set<std::string> alone = {".", "..", "update", "t.bin", ".stdout", ".stderr"};
  ProgramResult r = program.run({"t.bin"}, 300, int64_t(old_.size()) + 8192);
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(r.out.rfind("ERROR: write file t.bin failed\n\n", 0), 0u) << r.out;
  EXPECT_FALSE(readFile(run.file("t.bin")) == old_) << "the run stopped before any change";
  EXPECT_EQ(listing(run.path()).size(), alone.size() + 1) << "no journal beside the file";
  r = program.run({"t.bin"}, 300);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.err.rfind("完成\n", 0), 0u) << r.err;
  EXPECT_TRUE(readFile(run.file("t.bin")) == after);
  EXPECT_TRUE(listing(run.path()) == alone) << "the journal stayed";
}

// What adopt refuses, told on standard error in these words; no file is written, made or
// removed, nothing is left in the folder.
TEST_F(Adopt, Refusals) {
  const Bytes withBlock = created();
  writeFile(d("bare"), withoutBlock(withBlock));
  writeFile(d("junk"), randomBytes(5000, 9));
  // A Write of 100 bytes with 20 of them before the footer.
  const Bytes cut = PatchBuilder().raw({0x10, 0x00, 0x63}).raw(randomBytes(20, 11)).build();
  writeFile(d("cut"), cut);
  writeFile(d("other"), randomBytes(old_.size(), 10));
  writeFile(d("exists"), {'k'});

  const std::string nothing = "; nothing written\n";
  auto adopt = [&](const std::string& patch, const std::string& old, const std::string& more) {
    return "adopt --raw " + f(patch) + " " + f(old) + " -o " + f("out") + more;
  };
  struct Case {
    const char* name;
    std::string args, err;
    int code;
  } cases[] = {
      {"not for this file", adopt("bare", "other", ""),
       "patchmaker: " + d("bare") + " does not apply to " + d("other") +
           ": that is not the file it was made for (its head checks would not match)" + nothing,
       1},
      {"already patched", adopt("bare", "new", ""),
       "patchmaker: " + d("bare") + " does not apply to " + d("new") +
           ": that file is already patched by it (its head checks all match); adopt needs the "
           "file as it was before the patch" +
           nothing,
       1},
      {"has the block", adopt("created.raw", "old", ""),
       "patchmaker: " + d("created.raw") +
           " already carries the extension block: it is checked whole and resumable as it is" +
           nothing,
       1},
      {"not a patch", adopt("junk", "old", ""),
       "patchmaker: " + d("junk") + ": not a patch: the footer points outside the file" + nothing,
       1},
      {"damaged", adopt("cut", "old", ""),
       "patchmaker: " + d("cut") + ": damaged patch: the command is cut short at offset 16" +
           nothing,
       1},
      {"output is OLD", "adopt --raw " + f("bare") + " " + f("old") + " -o " + f("old"),
       "patchmaker: refusing to write " + d("old") + ": it is the same file as OLD (" + d("old") +
           ")" + nothing,
       1},
      {"output is PROGRAM", "adopt --raw -f " + f("bare") + " " + f("old") + " -o " + f("bare"),
       "patchmaker: refusing to write " + d("bare") + ": it is the same file as PROGRAM (" +
           d("bare") + ")" + nothing,
       1},
      {"output exists", "adopt --raw " + f("bare") + " " + f("old") + " -o " + f("exists"),
       "patchmaker: refusing to write " + d("exists") +
           ": it exists; pass -f (--force) to replace it" + nothing,
       1},
      {"not our applier",
       "adopt --applier " + f("junk") + " " + f("bare") + " " + f("old") + " -o " + f("out"),
       "patchmaker: " + d("junk") +
           " is not a selfpatch applier (it carries no applier mark): name selfpatch or "
           "selfpatch.exe as built from this project" +
           nothing,
       1},
      {"program to standard output", "adopt " + f("bare") + " " + f("old") + " -o -",
       "patchmaker: -o - writes the raw patch to standard output and needs --raw: a patch "
       "program is a file to run" +
           nothing,
       2},
  };
  std::set<std::string> before = listing(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes oldBytes = readFile(d("old")), bareBytes = readFile(d("bare"));
    Printed p = patchmaker(c.args + " > " + f("stdout"));
    EXPECT_EQ(p.code, c.code);
    EXPECT_EQ(p.err, c.err);
    EXPECT_TRUE(readFile(d("stdout")).empty());
    unlink(d("stdout").c_str());
    EXPECT_TRUE(listing(dir_.path()) == before) << "a file was made or removed";
    EXPECT_TRUE(readFile(d("old")) == oldBytes && readFile(d("bare")) == bareBytes);
    EXPECT_TRUE(readFile(d("exists")) == Bytes{'k'});
  }
}

// The copy of OLD needs room in the temporary folder, for OLD and for what the patch grows it
// to: a real small disk, told before anything is copied.
TEST_F(Adopt, NoRoomForTheCopyIsToldBeforeCopying) {
  SmallTmpfs small(d("small"), "1m");
  if (!small.mounted()) GTEST_SKIP() << small.error();
  Bytes big = randomBytes(2500000, 3);
  writeFile(d("big"), big);
  PatchBuilder grow;
  grow.writeAt(0, {1, 2, 3}).resize(1600000).end();
  Bytes grown;
  writeFile(d("grows"), withChecks(old_, grow, {{0, 256}}, &grown).build());
  writeFile(d("overwrite"), PatchBuilder().writeAt(10, {9}).end().build());
  struct Case {
    const char* name;
    std::string patch, old;
    int need;
  } cases[] = {
      {"OLD larger than the room", "overwrite", "big", 3},
      {"the patch grows it past the room", "grows", "old", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Printed p = patchmaker("adopt --raw " + f(c.patch) + " " + f(c.old) + " -o " + f("out") +
                           " --temp-dir " + f("small"));
    EXPECT_EQ(p.code, 1);
    EXPECT_EQ(p.err,
              "patchmaker: adopting needs " + std::to_string(c.need) + " MiB free in " +
                  d("small") +
                  " for a copy of OLD as the patch makes it, and 1 MiB are free: free some "
                  "room there or name a folder with more with --temp-dir; nothing written\n");
    EXPECT_FALSE(fileExists(d("out")));
    EXPECT_TRUE(listing(d("small")) == std::set<std::string>({".", ".."}));
  }
  // With room elsewhere the same adopt goes through.
  Printed p = patchmaker("adopt -q --raw " + f("grows") + " " + f("old") + " -o " + f("out"));
  EXPECT_EQ(p.code, 0) << p.err;
  Bytes after;
  EXPECT_EQ(applyPatchFile(dir_, d("out"), old_, &after), PatchApplier::Outcome::APPLIED);
  EXPECT_TRUE(after == grown);
}

}  // namespace
}  // namespace selfpatch::test

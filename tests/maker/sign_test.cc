// Signed patch programs from the publisher's side: patchmaker pads Windows programs for
// signing (--for windows and an --applier that is one; plain and compressed), `patchmaker sign`
// signs through osslsigncode with a throwaway certificate, the signature verifies, inspect names
// the signer, and the signed program still applies (in process here; selfpatch.exe under Wine when
// scripts/test-win32.sh runs this suite).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "engine/format/container_format.h"
#include "tests/maker/maker_support.h"
#include "tests/pe_fixture.h"

namespace selfpatch::test {
namespace {

// Goes by the exit status of the shell's `command -v`, with the path it prints thrown away. The
// name is put into the command unquoted, so it has to be a plain word.
bool installed(const char* tool) {
  return sh(std::string("command -v ") + tool + " >/dev/null").code == 0;
}

// GoogleTest builds a new fixture for each test, so each starts with its own directory holding
// `old`, `new` and `applier.exe`, and may overwrite files there without touching another test's.
class PatchmakerSign : public ::testing::Test {
 protected:
  void SetUp() override {
    // The seed is fixed, so the generator yields the same sequence in every run.
    std::mt19937_64 rng(14);
    old_ = structuredBytes(90000, rng);
    new_ = old_;
    Bytes ins = randomBytes(300, 3);
    // What follows offset 20000 in OLD lies 300 bytes further on in NEW: the byte at 25000 is
    // found at 25300.
    new_.insert(new_.begin() + 20000, ins.begin(), ins.end());
    writeFile(dir_.file("old"), old_);
    writeFile(dir_.file("new"), new_);
    // A Windows program whose length is no multiple of 8, marked as an applier.
    Bytes image = minimalPe();
    // 1001 is 125 * 8 + 1, so the filler moves the length by one modulo 8. The mark then adds its
    // own length, which is why the assert below looks at the finished image.
    image.resize(image.size() + 1001, 0xCC);
    const Bytes mark = applierMark();
    image.insert(image.end(), mark.begin(), mark.end());
    ASSERT_NE(image.size() % 8, 0u);
    writeFile(dir_.file("applier.exe"), image);
  }
  // The path comes back quoted for use in shell commands. Code that opens the file itself needs
  // `dir_.file(name)` instead, since there the quotes would become part of the name.
  std::string f(const std::string& name) const { return quote(dir_.file(name)); }
  // `args` reaches the shell as it stands, so callers quote the paths in it.
  Result patchmaker(const std::string& args) const {
    return sh(quote(PATCHMAKER_PATH) + " " + args);
  }
  // `applier` is a full path and is quoted here, while `out` is a name inside the test's
  // directory. `options` goes in raw and so can carry several flags.
  Result create(const std::string& applier, const std::string& out,
                const std::string& options = "") const {
    return patchmaker("create -q " + options + " " + f("old") + " " + f("new") + " -o " + f(out) +
                      " --applier " + quote(applier));
  }
  // A throwaway self-signed code-signing certificate, c.pem and k.pem.
  void makeCertificate() {
    // GTEST_SKIP returns from this helper only, not from the test that called it. Callers
    // therefore check IsSkipped() straight afterwards and return themselves.
    if (!installed("osslsigncode") || !installed("openssl"))
      GTEST_SKIP() << "needs osslsigncode and openssl (scripts/test-win32.sh installs them)";
    // `-nodes` leaves the key without a passphrase, so signing never stops to ask for one. Being
    // self-signed, c.pem can also serve as the `-CAfile` when the signature is verified.
    Result r = sh("cd " + quote(dir_.path()) +
                  " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem "
                  "-days 2 -subj '/CN=selfpatch test publisher/O=Example' "
                  "-addext extendedKeyUsage=codeSigning");
    ASSERT_EQ(r.code, 0) << r.out;
  }
  // Without `-o` the program is signed in place, so a test that needs the unsigned bytes has to
  // read them first.
  Result sign(const std::string& program) const {
    return patchmaker("sign " + f(program) + " --cert " + f("c.pem") + " --key " + f("k.pem") +
                      " --name Update");
  }

  TempDir dir_;
  // The same bytes as the files `old` and `new`, kept in memory to feed the applier and to compare
  // its results with.
  Bytes old_, new_;
};

// The bytes a compressed program's container takes at its end, read from its trailer.
uint64_t containerLength(const Bytes& program) {
  // Takes the trailer to be the last TRAILER_SIZE bytes, so this fits only an unsigned program at
  // least that long: signing appends data after the trailer.
  const uint8_t* t = program.data() + program.size() - TRAILER_SIZE;
  EXPECT_EQ(loadLE(t + 24, 8), CONTAINER_MAGIC_STREAMS);
  // The word at 8 is a length in bytes and the word at 0 a number of index entries. With 5000 and
  // 3 the container takes 5000 + 3 * STREAM_INDEX_ENTRY_SIZE + TRAILER_SIZE bytes. Padding in
  // front of it is not counted, which lets the test work the padding out by subtraction.
  return loadLE(t + 8, 8) + loadLE(t, 8) * STREAM_INDEX_ENTRY_SIZE + TRAILER_SIZE;
}

TEST_F(PatchmakerSign, WindowsProgramsArePaddedNativeOnesNot) {
  // The Windows applier both ways: named, and found beside patchmaker by --for windows.
  const std::string bin = dir_.file("bin");
  ASSERT_EQ(
      sh("mkdir " + quote(bin) + " && cp " + quote(PATCHMAKER_PATH) + " " + f("applier.exe") + " " +
         quote(bin) + " && mv " + quote(bin + "/applier.exe") + " " + quote(bin + "/selfpatch.exe"))
          .code,
      0);
  // Ends in `-o ` so that each command only has to append its output name; the plain and the
  // compressed cases share it.
  const std::string args = " -q " + f("old") + " " + f("new") + " -o ";
  // Plain programs: the padding measured on the patch.
  ASSERT_EQ(create(dir_.file("applier.exe"), "win.exe", "--plain").code, 0);
  Result found =
      sh(quote(bin + "/patchmaker") + " create --plain --for windows" + args + f("found.exe"));
  ASSERT_EQ(found.code, 0) << found.out;
  ASSERT_EQ(patchmaker("create --plain --for linux" + args + f("native")).code, 0);
  // The patch with no program around it gives the length and bytes against which the plain
  // programs are measured.
  ASSERT_EQ(patchmaker("create --raw" + args + f("raw")).code, 0);
  const Bytes raw = readFile(dir_.file("raw")), applier = readFile(dir_.file("applier.exe"));
  for (const char* name : {"win.exe", "found.exe"}) {
    SCOPED_TRACE(name);
    const Bytes win = readFile(dir_.file(name));
    EXPECT_EQ(win.size() % 8, 0u);
    // With the check above, this allows only the least padding that reaches a multiple of 8: an
    // applier of 3001 bytes and a patch of 500 make 3501, so 3 more give 3504. The sizes are
    // unsigned, so a program shorter than its parts would wrap to a huge number and fail here too.
    EXPECT_LT(win.size() - applier.size() - raw.size(), 8u);
    // The padding lies between the image and the patch, which ends the file as ever.
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), win.end() - long(raw.size())));
    Bytes after;
    EXPECT_EQ(applyPatchFile(dir_, dir_.file(name), old_, &after), PatchApplier::Outcome::APPLIED);
    EXPECT_TRUE(after == new_);
  }
  // An exact sum, so even one byte of padding in a native program fails the test.
  EXPECT_EQ(readFile(dir_.file("native")).size(), readFile(SELFPATCH_PATH).size() + raw.size());

  // Compressed programs (create's default): the padding measured on the container as written,
  // at several levels so that the container's length varies.
  for (int level : {1, 3, 19}) {
    SCOPED_TRACE(level);
    const std::string packed = "packed" + std::to_string(level);
    ASSERT_EQ(
        create(dir_.file("applier.exe"), packed + ".exe", "--level " + std::to_string(level)).code,
        0);
    const Bytes win = readFile(dir_.file(packed + ".exe"));
    // No raw file gives the compressed length, so it is read from the program's own trailer; the
    // native program below is measured from its own in the same way.
    const uint64_t container = containerLength(win);
    EXPECT_EQ(win.size() % 8, 0u);
    EXPECT_LT(win.size() - applier.size() - container, 8u);
    EXPECT_TRUE(std::equal(applier.begin(), applier.end(), win.begin()));
    Bytes after;
    EXPECT_EQ(applyPatchFile(dir_, dir_.file(packed + ".exe"), old_, &after),
              PatchApplier::Outcome::APPLIED);
    EXPECT_TRUE(after == new_);
    ASSERT_EQ(patchmaker("create --for linux --level " + std::to_string(level) + args +
                         f(packed + ".native"))
                  .code,
              0);
    const Bytes native = readFile(dir_.file(packed + ".native"));
    EXPECT_EQ(native.size(), readFile(SELFPATCH_PATH).size() + containerLength(native));
  }
}

TEST_F(PatchmakerSign, UsageErrorsExitTwo) {
  Result made = create(dir_.file("applier.exe"), "prog.exe");
  ASSERT_EQ(made.code, 0) << made.out;
  // The file only has to exist. Every case below is expected to end as a usage error, so one byte
  // serves as both certificate and key, and the test needs no openssl.
  writeFile(dir_.file("c.pem"), Bytes{'x'});
  const struct {
    const char* name;
    std::string args, mention;
  } cases[] = {
      {"no program", "sign --cert " + f("c.pem") + " --key " + f("c.pem"), "PROGRAM"},
      {"program missing",
       "sign " + f("nope.exe") + " --cert " + f("c.pem") + " --key " + f("c.pem"), "nope.exe"},
      {"no key", "sign " + f("prog.exe") + " --cert " + f("c.pem"), "--key"},
      {"certificate missing",
       "sign " + f("prog.exe") + " --cert " + f("nope") + " --key " + f("c.pem"), "nope"},
  };
  // Read once before the loop and compared once after it, so a change made by any of the cases
  // shows up.
  const Bytes before = readFile(dir_.file("prog.exe"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = patchmaker(c.args);
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_NE(r.out.find(c.mention), std::string::npos) << r.out;
  }
  EXPECT_TRUE(readFile(dir_.file("prog.exe")) == before);
  EXPECT_EQ(patchmaker("sign --help").code, 0);
}

TEST_F(PatchmakerSign, SignedProgramVerifiesNamesItsSignerAndApplies) {
  makeCertificate();
  if (IsSkipped()) return;
  ASSERT_EQ(create(dir_.file("applier.exe"), "prog.exe").code, 0);
  // Kept because signing in place further down overwrites prog.exe. These bytes show that `-o`
  // left the program alone, and their length tells where the signature should begin.
  const Bytes unsignedProgram = readFile(dir_.file("prog.exe"));
  // Into another file, which then runs as the program would; the program stays as it was.
  Result o = patchmaker("sign " + f("prog.exe") + " -o " + f("copy.exe") + " --cert " + f("c.pem") +
                        " --key " + f("k.pem"));
  ASSERT_EQ(o.code, 0) << o.out;
  EXPECT_NE(o.out.find(dir_.file("copy.exe") +
                       ": signed by CN = selfpatch test publisher, O = Example\n"),
            std::string::npos)
      << o.out;
  EXPECT_TRUE(readFile(dir_.file("prog.exe")) == unsignedProgram);
  struct stat st;
  ASSERT_EQ(stat(dir_.file("copy.exe").c_str(), &st), 0);
  // The signed copy is a new file, so its execute permission has to be set for it and does not
  // come from an existing one.
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  Bytes copied;
  EXPECT_EQ(applyPatchFile(dir_, dir_.file("copy.exe"), old_, &copied),
            PatchApplier::Outcome::APPLIED);
  EXPECT_TRUE(copied == new_);
  Result s = sign("prog.exe");
  ASSERT_EQ(s.code, 0) << s.out;
  EXPECT_NE(s.out.find("signed by CN = selfpatch test publisher, O = Example"), std::string::npos)
      << s.out;
  const Bytes signedProgram = readFile(dir_.file("prog.exe"));
  ASSERT_GT(signedProgram.size(), unsignedProgram.size());
  Result v = sh("osslsigncode verify -in " + f("prog.exe") + " -CAfile " + f("c.pem"));
  EXPECT_EQ(v.code, 0) << v.out;

  Result i = patchmaker("inspect " + f("prog.exe"));
  EXPECT_EQ(i.code, 0) << i.out;
  EXPECT_NE(i.out.find("signed by: CN = selfpatch test publisher, O = Example\n"),
            std::string::npos)
      << i.out;
  Result j = patchmaker("inspect --json " + f("prog.exe"));
  // The signature table starts exactly where the unsigned program ended. PE signature tables are
  // aligned to 8 bytes, and the padding added by create has already brought the length to such a
  // multiple, so no gap is needed.
  EXPECT_NE(j.out.find("\"signature\":{\"signed\":true,\"table_offset\":" +
                       std::to_string(unsignedProgram.size())),
            std::string::npos)
      << j.out;
  EXPECT_NE(j.out.find("\"signer\":\"CN = selfpatch test publisher, O = Example\""),
            std::string::npos)
      << j.out;
  // No patch: of a file that is no patch the JSON tells only that.
  Result u = patchmaker("inspect " + f("applier.exe") + " --json");
  EXPECT_EQ(u.code, 1);
  EXPECT_NE(u.out.find("\"valid\":false,\"problem\":\"not a patch"), std::string::npos) << u.out;
  EXPECT_EQ(u.out.find("signature"), std::string::npos) << u.out;

  writeFile(dir_.file("target"), old_);
  Result ver = patchmaker("verify " + f("prog.exe") + " " + f("target"));
  EXPECT_EQ(ver.code, 0) << ver.out;
  Bytes after;
  EXPECT_EQ(applyPatchFile(dir_, dir_.file("prog.exe"), old_, &after),
            PatchApplier::Outcome::APPLIED);
  EXPECT_TRUE(after == new_);
}

TEST_F(PatchmakerSign, FailedSigningLeavesTheProgram) {
  makeCertificate();
  if (IsSkipped()) return;
  ASSERT_EQ(create(dir_.file("applier.exe"), "prog.exe").code, 0);
  const Bytes before = readFile(dir_.file("prog.exe"));
  // OLD's bytes are no private key, so here osslsigncode does start and fails by itself, unlike
  // the next case, where it cannot be found.
  Result bad = patchmaker("sign " + f("prog.exe") + " --cert " + f("c.pem") + " --key " + f("old"));
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.out.find("osslsigncode failed"), std::string::npos) << bad.out;
  // PATH is changed for this one command. patchmaker still starts because it is called by its
  // path, but its search for osslsigncode finds nothing.
  Result missing = sh("PATH=/nonexistent " + quote(PATCHMAKER_PATH) + " sign " + f("prog.exe") +
                      " --cert " + f("c.pem") + " --key " + f("k.pem"));
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.out.find("osslsigncode is not installed"), std::string::npos) << missing.out;
  EXPECT_TRUE(readFile(dir_.file("prog.exe")) == before);
  // `grep -c` exits with 1 when it counts nothing, so the printed count is compared and not the
  // exit code. `ls -A` includes names that begin with a dot.
  EXPECT_EQ(sh("ls -A " + quote(dir_.path()) + " | grep -c patchmaker-sign").out, "0\n");
}

// selfpatch.exe itself, signed, under Wine: run by scripts/test-win32.sh.
TEST_F(PatchmakerSign, SignedWindowsApplierUnderWine) {
  const char* exe = getenv("SELFPATCH_APPLIER");
  const char* runner = getenv("SELFPATCH_RUNNER");
  if (exe == nullptr || runner == nullptr)
    GTEST_SKIP() << "run by scripts/test-win32.sh (needs SELFPATCH_APPLIER and SELFPATCH_RUNNER)";
  makeCertificate();
  if (IsSkipped()) return;
  // Each kind of program create can write: plain, and compressed (the default).
  const char* kinds[] = {"--plain", ""};
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    // The second pass writes prog.exe over the signed and cut one left by the first, hence `-f`.
    // An empty `kind` leaves create at its default, compressed.
    ASSERT_EQ(patchmaker("create -q -f " + std::string(kind) + " " + f("old") + " " + f("new") +
                         " -o " + f("prog.exe") + " --applier " + quote(exe))
                  .code,
              0);
    Result s = sign("prog.exe");
    ASSERT_EQ(s.code, 0) << s.out;
    EXPECT_EQ(sh("osslsigncode verify -in " + f("prog.exe") + " -CAfile " + f("c.pem")).code, 0);
    writeFile(dir_.file("target"), old_);
    // Changing directory first lets the program and its target be named by relative paths, with no
    // Unix absolute path handed to the Windows program.
    Result a = sh("cd " + quote(dir_.path()) + " && " + quote(runner) + " ./prog.exe target");
    EXPECT_EQ(a.code, 0) << a.out;
    EXPECT_EQ(a.out, "完成\n");
    EXPECT_TRUE(readFile(dir_.file("target")) == new_);

    // Signed, then damaged: refused, the target untouched.
    Bytes cut = readFile(dir_.file("prog.exe"));
    // Signing put its data at the end of the file, so the cut takes the last 200 bytes from there.
    cut.resize(cut.size() - 200);
    writeFile(dir_.file("prog.exe"), cut);
    // The run above turned the target into NEW. It has to be OLD again, or the final comparison
    // could not show that the refused program left it untouched.
    writeFile(dir_.file("target"), old_);
    a = sh("cd " + quote(dir_.path()) + " && " + quote(runner) + " ./prog.exe target");
    EXPECT_EQ(a.code, 1);
    EXPECT_NE(a.out.find("ERROR: not support patch file "), std::string::npos) << a.out;
    EXPECT_TRUE(readFile(dir_.file("target")) == old_);
  }
}

}  // namespace
}  // namespace selfpatch::test

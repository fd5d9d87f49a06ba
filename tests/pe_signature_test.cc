// Signed patch programs: the reader of the PE headers on fixtures built field by field, where a
// signed program's patch ends, and the applier on signed programs, whole and damaged.
#include "engine/patch/pe_signature.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>

#include "engine/format/container_format.h"
#include "engine/io/file.h"
#include "tests/pe_fixture.h"
#include "tests/run_applier.h"
#include "tests/test_support.h"

namespace selfpatch::test {
namespace {

class PeSignatureTest : public ::testing::Test {
 protected:
  std::string save(const Bytes& bytes, const char* name = "program.exe") {
    writeFile(dir_.file(name), bytes);
    return dir_.file(name);
  }
  // findCertificateTable on bytes; the table's offset, or -1 when there is none.
  int64_t tableOffset(const Bytes& bytes) {
    std::unique_ptr<File> f = openFile(save(bytes, "probe.exe").c_str(), "rb");
    CertificateTable t;
    bool found = findCertificateTable(*f, int64_t(bytes.size()), &t);
    EXPECT_EQ(found, t.size != 0);
    return found ? t.offset : -1;
  }
  int64_t patchEnd(const Bytes& bytes) {
    std::unique_ptr<File> f = openFile(save(bytes, "probe.exe").c_str(), "rb");
    int64_t end = -1;
    EXPECT_TRUE(patchEndBeforeSignature(*f, int64_t(bytes.size()), &end));
    return end;
  }

  TempDir dir_;
};

const Bytes CERTIFICATE = randomBytes(1000, 5);  // stands for the PKCS#7 blob: not parsed here

TEST_F(PeSignatureTest, FindsTheTableOnlyWhenEveryFieldAddsUp) {
  for (bool plus : {false, true}) {
    SCOPED_TRACE(plus ? "PE32+" : "PE32");
    Bytes image = minimalPe(plus);
    image.resize(image.size() + 77, 0xAB);  // an image that does not end on 8 bytes
    const Bytes signedImage = appendCertificateTable(image, CERTIFICATE, plus);
    const int64_t table = int64_t((image.size() + 7) / 8 * 8);
    const size_t sec = pe::securityEntry(plus);
    EXPECT_EQ(tableOffset(signedImage), table);
    EXPECT_EQ(tableOffset(image), -1);  // unsigned: the entry is zero

    struct Case {
      const char* what;
      std::function<void(Bytes*)> damage;
    };
    const Case cases[] = {
        {"no MZ", [](Bytes* b) { (*b)[1] = 'X'; }},
        {"e_lfanew past the end", [](Bytes* b) { pe::put(b, 0x3C, b->size() + 8, 4); }},
        {"e_lfanew 0xFFFFFFFF", [](Bytes* b) { pe::put(b, 0x3C, 0xFFFFFFFF, 4); }},
        {"e_lfanew inside the DOS header", [](Bytes* b) { pe::put(b, 0x3C, 4, 4); }},
        {"no PE signature", [](Bytes* b) { (*b)[pe::NEW_HEADER + 1] = 'X'; }},
        {"unknown optional header magic",
         [](Bytes* b) { pe::put(b, pe::OPTIONAL_HEADER, 0x107, 2); }},
        {"other format's magic",
         [plus](Bytes* b) { pe::put(b, pe::OPTIONAL_HEADER, plus ? 0x10B : 0x20B, 2); }},
        {"only four directories",
         [plus](Bytes* b) { pe::put(b, pe::directories(plus) - 4, 4, 4); }},
        {"optional header too short for entry 4",
         [plus](Bytes* b) {
           pe::put(b, pe::FILE_HEADER + 16, pe::securityEntry(plus) - pe::OPTIONAL_HEADER + 4, 2);
         }},
        {"size 0", [sec](Bytes* b) { pe::put(b, sec + 4, 0, 4); }},
        {"size below one entry header", [sec](Bytes* b) { pe::put(b, sec + 4, 4, 4); }},
        {"past the end",
         [sec](Bytes* b) { pe::put(b, sec + 4, loadLE(b->data() + sec + 4, 4) + 8, 4); }},
        {"size 0xFFFFFFFF", [sec](Bytes* b) { pe::put(b, sec + 4, 0xFFFFFFFF, 4); }},
        {"offset 0xFFFFFFFF", [sec](Bytes* b) { pe::put(b, sec, 0xFFFFFFFF, 4); }},
        {"not at the end", [](Bytes* b) { b->push_back(0); }},
        {"cut certificate", [](Bytes* b) { b->resize(b->size() - 100); }},
        {"inside the headers",
         [sec](Bytes* b) {
           pe::put(b, sec, 0x40, 4);
           pe::put(b, sec + 4, b->size() - 0x40, 4);
         }},
        {"entry length 0", [table](Bytes* b) { pe::put(b, size_t(table), 0, 4); }},
        {"entry longer than the table",
         [table](Bytes* b) { pe::put(b, size_t(table), b->size() - size_t(table) + 1, 4); }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Bytes b = signedImage;
      c.damage(&b);
      EXPECT_EQ(tableOffset(b), -1);
    }
    // Headers cut anywhere, down to nothing.
    for (size_t n : {size_t(0), size_t(2), size_t(63), pe::NEW_HEADER + 2, pe::OPTIONAL_HEADER + 1,
                     sec, sec + 6}) {
      EXPECT_EQ(tableOffset(Bytes(signedImage.begin(), signedImage.begin() + long(n))), -1) << n;
    }
  }
}

// Whatever the headers hold, the reader stays inside the file (the sanitizer build checks the
// reads) and names a table only inside it, ending at its end.
TEST_F(PeSignatureTest, ArbitraryHeadersNeverLeadOutsideTheFile) {
  const Bytes signedImage = appendCertificateTable(minimalPe(), CERTIFICATE);
  std::mt19937_64 rng(14);
  const uint64_t values[] = {0, 1, 7, 8, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  for (size_t at = 0; at + 4 <= pe::securityEntry(false) + 8; at += 2) {
    Bytes b = signedImage;
    pe::put(&b, at, values[rng() % 7], 4);
    std::unique_ptr<File> f = openFile(save(b, "probe.exe").c_str(), "rb");
    CertificateTable t;
    if (findCertificateTable(*f, int64_t(b.size()), &t)) {
      EXPECT_GE(t.offset, int64_t(pe::OPTIONAL_HEADER));
      EXPECT_EQ(t.offset + t.size, int64_t(b.size()));
    }
  }
}

// An applier image, a patch after it, then signed.
Bytes program(const Bytes& patch, size_t imageSize, bool padded) {
  Bytes p = minimalPe();
  p.resize(imageSize, 0x90);
  // What patchmaker does for a Windows program: the whole file a multiple of 8.
  if (padded) p.resize(p.size() + (8 - (p.size() + patch.size()) % 8) % 8, 0);
  p.insert(p.end(), patch.begin(), patch.end());
  return p;
}

TEST_F(PeSignatureTest, WhereTheSignedPatchEnds) {
  const Bytes patch = PatchBuilder().writeAt(3, {1, 2, 3}).end().build();
  for (size_t image = 600; image < 608; ++image) {
    SCOPED_TRACE(image);
    const Bytes padded = program(patch, image, true), unpadded = program(patch, image, false);
    // Unsigned: the end of the file, as always.
    EXPECT_EQ(patchEnd(unpadded), int64_t(unpadded.size()));
    EXPECT_EQ(patchEnd(padded), int64_t(padded.size()));
    // Signed: where the table begins, or where the unpadded patch ended before the signing
    // tool's padding.
    EXPECT_EQ(patchEnd(appendCertificateTable(padded, CERTIFICATE)), int64_t(padded.size()));
    EXPECT_EQ(patchEnd(appendCertificateTable(unpadded, CERTIFICATE)), int64_t(unpadded.size()));
  }
  // A compressed program: its container's trailer ends with the magic, whose last byte (0x80)
  // no padding has, so it is found whether the signing tool padded or not. Only the trailer is
  // looked at here; the container's own checks come after.
  Bytes container = randomBytes(41, 6);
  container.resize(container.size() + TRAILER_SIZE - 8, 0);
  container.resize(container.size() + 8);
  storeLE(container.data() + container.size() - 8, CONTAINER_MAGIC, 8);
  for (size_t image = 600; image < 608; ++image) {
    SCOPED_TRACE(image);
    for (bool pad : {true, false}) {
      const Bytes p = program(container, image, pad);
      EXPECT_EQ(patchEnd(appendCertificateTable(p, CERTIFICATE)), int64_t(p.size()));
    }
  }
  // Signed, but no patch before the table: the table's offset, the footer found there is wrong.
  Bytes bare = minimalPe();
  EXPECT_EQ(patchEnd(appendCertificateTable(bare, CERTIFICATE)), int64_t(bare.size()));
}

class SignedProgramTest : public PeSignatureTest {
 protected:
  void SetUp() override {
    old_ = randomBytes(5000, 1);
    neu_ = old_;
    neu_[100] ^= 0xFF;
    neu_.resize(6000, 9);
    patch_ = PatchBuilder()
                 .checkOf(neu_, 0, 6000)
                 .resize(6000)
                 .writeAt(100, {neu_[100]})
                 .fill(5000, 1000, 9)
                 .end()
                 .build();
  }
  std::string target() const { return dir_.file("target.bin"); }

  Bytes old_, neu_, patch_;
};

TEST_F(SignedProgramTest, AppliesPaddedOrNot) {
  for (bool padded : {true, false}) {
    for (size_t image : {size_t(1024), size_t(1027)}) {
      SCOPED_TRACE(std::to_string(padded) + " " + std::to_string(image));
      writeFile(target(), old_);
      std::string prog = save(appendCertificateTable(program(patch_, image, padded), CERTIFICATE));
      AppliedRun r = runApplier(target(), prog);
      EXPECT_TRUE(r.ok) << r.out;
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(readFile(target()) == neu_);
      // And once more: already patched, found through the signature again.
      r = runApplier(target(), prog);
      EXPECT_EQ(r.outcome, PatchApplier::Outcome::ALREADY_PATCHED) << r.out;
    }
  }
}

TEST_F(SignedProgramTest, DamagedSignedProgramsAreRefusedUntouched) {
  const Bytes unsignedProgram = program(patch_, 1024, true);
  const Bytes signedProgram = appendCertificateTable(unsignedProgram, CERTIFICATE);
  const size_t sec = pe::securityEntry(false), table = unsignedProgram.size();
  const size_t patchAt = table - patch_.size();
  struct Case {
    const char* what;
    std::function<void(Bytes*)> damage;
  };
  const Case cases[] = {
      {"table past the end", [sec](Bytes* b) { pe::put(b, sec, b->size() + 16, 4); }},
      {"size past the end",
       [sec](Bytes* b) { pe::put(b, sec + 4, loadLE(b->data() + sec + 4, 4) + 8, 4); }},
      {"table into the patch", [sec, patchAt](Bytes* b) { pe::put(b, sec, patchAt + 8, 4); }},
      {"table into the patch, up to the end",
       [sec, patchAt](Bytes* b) {
         // The header's length field reads as a plausible first entry there.
         pe::put(b, sec, patchAt + 8, 4);
         pe::put(b, sec + 4, b->size() - patchAt - 8, 4);
       }},
      {"size 0", [sec](Bytes* b) { pe::put(b, sec + 4, 0, 4); }},
      {"table not at the end", [](Bytes* b) { b->insert(b->end(), 8, 0); }},
      {"cut certificate", [](Bytes* b) { b->resize(b->size() - 500); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = signedProgram;
    c.damage(&b);
    std::string prog = save(b);
    writeFile(target(), old_);
    AppliedRun r = runApplier(target(), prog);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out, "ERROR: not support patch file " + prog + "\n\n");
    EXPECT_TRUE(readFile(target()) == old_);
  }
}

// The unsigned program, a PE image or not, is located from the end of the file exactly as
// before, extra bytes after the image included.
TEST_F(SignedProgramTest, UnsignedProgramsAsBefore) {
  for (const Bytes& image : {minimalPe(), Bytes(700, 0x4D)}) {
    Bytes prog = image;
    prog.resize(prog.size() + 3, 0);
    prog.insert(prog.end(), patch_.begin(), patch_.end());
    writeFile(target(), old_);
    AppliedRun r = runApplier(target(), save(prog));
    EXPECT_TRUE(r.ok) << r.out;
    EXPECT_TRUE(readFile(target()) == neu_);
  }
}

}  // namespace
}  // namespace selfpatch::test

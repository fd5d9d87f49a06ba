// What `patchmaker inspect` tells of a patch's extension block (the old and the new file by their
// pieces, the patch digest), as text and JSON, with and without --pieces; and what it says of a
// file that is no good patch: only the problem, in the words the applier's refusal agrees with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/extension_support.h"
#include "tests/maker/maker_support.h"

namespace selfpatch::test {
namespace {

Result inspect(const std::string& args) { return sh(quote(PATCHMAKER_PATH) + " inspect " + args); }

std::string hex(const Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) s += std::string{digits[b >> 4], digits[b & 15]};
  return s;
}

std::string hexOf(const std::string& bytes) { return hex(sha256(bytes.data(), bytes.size())); }

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The part of a text from `from` on; empty when it is not there.
std::string from(const std::string& text, const std::string& start) {
  const size_t at = text.find(start);
  return at == std::string::npos ? "" : text.substr(at);
}

class InspectBlock : public ::testing::Test {
 protected:
  // "0123456789" in three pieces of 4 bytes made "abc" (one piece), by Resize and a Write.
  Bytes patch(const PatchBuilder& commands) const {
    const FilePieces o = describe(old_, 4), n = describe(new_, 4);
    return withBlockBytes(commands.build(),
                          [&](const Digest& d) { return encodeExtensionBlock(o, n, d); });
  }
  Bytes good() const { return patch(PatchBuilder().resize(3).writeAt(0, new_).end()); }
  // Where the block of a patch from good()'s commands starts: after header, Resize (9 bytes),
  // Write (3 + 3 bytes) and End.
  static constexpr int64_t BLOCK_START = 16 + 9 + 6 + 1;

  std::string path(const std::string& name) const { return dir_.file(name); }
  std::string put(const std::string& name, const Bytes& b) const {
    writeFile(path(name), b);
    return path(name);
  }

  TempDir dir_;
  const Bytes old_ = bytesOf("0123456789"), new_ = bytesOf("abc");
};

TEST_F(InspectBlock, TextShowsBothFilesAndThePatchDigest) {
  const Bytes p = good();
  const std::string file = put("good", p);
  const std::string digest = hex(sha256(p.data(), size_t(BLOCK_START)));
  const std::string head =
      "extension block: " + std::to_string(p.size() - 8 - BLOCK_START) + " bytes at offset " +
      std::to_string(BLOCK_START) +
      " (the old and the new file checked whole; a stopped run is finished by a rerun)\n"
      "old file: 10 bytes, 3 pieces of 4 bytes\n"
      "  piece 0 at 0, 4 bytes: sha256 " +
      hexOf("0123") + "\n";
  const std::string tail = "  piece 2 at 8, 2 bytes: sha256 " + hexOf("89") +
                           "\n"
                           "new file: 3 bytes, 1 piece of 4 bytes\n"
                           "  piece 0 at 0, 3 bytes: sha256 " +
                           hexOf("abc") + "\npatch digest: sha256 " + digest + "\n";
  struct Case {
    const char* args;
    std::string block;
  } cases[] = {
      {"", head + "  (1 more between; --pieces lists every piece)\n" + tail},
      {"--pieces ", head + "  piece 1 at 4, 4 bytes: sha256 " + hexOf("4567") + "\n" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = inspect(c.args + quote(file));
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(from(r.out, "extension block:"), c.block);
    // The listing of the commands comes after the summary, the block's lines included.
    r = inspect(std::string("--commands ") + c.args + quote(file));
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(from(r.out, "extension block:"),
              c.block + "@16 Resize 3\n@25 Write 0x10 at 0 count 3\n@31 End\n");
  }
}

TEST_F(InspectBlock, JsonShowsTheSameAsMembers) {
  const Bytes p = good();
  const std::string file = put("good", p);
  const std::string common = ",\"extension\":{\"offset\":" + std::to_string(BLOCK_START) +
                             ",\"length\":" + std::to_string(p.size() - 8 - BLOCK_START) +
                             ",\"old_file\":{\"length\":10,\"piece_size\":4,\"piece_count\":3,"
                             "\"first_sha256\":\"" +
                             hexOf("0123") + "\",\"last_sha256\":\"" + hexOf("89") + "\"";
  const std::string newFile =
      "\"new_file\":{\"length\":3,\"piece_size\":4,\"piece_count\":1,"
      "\"first_sha256\":\"" +
      hexOf("abc") + "\",\"last_sha256\":\"" + hexOf("abc") + "\"";
  const std::string digest =
      ",\"patch_sha256\":\"" + hex(sha256(p.data(), size_t(BLOCK_START))) + "\"}";
  struct Case {
    const char* args;
    std::string extension;
  } cases[] = {
      {"--json ", common + "}," + newFile + "}" + digest + "}\n"},
      {"--json --pieces ", common + ",\"pieces\":[\"" + hexOf("0123") + "\",\"" + hexOf("4567") +
                               "\",\"" + hexOf("89") + "\"]}," + newFile + ",\"pieces\":[\"" +
                               hexOf("abc") + "\"]}" + digest + "}\n"},
      {"--json --commands ", common + "}," + newFile + "}" + digest +
                                 ",\"list\":[{\"at\":16,\"kind\":\"Resize\",\"length\":3},"
                                 "{\"at\":25,\"kind\":\"Write\",\"opcode\":16,\"position\":0,"
                                 "\"count\":3},{\"at\":31,\"kind\":\"End\"}]}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = inspect(c.args + quote(file));
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(from(r.out, ",\"extension\":"), c.extension);
  }
}

// A patch made elsewhere carries no block: inspect says what that costs and what adds it.
TEST_F(InspectBlock, PatchWithoutTheBlock) {
  const std::string file = put("bare", PatchBuilder().resize(3).writeAt(0, new_).end().build());
  Result r = inspect(quote(file));
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(from(r.out, "extension block:"),
            "extension block: none (the file is checked by the head checks only, and a stopped "
            "run cannot be finished; patchmaker adopt adds the block)\n");
  r = inspect("--json " + quote(file));
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(from(r.out, ",\"extension\":"), ",\"extension\":null}\n");
}

// A file that is no patch, or a patch whose block the applier refuses: the text says what is
// wrong on standard error after what could be read, the JSON holds nothing but the problem.
// The applier's own run refuses each of them as damaged, or finds no patch, exactly as inspect
// says.
TEST_F(InspectBlock, InvalidFilesTellOnlyTheProblem) {
  Bytes blockFlipped = good();
  blockFlipped[BLOCK_START] ^= 0x02;  // the block's version
  Bytes dataFlipped = good();
  dataFlipped[BLOCK_START - 2] ^= 0x01;  // the Write's last byte: the digest no longer holds
  const Bytes extraEnd = patch(PatchBuilder().resize(3).writeAt(0, new_).end().end());
  Bytes notAPatch = bytesOf("hello, this is not a patch");
  notAPatch.insert(notAPatch.end(), 8, 0xFF);
  Bytes cut = compressPatch(good());
  cut.resize(cut.size() - 3);

  struct Case {
    const char* name;
    Bytes bytes;
    std::string problem;
    bool damaged;  // the applier's verdict: damaged, or no patch at all
  } cases[] = {
      {"not a patch", notAPatch, "not a patch: the footer points outside the file", false},
      {"compressed, cut short", cut, "not a patch: the footer points outside the file", false},
      {"damaged block", blockFlipped, "damaged patch: the extension block does not hold together",
       true},
      {"digest differs", dataFlipped,
       "damaged patch: its digest differs from the one in the extension block", true},
      {"End not before the block", extraEnd,
       "damaged patch: End is not right before the extension block at offset 31", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = put("bad", c.bytes);
    Result r = sh(quote(PATCHMAKER_PATH) + " inspect --json " + quote(file) + " 2>/dev/null");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out,
              "{\"file\":\"" + file + "\",\"valid\":false,\"problem\":\"" + c.problem + "\"}\n");
    r = sh("{ " + quote(PATCHMAKER_PATH) + " inspect " + quote(file) + " 2>&1 >/dev/null; }");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "patchmaker: " + file + ": " + c.problem + "\n");

    Bytes after;
    const PatchApplier::Outcome o = applyPatchFile(dir_, file, old_, &after, true);
    EXPECT_EQ(o, c.damaged ? PatchApplier::Outcome::DAMAGED : PatchApplier::Outcome::UNSUPPORTED);
  }
  // And the good one applies.
  Bytes after;
  EXPECT_EQ(applyPatchFile(dir_, put("good", good()), old_, &after),
            PatchApplier::Outcome::APPLIED);
  EXPECT_TRUE(after == new_);
}

}  // namespace
}  // namespace selfpatch::test

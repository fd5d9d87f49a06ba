// The fixture of the tests that run the program as a user does (e2e_test.cc,
// cause_lines_test.cc): a copy of the built applier with a patch appended, started in a folder
// with the target named relative to it; its exit code, standard output byte for byte, and
// standard error: the plain lines, the outcome it shows and (natively) where the run ended.
//
// SELFPATCH_APPLIER names the applier to copy (default: the native build). SELFPATCH_RUNNER, when
// set, is started as `RUNNER EXE ARGS...` instead of EXE (Wine); it passes standard output
// through and the program's standard error, then prints the outcome the box showed.
// SELFPATCH_TEXT_MODE=1 expects CR LF line ends; SELFPATCH_OWN_PATH_PREFIX is put before the
// executable's own path in messages ("Z:").
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/program_runner.h"
#include "tests/test_support.h"

namespace selfpatch::test {

inline std::string env(const char* name, const char* fallback = "") {
  const char* v = getenv(name);
  return v && *v ? v : fallback;
}

class ProgramTest : public ::testing::Test {
 protected:
  using Outcome = ProgramResult;

  void makeProgram(const Bytes& patch) { program_.make(applier_, patch); }

  // A box nobody dismisses must not hang the suite. fileSizeLimit: see PatchProgram::start.
  Outcome runProgram(const std::vector<std::string>& args, int64_t fileSizeLimit = -1) {
    return program_.run(args, 300, fileSizeLimit);
  }

  // A message as it appears on standard output.
  std::string text(const std::string& s) const {
    if (!textMode_) return s;
    std::string t;
    for (char c : s) t += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return t;
  }
  std::string ownPath(const std::string& program = "") const {
    std::filesystem::path exe(program.empty() ? exe_ : program);
    return env("SELFPATCH_OWN_PATH_PREFIX") +
           (std::filesystem::canonical(exe.parent_path()) / exe.filename()).string();
  }
  // Text of a message as redirected output carries it: the bytes as they are here; on Windows in
  // the ANSI code page, Wine's default 1252 (Latin-1 letters their own byte, Greek and Chinese
  // '?'), the form the tests' names need.
  std::string shown(const std::string& utf8) const {
    if (!windows_) return utf8;
    std::string s;
    for (size_t i = 0; i < utf8.size();) {
      const unsigned char lead = uint8_t(utf8[i]);
      const size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      uint32_t c = n == 1 ? lead : lead & (0x3F >> (n - 1));
      for (size_t k = 1; k < n; ++k) c = c << 6 | (uint8_t(utf8[i + k]) & 0x3F);
      s += c < 0x80 || (c >= 0xA0 && c <= 0xFF) ? char(c) : '?';
      i += n;
    }
    return s;
  }
  // What standard error shows: the plain lines before the outcome (`before`: a failure's cause,
  // a usage), the outcome, then natively `after`, where the run ended. The system's words in
  // parentheses in `before` are the native ones: under Wine any words stand in their place, and
  // the Windows program prints no `after` (its outcome is the box).
  void expectErr(const Outcome& o, bool success, const std::string& before,
                 const std::string& after) {
    const std::string box = success ? "完成\n" : "失败\n";
    if (!windows_) {
      EXPECT_EQ(o.err, before + box + after);
      return;
    }
    EXPECT_TRUE(withAnyWords(text(shown(before)) + box, o.err)) << o.err;
  }
  // Whether actual is expected with any words (on one line) in the place of each " (...)".
  static bool withAnyWords(const std::string& expected, const std::string& actual) {
    size_t e = 0, a = 0;
    while (e < expected.size()) {
      const size_t open = expected.find(" (", e), close = expected.find(')', open);
      const size_t literal = (open == std::string::npos || close == std::string::npos)
                                 ? expected.size() - e
                                 : open - e;
      if (actual.compare(a, literal, expected, e, literal) != 0) return false;
      a += literal;
      e += literal;
      if (e == expected.size()) break;
      if (actual.compare(a, 2, " (") != 0) return false;
      const size_t lineEnd = actual.find_first_of("\r\n", a);
      const size_t last = actual.rfind(')', lineEnd);
      if (last == std::string::npos || last < a) return false;
      a = last + 1;
      e = close + 1;
    }
    return a == actual.size();
  }
  void expectOutcome(const Outcome& o, bool success, const std::string& message,
                     const std::string& before, const std::string& after) {
    EXPECT_EQ(o.exitCode, success ? 0 : 1);
    EXPECT_EQ(o.out, text(message));
    expectErr(o, success, before, after);
  }
  // A success: where the run ended names the target.
  void expectDone(const Outcome& o, const std::string& message, const std::string& target) {
    expectOutcome(o, true, message, "",
                  message.empty() ? "done: " + target + " is now the new version\n"
                                  : target + " was already up to date\n");
  }

  TempDir dir_;
  const std::string applier_ = env("SELFPATCH_APPLIER", SELFPATCH_NATIVE_APPLIER);
  const bool textMode_ = env("SELFPATCH_TEXT_MODE") == "1";
  const bool windows_ = applier_.size() > 4 && applier_.substr(applier_.size() - 4) == ".exe";
  const std::string exe_ = dir_.file(windows_ ? "update.exe" : "update");
  PatchProgram program_{dir_.path(), exe_, env("SELFPATCH_RUNNER")};
};

}  // namespace selfpatch::test

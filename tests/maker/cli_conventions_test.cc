// patchmaker's command line as any tool's: without arguments the help, -v the version, and a
// word it does not know named before anything else could go wrong (a missing file, a missing
// operand), with nothing written.
#include <gtest/gtest.h>

#include <string>

#include "tests/maker/maker_support.h"

namespace selfpatch::test {
namespace {

struct Printed {
  int code = -1;
  std::string out, err;
};

// patchmaker ARGS, run in dir, with its standard output and error apart.
Printed patchmaker(const TempDir& dir, const std::string& args) {
  Printed p;
  Result r =
      sh("cd " + quote(dir.path()) + " && { " + quote(PATCHMAKER_PATH) + " " + args + " 2>.err; }");
  p.code = r.code;
  p.out = r.out;
  Bytes e = readFile(dir.file(".err"));
  p.err.assign(e.begin(), e.end());
  return p;
}

TEST(PatchmakerConventions, NoArgumentsHelpAndVersion) {
  TempDir dir;
  const Printed help = patchmaker(dir, "--help");
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("  -v,--version"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("  adopt "), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("Exit codes: 0 done; 1 refused or failed"), std::string::npos)
      << help.out;

  struct Case {
    const char* args;
    int code;
    std::string out;
  } cases[] = {
      {"", 2, help.out},  // the help itself, as a wrong command line
      {"-v", 0, "patchmaker " SELFPATCH_VERSION "\n"},
      {"--version", 0, "patchmaker " SELFPATCH_VERSION "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Printed p = patchmaker(dir, c.args);
    EXPECT_EQ(p.code, c.code);
    EXPECT_EQ(p.out, c.out);
    EXPECT_EQ(p.err, "");
  }
}

// The unknown word is named even where the parser would first have complained of something
// else: OLD missing, no -o, a file that does not exist.
TEST(PatchmakerConventions, UnknownWordNamedFirst) {
  TempDir dir;
  writeFile(dir.file("old"), randomBytes(1000, 1));
  writeFile(dir.file("new"), randomBytes(1000, 2));
  auto unknown = [](const std::string& command, const std::string& option) {
    return command + ": unknown option " + option + "; " + command + " --help lists the options\n";
  };
  struct Case {
    const char* args;
    std::string err;
  } cases[] = {
      {"--bogus", unknown("patchmaker", "--bogus")},
      {"--bogus create old new -o out", unknown("patchmaker", "--bogus")},
      {"frobnicate --raw",
       "patchmaker: unknown command frobnicate; patchmaker --help lists the "
       "commands\n"},
      {"create --zz missing other -o out", unknown("patchmaker create", "--zz")},
      {"create old new --raw -o out --levle=3", unknown("patchmaker create", "--levle")},
      {"create -qz old new -o out", unknown("patchmaker create", "-z")},
      {"create old new -o out -qfx", unknown("patchmaker create", "-x")},
      {"inspect --json --pieces --list missing", unknown("patchmaker inspect", "--list")},
      {"verify --dry old new", unknown("patchmaker verify", "--dry")},
      {"sign --bogus=3 missing", unknown("patchmaker sign", "--bogus")},
      {"adopt --json old old -o out", unknown("patchmaker adopt", "--json")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Printed p = patchmaker(dir, c.args);
    EXPECT_EQ(p.code, 2);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, c.err);
    EXPECT_FALSE(fileExists(dir.file("out")));
  }
  // What only looks like an option is left to the parser: a value of -j ("-j4" is -j 4), a
  // negative number, a name after "--".
  const Printed p = patchmaker(dir, "create -q -j2 --raw -o out -- old new");
  EXPECT_EQ(p.code, 0) << p.err;
  EXPECT_TRUE(fileExists(dir.file("out")));
  EXPECT_EQ(patchmaker(dir, "create -q --raw -j -1 old new -o out2").err.rfind("--threads: ", 0),
            0);
}

}  // namespace
}  // namespace selfpatch::test

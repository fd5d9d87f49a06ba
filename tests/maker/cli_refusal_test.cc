// What patchmaker refuses, command by command, with the exact words and exit code: an output
// that is one of the files read (by any name), an existing output without --force, a program
// on standard output, an applier that is none of ours or already carries a patch; each refusal
// touches no file. Then what goes through: --force, the raw patch on standard output, the
// applier a program carries as inspect tells it, and a temporary output removed when a signal
// ends the run.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>

#include "tests/maker/maker_support.h"
#include "tests/program_runner.h"

namespace selfpatch::test {
namespace {

// Runs patchmaker as a child process in a folder of prepared files and compares its exit code,
// standard output and standard error with the exact text expected. The fixture's SetUp makes a
// file pair, links to it and three finished patches, and the tests rely on those names. Refusal
// tests hand a table of command lines to expectRefusals, which photographs the folder before and
// after each run. The other tests use the same files for runs that must succeed, or that are ended
// by a signal while a temporary output exists.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// Whether a name in a folder holds `part`.
bool holds(const std::string& dir, const std::string& part) {
  for (const std::string& n : listing(dir)) {
    if (n.find(part) != std::string::npos) return true;
  }
  return false;
}

// gtest builds a new fixture object for each test, so every test starts from its own folder and
// can overwrite or sign files without disturbing the next.
class PatchmakerRefusals : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937_64 rng(21);
    old_ = structuredBytes(100000, rng);
    new_ = old_;
    // NEW is OLD with 100 bytes put in at offset 5000, so what stood at 5000 in OLD stands at 5100
    // in NEW.
    new_.insert(new_.begin() + 5000, 100, 0x5A);
    writeFile(d("old"), old_);
    writeFile(d("new"), new_);
    // A copy of the applier, so the case that names it as the output cannot damage the built
    // program if the refusal fails.
    writeFile(d("applier"), readFile(SELFPATCH_PATH));
    writeFile(d("existing"), Bytes{'k', 'e', 'e', 'p'});
    writeFile(d("junk"), randomBytes(5000, 9));
    writeFile(d("c.pem"), Bytes{'c'});
    writeFile(d("k.pem"), Bytes{'k'});
    // oldlink is a second name for OLD's own data, newsym a symbolic link to NEW. Neither path
    // equals the input's path, so comparing names alone would not catch them.
    ASSERT_EQ(sh("mkdir " + f("folder") + " && ln " + f("old") + " " + f("oldlink") + " && ln -s " +
                 f("new") + " " + f("newsym"))
                  .code,
              0);
    const std::string pair = " " + f("old") + " " + f("new") + " -o ";
    // The same pair packed three ways: a compressed patch program, a plain one and a raw patch
    // without an applier. Later tests use them as appliers that already carry a patch, as programs
    // to sign and as files to inspect.
    for (const char* kind : {"prog", "plain.prog", "raw"}) {
      const std::string opts = std::string(kind) == "prog" ? "--applier " + f("applier")
                               : std::string(kind) == "plain.prog"
                                   ? "--plain --applier " + f("applier")
                                   : "--raw";
      Result c = sh(quote(PATCHMAKER_PATH) + " create -q " + opts + pair + f(kind));
      ASSERT_EQ(c.code, 0) << c.out;
    }
    ASSERT_EQ(sh("ln -s " + f("prog") + " " + f("proglink")).code, 0);
  }

  // d gives the bare path, for C++ calls and expected messages; f gives it quoted, for pasting
  // into a shell command. Swapping them breaks either the message comparison or the command.
  std::string d(const std::string& name) const { return dir_.file(name); }
  std::string f(const std::string& name) const { return quote(d(name)); }

  // patchmaker ARGS with standard output to `stdoutTo` (a file of its own unless given, as
  // ">> FILE") and standard error kept apart.
  Outcome patchmaker(const std::string& args, const std::string& stdoutTo = "") const {
    const std::string out = d(".out"), err = d(".err");
    // stdoutTo goes in as shell text, operator included. The case that aims at OLD needs ">>":
    // with ">" the shell itself would empty OLD before patchmaker started.
    const std::string cmd = quote(PATCHMAKER_PATH) + " " + args + " " +
                            (stdoutTo.empty() ? "> " + quote(out) : stdoutTo) + " 2> " + quote(err);
    const int status = std::system(cmd.c_str());
    Outcome run;
    // -1 marks a shell that did not exit normally; it equals none of the codes the tests expect.
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // With a redirection of the caller's, run.out stays empty whatever was written, so the caller
    // has to look at the target file itself.
    Bytes o = stdoutTo.empty() ? readFile(out) : Bytes(), e = readFile(err);
    run.out.assign(o.begin(), o.end());
    run.err.assign(e.begin(), e.end());
    // The capture files lie in the folder under test. Left behind, they would show up as new files
    // in the snapshot expectRefusals takes next.
    unlink(out.c_str());
    unlink(err.c_str());
    return run;
  }

  // Every file of the folder and its bytes.
  std::map<std::string, Bytes> snapshot() const {
    // Links are read through to the bytes they lead to. "folder" is skipped because it is a
    // directory; expectRefusals checks separately that it stays empty.
    std::map<std::string, Bytes> files;
    for (const std::string& n : listing(dir_.path())) {
      if (n != "." && n != ".." && n != "folder") files[n] = readFile(d(n));
    }
    return files;
  }

  // name only labels a failure. An empty stdoutTo means standard output is captured, and err is
  // the whole of standard error, not a part of it.
  struct Case {
    const char* name;
    std::string args, stdoutTo, err;
    int code;
  };

  // Each case is refused with exactly its message and code, and leaves every file as it was.
  void expectRefusals(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Taken anew for each case, so a file changed by one failing case is not blamed on those
      // after it.
      const std::map<std::string, Bytes> before = snapshot();
      Outcome r = patchmaker(c.args, c.stdoutTo);
      EXPECT_EQ(r.code, c.code);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.out, "");
      // Compared inside EXPECT_TRUE, which keeps gtest from printing the files' bytes on a
      // failure.
      EXPECT_TRUE(snapshot() == before) << "a file was written, made or removed";
      EXPECT_TRUE(listing(d("folder")) == std::set<std::string>({".", ".."}));
    }
  }

  TempDir dir_;
  Bytes old_, new_;
};

TEST_F(PatchmakerRefusals, Create) {
  // The prefix stops after -o, so each case adds only its output. --for linux is needed because
  // create otherwise looks for the Windows applier.
  const std::string linux = "create --for linux " + f("old") + " " + f("new") + " -o ";
  // Here the output is a fresh name and the prefix stops after --applier, so the applier each case
  // adds is the only thing to refuse.
  const std::string named =
      "create " + f("old") + " " + f("new") + " -o " + f("out") + " --applier ";
  const std::string raw = "create --raw " + f("old") + " " + f("new") + " -o ";
  // Both paths are expected as typed on the command line, not resolved: for "/./new" the message
  // keeps that spelling and names NEW by its plain path.
  auto same = [&](const std::string& out, const std::string& role, const std::string& in) {
    return "patchmaker: refusing to write " + out + ": it is the same file as " + role + " (" + in +
           "); nothing written\n";
  };
  auto notOurs = [](const std::string& path) {
    return "patchmaker: " + path +
           " is not a selfpatch applier (it carries no applier mark): name selfpatch or "
           "selfpatch.exe as built from this project; nothing written\n";
  };
  // The raw patch must get this message too, although it holds no applier mark: that a file
  // carries a patch counts before the missing mark does.
  auto patched = [](const std::string& path) {
    return "patchmaker: " + path +
           " already carries a patch: name the applier alone (selfpatch, selfpatch.exe), not a "
           "patch program; nothing written\n";
  };
  const std::string exists = "patchmaker: refusing to write " + d("existing") +
                             ": it exists; pass -f (--force) to replace it; nothing written\n";
  // An output that is an input also exists, yet the same-file message must win, and -f does not
  // lift it. Code 1 is a refusal over the files; code 2 is a command line that could not work with
  // any files, such as -o - without --raw.
  expectRefusals({
      {"output is OLD", linux + f("old"), "", same(d("old"), "OLD", d("old")), 1},
      {"output is OLD, forced", linux + f("old") + " -f", "", same(d("old"), "OLD", d("old")), 1},
      {"output is NEW by another spelling", linux + quote(dir_.path() + "/./new"), "",
       same(dir_.path() + "/./new", "NEW", d("new")), 1},
      {"output is a hard link to OLD", raw + f("oldlink"), "", same(d("oldlink"), "OLD", d("old")),
       1},
      {"output is a symbolic link to NEW", raw + f("newsym"), "",
       same(d("newsym"), "NEW", d("new")), 1},
      {"output is the applier",
       "create " + f("old") + " " + f("new") + " -o " + f("applier") + " --applier " + f("applier"),
       "", same(d("applier"), "the applier", d("applier")), 1},
      {"output exists", linux + f("existing"), "", exists, 1},
      {"raw output exists", raw + f("existing"), "", exists, 1},
      {"output is a folder", raw + f("folder"), "",
       "patchmaker: refusing to write " + d("folder") + ": it is a folder; nothing written\n", 1},
      {"a patch program to standard output", linux + "-", "",
       "patchmaker: -o - writes the raw patch to standard output and needs --raw: a patch "
       "program is a file to run; nothing written\n",
       2},
      {"standard output appends to OLD", raw + "-", ">> " + f("old"),
       "patchmaker: refusing to write to standard output: it is the same file as OLD (" + d("old") +
           "); nothing written\n",
       1},
      {"applier of random bytes", named + f("junk"), "", notOurs(d("junk")), 1},
      {"applier is another program", named + "/bin/ls", "", notOurs("/bin/ls"), 1},
      {"applier is patchmaker", named + quote(PATCHMAKER_PATH), "", notOurs(PATCHMAKER_PATH), 1},
      {"applier is a compressed patch program", named + f("prog"), "", patched(d("prog")), 1},
      {"applier is a plain patch program", named + f("plain.prog"), "", patched(d("plain.prog")),
       1},
      {"applier is a raw patch", named + f("raw"), "", patched(d("raw")), 1},
  });
}

TEST_F(PatchmakerRefusals, Sign) {
  const std::string keys = " --cert " + f("c.pem") + " --key " + f("k.pem");
  auto same = [&](const std::string& out, const std::string& role, const std::string& in) {
    return "patchmaker: refusing to write " + out + ": it is the same file as " + role + " (" + in +
           "); nothing written\n";
  };
  // The first two cases give no -o, so PROGRAM is signed in place and is itself the output; that
  // is why it is held against the certificate and the key.
  expectRefusals({
      {"PROGRAM is the certificate",
       "sign " + f("prog") + " --cert " + f("prog") + " --key " + f("k.pem"), "",
       same(d("prog"), "the certificate", d("prog")), 1},
      {"PROGRAM is the key by a link",
       "sign " + f("prog") + " --cert " + f("c.pem") + " --key " + f("proglink"), "",
       same(d("prog"), "the key", d("proglink")), 1},
      {"output is PROGRAM", "sign " + f("prog") + keys + " -o " + f("prog"), "",
       same(d("prog"), "PROGRAM", d("prog")), 1},
      {"output is a link to PROGRAM", "sign " + f("prog") + keys + " -f -o " + f("proglink"), "",
       same(d("proglink"), "PROGRAM", d("prog")), 1},
      {"output is the key, forced", "sign " + f("prog") + keys + " -f -o " + f("k.pem"), "",
       same(d("k.pem"), "the key", d("k.pem")), 1},
      {"output exists", "sign " + f("prog") + keys + " -o " + f("existing"), "",
       "patchmaker: refusing to write " + d("existing") +
           ": it exists; pass -f (--force) to replace it; nothing written\n",
       1},
      {"output is a folder", "sign " + f("prog") + keys + " -o " + f("folder"), "",
       "patchmaker: refusing to write " + d("folder") + ": it is a folder; nothing written\n", 1},
      {"output to standard output", "sign " + f("prog") + keys + " -o -", "",
       "patchmaker: sign writes a program, not to standard output: name a file with -o, or "
       "leave -o out to sign PROGRAM in place; nothing written\n",
       2},
  });
}

TEST_F(PatchmakerRefusals, Inspect) {
  // Ends the messages for a path that is missing or a folder, which count as a wrong command line
  // (2). A readable file that is no patch fails later, with code 1 and without this line.
  const std::string usage = "Run with --help for more information.\n";
  expectRefusals({
      {"no such file", "inspect " + f("nope"), "",
       "FILE: File does not exist: " + d("nope") + "\n" + usage, 2},
      {"a folder", "inspect " + f("folder"), "",
       "FILE: File is actually a directory: " + d("folder") + "\n" + usage, 2},
      {"random bytes", "inspect " + f("junk"), "",
       "patchmaker: " + d("junk") + ": not a patch: the footer points outside the file\n", 1},
  });
}

// --force replaces an output that is none of the inputs; -o - with --raw writes the same bytes a
// raw file would hold, its summary on standard error.
TEST_F(PatchmakerRefusals, ForceAndStandardOutput) {
  Outcome r =
      patchmaker("create --for linux -f " + f("old") + " " + f("new") + " -o " + f("existing"));
  ASSERT_EQ(r.code, 0) << r.err;
  // rfind with position 0 can match only at the very start, so this tests that the output begins
  // with the text.
  EXPECT_EQ(r.out.rfind(d("existing") + ": patch of ", 0), 0u) << r.out;
  Bytes after;
  // Applying the result to OLD shows that the four bytes SetUp put in "existing" gave way to a
  // complete, working patch.
  EXPECT_EQ(applyPatchFile(dir_, d("existing"), old_, &after), PatchApplier::Outcome::APPLIED);
  EXPECT_TRUE(after == new_);

  r = patchmaker("create --raw " + f("old") + " " + f("new") + " -o -", "> " + f("piped"));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.rfind("standard output: patch of ", 0), 0u) << r.err;
  // SetUp made "raw" from the same pair, so equal bytes also mean that the patch does not depend
  // on where it is written.
  EXPECT_TRUE(readFile(d("piped")) == readFile(d("raw")));
  // On a terminal the bytes are refused.
  Result tty =
      sh("script -qec " +
         quote(quote(PATCHMAKER_PATH) + " create --raw " + f("old") + " " + f("new") + " -o -") +
         " /dev/null");
  // script runs the command on a pseudo-terminal, and the nested quoting serves the two shells in
  // between. The terminal may alter line ends, so the message is searched for without its newline.
  EXPECT_NE(tty.out.find("patchmaker: refusing to write the patch to standard output: it is a "
                         "terminal; redirect it to a file or a pipe, or name a file with -o; "
                         "nothing written"),
            std::string::npos)
      << tty.out;
}

// inspect names the applier a program carries, from its mark: ours, a marked stand-in, none.
TEST_F(PatchmakerRefusals, InspectNamesTheApplier) {
  const std::string version = patchmaker("--version").out;  // "patchmaker 1.2.3\n"
  // Must hold before the cut below: on output shorter than 11 characters substr would throw.
  ASSERT_EQ(version.rfind("patchmaker ", 0), 0u) << version;
  // Drops the 11 characters of "patchmaker " and the final newline: "patchmaker 1.2.3\n" has 17
  // characters, so 17 - 12 = 5 are kept, "1.2.3".
  const std::string ours = version.substr(11, version.size() - 12);
  Bytes standIn = randomBytes(4000, 4), unmarked = randomBytes(4000, 5);
  // A version and platform unlike this build's, so inspect passes only by reading them from the
  // mark, not by printing its own.
  const Bytes mark = applierMark("0.9.1", "windows"), patch = readFile(d("raw"));
  standIn.insert(standIn.end(), mark.begin(), mark.end());
  standIn.insert(standIn.end(), patch.begin(), patch.end());
  unmarked.insert(unmarked.end(), patch.begin(), patch.end());
  writeFile(d("stand-in"), standIn);
  writeFile(d("unmarked"), unmarked);
  // An empty line means that the text output must not mention an applier at all: a raw patch has
  // no program image. JSON gives null both for that and for an unmarked image.
  const struct {
    const char* file;
    std::string line, json;
  } cases[] = {
      {"prog", "applier: selfpatch " + ours + " for linux\n",
       "\"applier\":{\"version\":\"" + ours + "\",\"platform\":\"linux\"}"},
      {"plain.prog", "applier: selfpatch " + ours + " for linux\n",
       "\"applier\":{\"version\":\"" + ours + "\",\"platform\":\"linux\"}"},
      {"stand-in", "applier: selfpatch 0.9.1 for windows\n",
       "\"applier\":{\"version\":\"0.9.1\",\"platform\":\"windows\"}"},
      {"unmarked", "applier: unknown (no selfpatch applier mark in the program image)\n",
       "\"applier\":null"},
      {"raw", "", "\"applier\":null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Outcome text = patchmaker("inspect " + f(c.file));
    EXPECT_EQ(text.code, 0) << text.err;
    if (c.line.empty()) {
      EXPECT_EQ(text.out.find("applier:"), std::string::npos) << text.out;
    } else {
      EXPECT_NE(text.out.find("\n" + c.line), std::string::npos) << text.out;
    }
    Outcome json = patchmaker("inspect --json " + f(c.file));
    // The commas on both sides make the match cover the whole field, so a longer value cannot
    // pass.
    EXPECT_NE(json.out.find("," + c.json + ","), std::string::npos) << json.out;
  }
}

// SIGINT, SIGTERM and SIGHUP during create's compressing and during sign's signing: the run
// dies of the signal and leaves neither its temporary file nor its folder behind.
TEST_F(PatchmakerRefusals, SignalsRemoveTheTemporaryOutput) {
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  // The runs must not inherit an ignored signal (a test started in the background ignores
  // SIGINT): patchmaker keeps ignoring what it was told to ignore.
  for (int sig : signals) signal(sig, SIG_DFL);
  // Create: incompressible bytes at the strongest level on one worker take seconds to pack,
  // and the temporary file is there all that while.
  writeFile(d("small"), randomBytes(1000, 1));
  writeFile(d("big"), randomBytes(12 << 20, 2));
  // All three runs are started before the first is signalled, so their packing overlaps; the last
  // must still be at work when its turn comes.
  std::vector<std::pair<PatchProgram, pid_t>> runs;
  for (int sig : signals) {
    // A folder for each run, so a temporary file seen there can only be that run's.
    const std::string sub = d("create" + std::to_string(sig));
    ASSERT_EQ(sh("mkdir " + quote(sub)).code, 0);
    PatchProgram p(sub, PATCHMAKER_PATH);
    // The arguments are evaluated before the pair is built, so the copy of p kept for finish() is
    // taken after start().
    runs.emplace_back(p, p.start({"create", "-j", "1", "--applier", d("applier"), d("small"),
                                  d("big"), "-o", sub + "/out"}));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const std::string sub = d("create" + std::to_string(signals[i]));
    // Polls each millisecond, for a minute or somewhat more at worst. Signalling before the
    // temporary file exists would prove nothing about its removal.
    for (int k = 0; k < 60000 && !holds(sub, ".tmp-"); ++k) usleep(1000);
    ASSERT_TRUE(holds(sub, ".tmp-")) << "no temporary output appeared";
    kill(runs[i].second, signals[i]);
    // 128 plus the signal's number stands for death by that signal: 130 for SIGINT (2), 143 for
    // SIGTERM (15).
    EXPECT_EQ(runs[i].first.finish(runs[i].second).exitCode, 128 + signals[i]);
    EXPECT_TRUE(listing(sub) == std::set<std::string>({".", "..", ".stdout", ".stderr"}));
  }

  // Sign: a stand-in for the signing tool writes its output, then waits to be ended.
  const std::string bin = d("bin");
  ASSERT_EQ(sh("mkdir " + quote(bin)).code, 0);
  // The partial output is written before tool.pid, so once the pid is there the output is too.
  // exec keeps the shell's process id, so the recorded pid is that of the sleep.
  const std::string tool =
      "#!/bin/sh\n"
      "while [ $# -gt 0 ]; do [ \"$1\" = -out ] && out=$2; shift; done\n"
      "echo partial > \"$out\"\n"
      "echo $$ > \"$(dirname \"$0\")/tool.pid\"\n"
      "exec sleep 600\n";
  writeFile(bin + "/osslsigncode", Bytes(tool.begin(), tool.end()));
  ASSERT_EQ(chmod((bin + "/osslsigncode").c_str(), 0755), 0);
  const std::string path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (bin + ":" + path).c_str(), 1);
  const Bytes program = readFile(d("prog"));
  for (int sig : signals) {
    SCOPED_TRACE(sig);
    // A pid file left from the previous signal would end the wait below before this run's tool had
    // started.
    unlink((bin + "/tool.pid").c_str());
    PatchProgram p(dir_.path(), PATCHMAKER_PATH);
    pid_t pid = p.start({"sign", d("prog"), "--cert", d("c.pem"), "--key", d("k.pem")});
    auto started = [&] {
      // The shell creates the file before echo fills it, so its existence alone is not enough.
      return fileExists(bin + "/tool.pid") && !readFile(bin + "/tool.pid").empty();
    };
    for (int k = 0; k < 60000 && !started(); ++k) usleep(1000);
    // Seen here first, so that its absence after the signal means it was removed.
    ASSERT_TRUE(holds(dir_.path(), ".patchmaker-sign-"));
    kill(pid, sig);
    EXPECT_EQ(p.finish(pid).exitCode, 128 + sig);
    Bytes toolPid = readFile(bin + "/tool.pid");
    kill(pid_t(std::atoi(std::string(toolPid.begin(), toolPid.end()).c_str())), SIGKILL);
    EXPECT_FALSE(holds(dir_.path(), ".patchmaker-sign-"));
    // No -o was given, so PROGRAM was to be replaced in place; an interrupted signing must leave
    // its bytes as they were.
    EXPECT_TRUE(readFile(d("prog")) == program);
  }
  setenv("PATH", path.c_str(), 1);
}

}  // namespace
}  // namespace selfpatch::test

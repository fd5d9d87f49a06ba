// Runs a patch program as a user does, for the end-to-end and interruption tests: a copy of a
// built applier with a patch appended, started in a folder with its arguments, its standard
// output and error kept in files there.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/test_support.h"

namespace selfpatch::test {

struct ProgramResult {
  int exitCode;  // or 128 + the signal that ended it
  std::string out, err;
};

class PatchProgram {
 public:
  // exe: where the program goes; it is started in dir. runner, when given, is started as
  // `RUNNER EXE ARGS...` instead (Wine).
  PatchProgram(std::string dir, std::string exe, std::string runner = "")
      : dir_(std::move(dir)), exe_(std::move(exe)), runner_(std::move(runner)) {}

  const std::string& exe() const { return exe_; }

  // The applier with the patch appended, as a publisher ships it.
  void make(const std::string& applier, const Bytes& patch) const {
    Bytes image = readFile(applier);
    image.insert(image.end(), patch.begin(), patch.end());
    writeFile(exe_, image);
    chmod(exe_.c_str(), 0755);
  }

  // Starts the program; alarmSeconds > 0 ends it with SIGALRM if it runs that long.
  // fileSizeLimit >= 0: the program may not make a file longer (RLIMIT_FSIZE, SIGXFSZ ignored,
  // as `ulimit -f` in a shell that ignores it): a full disk at a chosen length.
  pid_t start(const std::vector<std::string>& args, unsigned alarmSeconds = 0,
              int64_t fileSizeLimit = -1) const {
    std::string out = dir_ + "/.stdout", err = dir_ + "/.stderr";
    std::vector<std::string> all;
    if (!runner_.empty()) all.push_back(runner_);
    all.push_back(exe_);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(125);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(125);
      if (alarmSeconds) alarm(alarmSeconds);
      if (fileSizeLimit >= 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {rlim_t(fileSizeLimit), rlim_t(fileSizeLimit)};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(124);
      }
      execv(argv[0], argv.data());
      _exit(126);
    }
    return pid;
  }

  // Waits for a started program and collects what it printed.
  ProgramResult finish(pid_t pid) const {
    int status = 0;
    waitpid(pid, &status, 0);
    Bytes o = readFile(dir_ + "/.stdout"), e = readFile(dir_ + "/.stderr");
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
            std::string(o.begin(), o.end()), std::string(e.begin(), e.end())};
  }

  ProgramResult run(const std::vector<std::string>& args, unsigned alarmSeconds = 0,
                    int64_t fileSizeLimit = -1) const {
    return finish(start(args, alarmSeconds, fileSizeLimit));
  }

 private:
  std::string dir_, exe_, runner_;
};

}  // namespace selfpatch::test

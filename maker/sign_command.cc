#include "maker/sign_command.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/io/env.h"
#include "engine/io/file.h"
#include "engine/format/patch_format.h"
#include "engine/patch/patch_reader.h"
#include "maker/emit/signing.h"

extern char** environ;

namespace selfpatch {

namespace {

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A directory beside the program for the signed copy (the tool will not write over an existing
// file, and a rename within one file system replaces the program in one step); removed with
// what is left in it.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& besides)
      : path_(dirOf(besides) + "/.patchmaker-sign-XXXXXX") {
    if (!mkdtemp(&path_[0])) path_.clear();
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    unlink(file().c_str());
    rmdir(path_.c_str());
  }
  bool ok() const { return !path_.empty(); }
  std::string file() const { return path_ + "/signed.exe"; }

 private:
  std::string path_;
};

// Runs the tool with argv; its exit status, or -1 with errno set when it could not be started.
int runTool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int err = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (err != 0) {
    errno = err;
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// The patch is found in the signed file the way the applier finds it.
bool patchFound(const std::string& path, SignatureInfo* signature) {
  SystemError unused;
  std::unique_ptr<File> f = platformEnv().open(path.c_str(), "rb", &unused);
  int64_t length = 0;
  if (!f || !f->length(&length)) return false;
  // The signature first: a compressed program's patch is then read through a view of it.
  if (!readSignature(*f, length, signature) || !signature->present) return false;
  PatchLocation where;
  PatchHeader header;
  if (locatePatch(&f, &where, &header, nullptr) != LocateStatus::LOCATED) return false;
  return where.found && header.magic == PATCH_MAGIC;
}

}  // namespace

int runSign(const SignRequest& r) {
  struct stat st;
  if (stat(r.program.c_str(), &st) != 0) {
    std::fprintf(stderr, "patchmaker: %s: %s\n", r.program.c_str(), std::strerror(errno));
    return 1;
  }
  ScratchDir scratch(r.program);
  if (!scratch.ok()) {
    std::fprintf(stderr, "patchmaker: cannot make a folder beside %s: %s\n", r.program.c_str(),
                 std::strerror(errno));
    return 1;
  }
  const std::string out = scratch.file();
  std::vector<std::string> args = {SIGNING_TOOL, "sign", "-certs", r.cert,
                                   "-key",       r.key,  "-h",     "sha256"};
  if (!r.name.empty()) args.insert(args.end(), {"-n", r.name});
  if (!r.timestamp.empty()) args.insert(args.end(), {"-ts", r.timestamp});
  args.insert(args.end(), {"-in", r.program, "-out", out});
  std::fflush(stdout);
  int code = runTool(args);
  if (code < 0 && errno == ENOENT) {
    std::fprintf(stderr,
                 "patchmaker: %s is not installed, so nothing was signed. Install it (Debian: "
                 "apt-get install osslsigncode) or sign on Windows with signtool, as the README "
                 "shows.\n",
                 SIGNING_TOOL);
    return 1;
  }
  if (code < 0) {
    std::fprintf(stderr, "patchmaker: cannot run %s: %s\n", SIGNING_TOOL, std::strerror(errno));
    return 1;
  }
  if (code != 0) {
    std::fprintf(stderr, "patchmaker: %s failed (exit code %d); %s is unchanged\n", SIGNING_TOOL,
                 code, r.program.c_str());
    return 1;
  }
  SignatureInfo signature;
  if (!patchFound(out, &signature)) {
    std::fprintf(stderr,
                 "patchmaker: the signed copy of %s does not end in a certificate table after "
                 "its patch, so its applier would not find the patch; %s is unchanged\n",
                 r.program.c_str(), r.program.c_str());
    return 1;
  }
  if (chmod(out.c_str(), st.st_mode & 07777) != 0 || rename(out.c_str(), r.program.c_str()) != 0) {
    std::fprintf(stderr, "patchmaker: cannot put the signed copy in place of %s: %s\n",
                 r.program.c_str(), std::strerror(errno));
    return 1;
  }
  std::printf("%s: signed%s%s\n", r.program.c_str(), signature.signer.empty() ? "" : " by ",
              signature.signer.c_str());
  return 0;
}

}  // namespace selfpatch

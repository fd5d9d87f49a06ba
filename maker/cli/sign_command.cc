// `patchmaker sign`: signs a Windows patch program with Authenticode through osslsigncode, in
// place or into another file, so that what users download does not meet SmartScreen's warning as an
// unknown program. A thin wrapper: osslsigncode does the signing, this finds it, runs it with an
// argument vector (no shell sees the names), and puts the result in place of the program only
// when it succeeded and its patch is still found.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/format/patch_format.h"
#include "engine/io/env.h"
#include "engine/io/file.h"
#include "engine/patch/patch_reader.h"
#include "maker/cli/output_checks.h"
#include "maker/cli/subcommand.h"
#include "maker/emit/signing.h"
#include "maker/emit/temp_output.h"

extern char** environ;

namespace selfpatch {

namespace {

struct SignRequest {
  std::string program;    // the program to sign
  std::string output;     // where the signed program goes; empty: in place of the program
  bool force = false;     // an existing output is replaced
  std::string cert;       // certificate (PEM or DER), with its chain if any
  std::string key;        // the certificate's private key (PEM or DER)
  std::string name;       // description shown by Windows; empty: none
  std::string timestamp;  // RFC 3161 time-stamping server; empty: none
};

// The program that does the signing; found on PATH.
constexpr const char* SIGNING_TOOL = "osslsigncode";

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A directory beside the output for the signed copy (the tool will not write over an existing
// file, and a rename within one file system puts it in place in one step); removed with what
// is left in it, also when SIGINT, SIGTERM or SIGHUP ends patchmaker.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& besides)
      : path_(dirOf(besides) + "/.patchmaker-sign-XXXXXX") {
    SignalsHeld held;  // a signal right after the folder is made finds it set for removal
    if (!mkdtemp(&path_[0])) {
      path_.clear();
      return;
    }
    folderRemoval_.set(path_, true);
    fileRemoval_.set(file());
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
  RemovedOnSignal folderRemoval_, fileRemoval_;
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

// Signs and prints what went wrong on standard error. Returns the exit code of the command:
// 0 signed; 2 for -o -; 1 otherwise, the program and the output then as they were (the
// temporary copy removed).
int runSign(const SignRequest& r) {
  if (r.output == "-") {
    std::fprintf(stderr,
                 "patchmaker: sign writes a program, not to standard output: name a file with "
                 "-o, or leave -o out to sign PROGRAM in place; nothing written\n");
    return 2;
  }
  // In place, the program is the output: it is replaced by its signed self, but never when it
  // is the certificate or the key.
  const bool inPlace = r.output.empty();
  const std::string& target = inPlace ? r.program : r.output;
  std::vector<ReadFile> inputs = {{"the certificate", r.cert}, {"the key", r.key}};
  if (!inPlace) inputs.insert(inputs.begin(), {"PROGRAM", r.program});
  if (!outputAllowed(target, inputs, inPlace || r.force)) return 1;
  struct stat st;
  if (stat(r.program.c_str(), &st) != 0) {
    std::fprintf(stderr, "patchmaker: %s: %s\n", r.program.c_str(), std::strerror(errno));
    return 1;
  }
  ScratchDir scratch(target);
  if (!scratch.ok()) {
    std::fprintf(stderr, "patchmaker: cannot make a folder beside %s: %s\n", target.c_str(),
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
  int err = 0;
  if (chmod(out.c_str(), st.st_mode & 07777) != 0) err = errno;
  if (err == 0 && !putInPlace(out, target, inPlace || r.force, &err)) {
    if (err == EEXIST) {
      refuseOutput(target, "it was made while signing; pass -f (--force) to replace it");
      return 1;
    }
  }
  if (err != 0) {
    std::fprintf(stderr, "patchmaker: cannot put the signed copy in place of %s: %s\n",
                 target.c_str(), std::strerror(err));
    return 1;
  }
  std::printf("%s: signed%s%s\n", target.c_str(), signature.signer.empty() ? "" : " by ",
              signature.signer.c_str());
  return 0;
}

class SignCommand final : public Subcommand {
 public:
  explicit SignCommand(CLI::App& parent);
  int run() override { return runSign(request_); }

 private:
  SignRequest request_;
};

SignCommand::SignCommand(CLI::App& parent) {
  app_ = parent.add_subcommand(
      "sign", "Sign a Windows patch program in place (Authenticode, through osslsigncode)");
  app_->add_option("PROGRAM", request_.program, "the patch program")
      ->required()
      ->check(CLI::ExistingFile);
  app_->add_option("-o,--output", request_.output,
                   "write the signed program here instead of in place of PROGRAM");
  app_->add_flag("-f,--force", request_.force,
                 "replace the -o file when it exists (never when it is one of the files read)");
  app_->add_option("--cert", request_.cert, "certificate, PEM or DER, with its chain")
      ->required()
      ->check(CLI::ExistingFile);
  app_->add_option("--key", request_.key, "its private key, PEM or DER")
      ->required()
      ->check(CLI::ExistingFile);
  app_->add_option("--name", request_.name, "description Windows shows for the program");
  app_->add_option("--timestamp", request_.timestamp, "RFC 3161 time-stamping server URL");
}

}  // namespace

std::unique_ptr<Subcommand> addSignCommand(CLI::App& parent) {
  return std::make_unique<SignCommand>(parent);
}

}  // namespace selfpatch

// `patchmaker sign`: signs a Windows patch program in place with Authenticode through
// osslsigncode, so that what users download does not meet SmartScreen's warning as an unknown
// program. A thin wrapper: osslsigncode does the signing, this finds it, runs it with an
// argument vector (no shell sees the names), and puts the result in place of the program only
// when it succeeded and its patch is still found.
#pragma once

#include <string>

namespace selfpatch {

struct SignRequest {
  std::string program;    // signed in place
  std::string cert;       // certificate (PEM or DER), with its chain if any
  std::string key;        // the certificate's private key (PEM or DER)
  std::string name;       // description shown by Windows; empty: none
  std::string timestamp;  // RFC 3161 time-stamping server; empty: none
};

// The program that does the signing; found on PATH.
constexpr const char* SIGNING_TOOL = "osslsigncode";

// Signs and prints what went wrong on standard error. Returns the exit code of the command:
// 0 signed; 1 otherwise, the program then as it was (the temporary copy removed).
int runSign(const SignRequest& request);

}  // namespace selfpatch

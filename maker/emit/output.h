// Writes the maker's output file: optionally a copy of the applier executable, then the patch.
// The file appears under its name only when complete; until then it is a temporary file in the
// same directory (maker/emit/temp_output.h), removed again on any failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "maker/emit/compress.h"
#include "maker/emit/encoder.h"

namespace selfpatch {

struct OutputOptions {
  // The applier's bytes to put in front of the patch; null: the patch alone (a raw patch).
  const std::vector<uint8_t>* applier = nullptr;
  const PatchExtension* ext = nullptr;        // the extension block, when the patch carries one
  const CompressOptions* compress = nullptr;  // set: the patch goes into a compressed container
  bool replace = false;  // an existing file at the output's name is replaced; else the write fails
};

// The bytes of one patch, header to footer, for the writers below: its length is known before
// the first byte is written, and the bytes are written once, in order.
class PatchBytes {
 public:
  virtual ~PatchBytes() = default;
  // L, footer included.
  virtual uint64_t length() = 0;
  // Writes the patch to sink. False when the sink failed, or when what the patch is read from
  // failed, which *error then tells (in words that need no file name before them); what reached
  // the sink by then is incomplete.
  virtual bool writeTo(ByteSink* sink, std::string* error) = 0;
};

// As writeOutput below, for any patch (o.ext is not used: the patch holds what it holds).
bool writePatchOutput(const char* outPath, PatchBytes& patch, const OutputOptions& o,
                      CompressStats* compressed, std::string* error);

// As writeRawPatch below, for any patch.
bool writePatchTo(int fd, PatchBytes& patch, std::string* error);

// Writes OUT = applier bytes + patch (with the extension block when o.ext is given), or + the
// patch's compressed container when o.compress is set (its figures then in *compressed). A
// Windows applier is followed by the zero bytes signingPadding asks for the patch or container
// that follows. On failure returns false, leaves no file at outPath that was not there before
// (an existing one stays as it was; without o.replace an existing one, even one made meanwhile,
// is a failure with EEXIST) and puts a message naming the file and the problem into *error.
bool writeOutput(const char* outPath, const Plan& plan, ByteView neu, const OutputOptions& o,
                 EncodeStats* stats, CompressStats* compressed, std::string* error);

// Writes the raw patch (with the extension block when ext is given) to the open descriptor fd,
// a pipe or standard output. False with a message in *error on a failed write; what was written
// until then stays written.
bool writeRawPatch(int fd, const Plan& plan, ByteView neu, const PatchExtension* ext,
                   EncodeStats* stats, std::string* error);

}  // namespace selfpatch

// Writes the maker's output file: optionally a copy of the applier executable, then the patch.
// The file appears under its name only when complete; until then it is a temporary file in the
// same directory, removed again on any failure.
#pragma once

#include <string>

#include "maker/emit/compress.h"
#include "maker/emit/encoder.h"

namespace selfpatch {

// Writes OUT = applier bytes (none when applierPath is null) + patch, with the extension block
// when ext is given, or + the patch's compressed container when `compress` is set (its figures
// then in *compressed). A Windows applier is followed by the zero bytes signingPadding asks for
// the patch or container that follows. On failure returns false, leaves no file at outPath that
// was not there before (an existing one stays as it was) and puts a message naming the file and
// the problem into *error.
bool writeOutput(const char* outPath, const char* applierPath, const Plan& plan, ByteView neu,
                 EncodeStats* stats, std::string* error, const PatchExtension* ext = nullptr,
                 const CompressOptions* compress = nullptr, CompressStats* compressed = nullptr);

}  // namespace selfpatch

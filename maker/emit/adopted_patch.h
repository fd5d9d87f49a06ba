// A patch made elsewhere, written again with the extension block: its header and commands as
// they are, then the block that describes the old and the new file whole and names the patch by
// its digest, then the footer. Only the header's length field changes, for the longer patch;
// whatever lay between End and the footer is left out, since the block must follow End.
#pragma once

#include <cstdint>
#include <string>

#include "engine/io/file.h"
#include "engine/patch/patch_reader.h"
#include "maker/emit/extension_writer.h"
#include "maker/emit/output.h"

namespace selfpatch {

class AdoptedPatch final : public PatchBytes {
 public:
  // The patch located at `where` in `source` (which must stay open while this is used), whose
  // End is the command at endAt; ext describes the file it was made for and the file it makes
  // of it.
  AdoptedPatch(File& source, const PatchLocation& where, int64_t endAt, const PatchExtension& ext)
      : source_(source), where_(where), endAt_(endAt), ext_(ext) {}

  uint64_t length() override;
  // False on a failed sink, or a read of the source that fails or comes short (*error says so).
  bool writeTo(ByteSink* sink, std::string* error) override;

 private:
  File& source_;
  PatchLocation where_;
  int64_t endAt_;
  const PatchExtension& ext_;
};

}  // namespace selfpatch

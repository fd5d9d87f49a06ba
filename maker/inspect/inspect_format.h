// What `patchmaker inspect` prints of a patch read by inspectPatch: text for people and JSON
// for scripts.
#pragma once

#include <string>

#include "maker/inspect/inspect.h"

namespace selfpatch {

// The summary of a patch, and one command of it a line. The extension block's files are shown
// by their first and last piece, or by every piece when allPieces is set. The JSON object is
// left open after `"list":[` when openList is set: the caller adds the commands
// (formatCommandJson, comma-separated) and "]}". The JSON of a report with a problem holds only
// the file, `"valid":false` and the problem: nothing else of it is to be trusted.
std::string formatReport(const char* path, const InspectReport& r, bool allPieces = false);
std::string formatCommand(const InspectedCommand& c);
std::string formatReportJson(const char* path, const InspectReport& r, bool openList,
                             bool allPieces = false);
std::string formatCommandJson(const InspectedCommand& c);

// What is wrong with the patch of r, with the offset where it goes wrong when there is one.
std::string formatProblem(const InspectReport& r);

// Which kind of patch file c describes, with both lengths for a compressed one: lines of text
// ("kind: ...\n"), or JSON members to append inside an object (",\"kind\":...").
std::string formatContainer(const PatchContainer& c);
std::string formatContainerJson(const PatchContainer& c);

}  // namespace selfpatch

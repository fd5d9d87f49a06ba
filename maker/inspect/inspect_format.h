// What `patchmaker inspect` prints of a patch read by inspectPatch: text for people and JSON
// for scripts.
#pragma once

#include <string>

#include "maker/inspect/inspect.h"

namespace selfpatch {

// The summary of a patch, and one command of it a line. The JSON object is left open after
// `"list":[` when openList is set: the caller adds the commands (formatCommandJson,
// comma-separated) and "]}".
std::string formatReport(const char* path, const InspectReport& r);
std::string formatCommand(const InspectedCommand& c);
std::string formatReportJson(const char* path, const InspectReport& r, bool openList);
std::string formatCommandJson(const InspectedCommand& c);

// Which kind of patch file c describes, with both lengths for a compressed one: lines of text
// ("kind: ...\n"), or JSON members to append inside an object (",\"kind\":...").
std::string formatContainer(const PatchContainer& c);
std::string formatContainerJson(const PatchContainer& c);

}  // namespace selfpatch

// The mark an applier carries in its read-only data, so that patchmaker can tell one of ours from
// any other program (and from a program that already has a patch behind it) and can say which
// applier a patch program carries. It is plain bytes in the program image, not a resource: the
// Windows program keeps exactly its manifest and icons.
//
// The mark is the text "SELFPATCH-APPLIER/" VERSION "/" PLATFORM, ended by a zero byte: VERSION
// is the project's (digits and dots), PLATFORM is "windows" or "linux".
#pragma once

namespace selfpatch {

// The mark's first word without its first letter, and that letter. The applier spells the word
// out whole; patchmaker puts it together only at run time, so that patchmaker's own file never
// carries the word and is never taken for an applier.
#define SELFPATCH_APPLIER_MARK_TAIL "ELFPATCH-APPLIER/"
constexpr char APPLIER_MARK_LEAD = 'S';

// The longest VERSION "/" PLATFORM a mark may hold.
constexpr int APPLIER_MARK_MAX_DETAIL = 48;

// The applier's mark, defined in the applier's own program only (app/applier_mark.cc).
extern const char APPLIER_MARK[];

}  // namespace selfpatch

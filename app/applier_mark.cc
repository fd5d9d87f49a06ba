// The applier's own mark (app/applier_mark.h), with the version and the platform it was built
// for. main() takes its address, so that a linker that drops unreferenced sections keeps it.
#include "app/applier_mark.h"

#ifdef _WIN32
#define SELFPATCH_APPLIER_PLATFORM "windows"
#else
#define SELFPATCH_APPLIER_PLATFORM "linux"
#endif

namespace selfpatch {

extern const char APPLIER_MARK[] __attribute__((used)) =
    "S" SELFPATCH_APPLIER_MARK_TAIL SELFPATCH_APPLIER_VERSION "/" SELFPATCH_APPLIER_PLATFORM;

}  // namespace selfpatch

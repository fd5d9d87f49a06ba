// The few threads the engine uses to hash side by side, behind a thin layer of our own
// (threads_posix.cc: pthreads; threads_win32.cc: CreateThread).
//
// The commands of a patch still run on one thread. The whole-file checks before the first change
// and after End hash a file's pieces on several, and the patch digest of a plain patch file is
// computed on one of its own while the validating pass reads the body; each has its own bounded
// buffer.
#pragma once

namespace selfpatch {

struct Thread;

// Starts fn(arg) on a new thread with a small stack. Null when the platform cannot create one;
// the caller then does the work itself.
Thread* startThread(void (*fn)(void*), void* arg);
// Waits until the thread has returned and releases it.
void joinThread(Thread* thread);
// Processors this process may run on; at least 1.
unsigned processorCount();

}  // namespace selfpatch

// Win32 threads for the engine's hashing.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <new>

#include "engine/io/threads.h"

namespace selfpatch {

// Filled with fn and arg before the thread exists, because entry may read them before CreateThread
// has returned the handle.
struct Thread {
  HANDLE handle;
  void (*fn)(void*);
  void* arg;
};

namespace {

// Hashing needs little stack: the buffers are on the heap.
constexpr SIZE_T STACK_SIZE = 256 * 1024;

DWORD WINAPI entry(LPVOID p) {
  Thread* t = static_cast<Thread*>(p);
  t->fn(t->arg);
  return 0;
}

}  // namespace

Thread* startThread(void (*fn)(void*), void* arg) {
  Thread* t = new (std::nothrow) Thread{nullptr, fn, arg};
  if (!t) return nullptr;
  // The flag makes STACK_SIZE the reserved stack; without it the size would be what is committed
  // at the start.
  t->handle =
      CreateThread(nullptr, STACK_SIZE, entry, t, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!t->handle) {
    delete t;
    return nullptr;
  }
  return t;
}

void joinThread(Thread* thread) {
  if (!thread) return;
  WaitForSingleObject(thread->handle, INFINITE);
  CloseHandle(thread->handle);
  delete thread;
}

unsigned processorCount() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
  unsigned n = 0;
  // Each step clears the lowest set bit: a mask of 11 (binary 1011) becomes 10, 8, then 0, giving
  // n = 3.
  for (; process; process &= process - 1) ++n;
  return n;
}

}  // namespace selfpatch

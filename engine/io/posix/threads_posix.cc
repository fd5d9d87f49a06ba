// POSIX threads for the engine's hashing.
#include <pthread.h>
#include <unistd.h>

#include <new>

#include "engine/io/threads.h"

namespace selfpatch {

// The new thread reads fn and arg from this heap block and the joiner reads id, so it must outlive
// the thread.
struct Thread {
  pthread_t id;
  void (*fn)(void*);
  void* arg;
};

namespace {

// Hashing needs little stack: the buffers are on the heap.
constexpr size_t STACK_SIZE = 256 * 1024;

void* entry(void* p) {
  Thread* t = static_cast<Thread*>(p);
  t->fn(t->arg);
  return nullptr;
}

}  // namespace

Thread* startThread(void (*fn)(void*), void* arg) {
  Thread* t = new (std::nothrow) Thread{pthread_t(), fn, arg};
  if (!t) return nullptr;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete t;
    return nullptr;
  }
  pthread_attr_setstacksize(&attr, STACK_SIZE);
  // entry may run before id is stored here, which does no harm: it reads only fn and arg.
  int rc = pthread_create(&t->id, &attr, entry, t);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete t;
    return nullptr;
  }
  return t;
}

void joinThread(Thread* thread) {
  if (!thread) return;
  pthread_join(thread->id, nullptr);
  // Freed only after the join, since entry reads the block on the other thread.
  delete thread;
}

unsigned processorCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 when it cannot tell; that counts as one processor.
  return n < 1 ? 1u : unsigned(n);
}

}  // namespace selfpatch

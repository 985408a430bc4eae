/*
 * Sets up a robust mutex inside an anonymous shared mapping, which forked processes inherit, and
 * locks it for a scope.
 */
#include "shared_lock.h"

#include <sys/mman.h>

#include <cerrno>

int TarnSharedMutexInit(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  const int rc = pthread_mutex_init(mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  return rc;
}

void* TarnMapSharedTable(size_t bytes, size_t lockOffset) {
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  const int rc = TarnSharedMutexInit(reinterpret_cast<pthread_mutex_t*>(static_cast<char*>(memory) + lockOffset));
  if (rc != 0) {
    munmap(memory, bytes);
    // The pthread call returns its error instead of setting errno; set after munmap, which could
    // overwrite it.
    errno = rc;
    return nullptr;
  }
  return memory;
}

TarnSharedLock::TarnSharedLock(pthread_mutex_t* mutex) : mutex_(mutex) {
  // With EOWNERDEAD the lock is held all the same; unlocking it without marking it consistent
  // would make the mutex unusable for good.
  if (pthread_mutex_lock(mutex_) == EOWNERDEAD) pthread_mutex_consistent(mutex_);
}

// A mutex in memory shared by the processes of `serve`, robust: a process
// killed while it holds the lock does not stop the others.
#pragma once

#include <pthread.h>

#include <cstddef>

// Makes *mutex a process-shared robust mutex; 0 or an error number.
int TarnSharedMutexInit(pthread_mutex_t* mutex);

// A table shared with the processes forked after it is made: bytes of
// zero-filled memory (pages given only to the parts used), with the shared
// mutex at lockOffset set up. Null, with errno set, when either fails; the
// caller unmaps it with munmap(table, bytes).
void* TarnMapSharedTable(size_t bytes, size_t lockOffset);

// Holds a shared mutex for its scope. A process that died holding it left at
// most one record half-written; the tables that use it stay usable.
class TarnSharedLock {
 public:
  explicit TarnSharedLock(pthread_mutex_t* mutex);
  ~TarnSharedLock() { pthread_mutex_unlock(mutex_); }
  TarnSharedLock(const TarnSharedLock&) = delete;
  TarnSharedLock& operator=(const TarnSharedLock&) = delete;

 private:
  pthread_mutex_t* mutex_;
};

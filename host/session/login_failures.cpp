#include "login_failures.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "shared_lock.h"

namespace {

// A key's record lies in the window of this many slots from where its hash
// points. A new record takes a free slot there, else the one of the fewest
// failures in a row (of those, the one whose back-off ends first): pushing
// out a record that backs off long takes as many failures for each other
// record of its window, and a client cannot aim at a window.
const size_t kWindow = 32;

struct Record {
  TarnLoginKey key;
  int inARow;  // 0: the slot is free
  int backsOff;
  long long lastFailureMs;
  long long untilMs;
};

}  // namespace

struct TarnLoginFailures::Table {
  pthread_mutex_t lock;
  size_t records;
  long long forgetMs;
  Record slots[1];  // records of them

  Record& At(size_t i) { return slots[i % records]; }
  size_t Start(const TarnLoginKey& key) const {
    uint64_t at = 0;
    memcpy(&at, key.bytes, sizeof at);
    return static_cast<size_t>(at % records);
  }
  size_t Window() const { return std::min(records, kWindow); }
  bool Live(const Record& r, long long nowMs) const { return r.inARow > 0 && nowMs - r.lastFailureMs < forgetMs; }

  // The live record of key; nullptr when it has none.
  Record* Find(const TarnLoginKey& key, long long nowMs) {
    for (size_t i = 0; i < Window(); ++i) {
      Record& r = At(Start(key) + i);
      if (Live(r, nowMs) && memcmp(&r.key, &key, sizeof key) == 0) return &r;
    }
    return nullptr;
  }

  Record& Place(const TarnLoginKey& key, long long nowMs) {
    Record* victim = nullptr;
    for (size_t i = 0; i < Window(); ++i) {
      Record& r = At(Start(key) + i);
      if (!Live(r, nowMs)) {
        victim = &r;
        break;
      }
      if (victim == nullptr || r.inARow < victim->inARow ||
          (r.inARow == victim->inARow && r.untilMs < victim->untilMs)) {
        victim = &r;
      }
    }
    *victim = Record();
    victim->key = key;
    return *victim;
  }
};

TarnLoginFailures::~TarnLoginFailures() {
  if (table_ != nullptr) munmap(table_, bytes_);
}

bool TarnLoginFailures::Create(size_t records, long long forgetMs) {
  if (records < 1) {
    errno = EINVAL;
    return false;
  }
  bytes_ = sizeof(Table) + sizeof(Record) * (records - 1);
  table_ = static_cast<Table*>(TarnMapSharedTable(bytes_, offsetof(Table, lock)));
  if (table_ == nullptr) return false;
  // Zero-filled: every slot free.
  table_->records = records;
  table_->forgetMs = forgetMs;
  return true;
}

long long TarnLoginFailures::Admit(const TarnLoginKey* keys, size_t count, long long nowMs, long long holdUntilMs) {
  if (table_ == nullptr) return 0;
  TarnSharedLock locked(&table_->lock);
  long long wait = 0;
  for (size_t i = 0; i < count; ++i) {
    const Record* r = table_->Find(keys[i], nowMs);
    if (r != nullptr && r->untilMs > nowMs) wait = std::max(wait, r->untilMs - nowMs);
  }
  if (wait > 0) return wait;
  for (size_t i = 0; i < count; ++i) {
    Record* r = table_->Find(keys[i], nowMs);
    if (r != nullptr && r->backsOff) r->untilMs = std::max(r->untilMs, holdUntilMs);
  }
  return 0;
}

int TarnLoginFailures::Fail(const TarnLoginKey& key, long long nowMs, TarnBackOffMs backOff, const void* policy) {
  if (table_ == nullptr) return 1;
  TarnSharedLock locked(&table_->lock);
  Record* r = table_->Find(key, nowMs);
  if (r == nullptr) r = &table_->Place(key, nowMs);
  r->inARow = r->inARow < 1000000 ? r->inARow + 1 : r->inARow;
  r->lastFailureMs = nowMs;
  const long long delay = backOff(r->inARow, policy);
  r->backsOff = delay > 0;
  r->untilMs = nowMs + delay;
  return r->inARow;
}

void TarnLoginFailures::Clear(const TarnLoginKey& key, long long nowMs) {
  if (table_ == nullptr) return;
  TarnSharedLock locked(&table_->lock);
  Record* r = table_->Find(key, nowMs);
  if (r != nullptr) *r = Record();
}

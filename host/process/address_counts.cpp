#include "address_counts.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "shared_lock.h"

// One slot per address: the address and a count per acceptor. A slot whose
// counts are all zero is free. The table is scanned whole: it holds at most
// max_children addresses, and a scan of a few thousand is microseconds,
// well below the fork that follows.
struct TarnAddressTable {
  pthread_mutex_t lock;
  int addresses;
  int columns;
  // Then addresses slots of {TarnPeerKey, int counts[columns]}.
};

namespace {

size_t SlotBytes(int columns) {
  return (sizeof(TarnPeerKey) + sizeof(int) * static_cast<size_t>(columns) + 7) & ~static_cast<size_t>(7);
}

unsigned char* SlotAt(TarnAddressTable* table, int slot) {
  const size_t header = (sizeof(TarnAddressTable) + 7) & ~static_cast<size_t>(7);
  return reinterpret_cast<unsigned char*>(table) + header + SlotBytes(table->columns) * static_cast<size_t>(slot);
}

TarnPeerKey* KeyOf(unsigned char* slot) { return reinterpret_cast<TarnPeerKey*>(slot); }
int* CountsOf(unsigned char* slot) { return reinterpret_cast<int*>(slot + sizeof(TarnPeerKey)); }

int Total(TarnAddressTable* table, unsigned char* slot) {
  int total = 0;
  for (int c = 0; c < table->columns; ++c) total += CountsOf(slot)[c];
  return total;
}

}  // namespace

TarnAddressCounts::~TarnAddressCounts() {
  if (table_ != nullptr) munmap(table_, bytes_);
}

bool TarnAddressCounts::Create(int addresses, int columns) {
  if (addresses < 1 || columns < 1) {
    errno = EINVAL;
    return false;
  }
  const size_t header = (sizeof(TarnAddressTable) + 7) & ~static_cast<size_t>(7);
  bytes_ = header + SlotBytes(columns) * static_cast<size_t>(addresses);
  // An acceptor killed while it holds the lock must not stop the others.
  table_ = static_cast<TarnAddressTable*>(TarnMapSharedTable(bytes_, offsetof(TarnAddressTable, lock)));
  if (table_ == nullptr) return false;
  // Zero-filled: every slot free.
  table_->addresses = addresses;
  table_->columns = columns;
  return true;
}

int TarnAddressCounts::TryAdd(int column, const TarnPeerKey& peer, int cap) {
  if (table_ == nullptr || column < 0 || column >= table_->columns) return -1;
  TarnSharedLock locked(&table_->lock);
  int free = -1;
  for (int i = 0; i < table_->addresses; ++i) {
    unsigned char* slot = SlotAt(table_, i);
    const int total = Total(table_, slot);
    if (total == 0) {
      if (free < 0) free = i;
      continue;
    }
    if (memcmp(KeyOf(slot), &peer, sizeof peer) != 0) continue;
    if (total >= cap) return -1;
    ++CountsOf(slot)[column];
    return i;
  }
  if (free < 0 || cap < 1) return -1;
  unsigned char* slot = SlotAt(table_, free);
  memcpy(KeyOf(slot), &peer, sizeof peer);
  ++CountsOf(slot)[column];
  return free;
}

void TarnAddressCounts::Release(int column, int slot) {
  if (table_ == nullptr || column < 0 || column >= table_->columns || slot < 0 || slot >= table_->addresses) return;
  TarnSharedLock locked(&table_->lock);
  int& count = CountsOf(SlotAt(table_, slot))[column];
  if (count > 0) --count;
}

void TarnAddressCounts::ClearColumn(int column) {
  if (table_ == nullptr || column < 0 || column >= table_->columns) return;
  TarnSharedLock locked(&table_->lock);
  for (int i = 0; i < table_->addresses; ++i) CountsOf(SlotAt(table_, i))[column] = 0;
}

int TarnAddressCounts::Running(const TarnPeerKey& peer) {
  if (table_ == nullptr) return 0;
  TarnSharedLock locked(&table_->lock);
  for (int i = 0; i < table_->addresses; ++i) {
    unsigned char* slot = SlotAt(table_, i);
    const int total = Total(table_, slot);
    if (total > 0 && memcmp(KeyOf(slot), &peer, sizeof peer) == 0) return total;
  }
  return 0;
}

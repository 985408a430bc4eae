// Request processes per client address, counted in memory shared by the
// processes forked after it: one cap across all of them.
#include <sys/wait.h>
#include <unistd.h>

#include "address_counts.h"
#include "test_support.h"

namespace {

// Counts requests in slots per address and column, where TryAdd returns a slot, or a negative
// number when the address is at its cap or the table is full. Release needs the same column and
// slot. Create must come before fork, so that both processes use one table. Peer builds distinct
// keys in IPv4-mapped form: Peer(2) is 127.0.0.2.
TarnPeerKey Peer(unsigned char last) {
  TarnPeerKey key{};
  key.bytes[10] = key.bytes[11] = 0xff;
  key.bytes[12] = 127;
  key.bytes[15] = last;
  return key;
}

TEST(TarnAddressCounts, OneCapHoldsAcrossProcessesAndAnEndedColumnIsForgotten) {
  TarnAddressCounts counts;
  ASSERT_TRUE(counts.Create(8, 2));
  const TarnPeerKey a = Peer(1), b = Peer(2);
  const pid_t child = fork();
  // The child exits without releasing, so its two requests stay counted in column 1 and leave room
  // for one more under the cap of 3.
  if (child == 0) _exit(counts.TryAdd(1, a, 3) >= 0 && counts.TryAdd(1, a, 3) >= 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(counts.Running(a), 2) << "what the other process counted is seen here";
  const int slot = counts.TryAdd(0, a, 3);
  EXPECT_GE(slot, 0);
  EXPECT_LT(counts.TryAdd(0, a, 3), 0) << "three running across both columns";
  EXPECT_GE(counts.TryAdd(0, b, 3), 0) << "another address has its own cap";
  counts.ClearColumn(1);
  EXPECT_EQ(counts.Running(a), 1);
  counts.Release(0, slot);
  EXPECT_EQ(counts.Running(a), 0);
  counts.Release(0, slot);
  EXPECT_EQ(counts.Running(a), 0) << "a release too many counts nothing below zero";
}

TEST(TarnAddressCounts, AFullTableRefusesUntilASlotIsFree) {
  TarnAddressCounts counts;
  ASSERT_TRUE(counts.Create(2, 1));
  const int first = counts.TryAdd(0, Peer(1), 5);
  ASSERT_GE(first, 0);
  ASSERT_GE(counts.TryAdd(0, Peer(2), 5), 0);
  // Peer(3) has none of its 5 running; the two occupied slots are what refuse it.
  EXPECT_LT(counts.TryAdd(0, Peer(3), 5), 0);
  counts.Release(0, first);
  EXPECT_GE(counts.TryAdd(0, Peer(3), 5), 0) << "the freed slot takes the new address";
  EXPECT_EQ(counts.Running(Peer(1)), 0);
}

}  // namespace

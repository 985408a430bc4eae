// Request processes running per client address, counted in memory that the
// acceptors of `serve` share, so that one cap holds across all of them.
#pragma once

#include <cstddef>

#include "net.h"

struct TarnAddressTable;

class TarnAddressCounts {
 public:
  TarnAddressCounts() = default;
  ~TarnAddressCounts();
  TarnAddressCounts(const TarnAddressCounts&) = delete;
  TarnAddressCounts& operator=(const TarnAddressCounts&) = delete;

  // Maps the shared table before the acceptors are forked: room for
  // `addresses` addresses at once (no more request processes run than
  // max_children, so that many always suffice) in `columns` columns, one per
  // acceptor. False with errno.
  bool Create(int addresses, int columns);

  // Counts one more request process for peer in column, unless peer has
  // `cap` running already across all columns. The slot to release it by, or
  // -1 when refused (at the cap, or, which cannot happen within max_children,
  // no free slot).
  int TryAdd(int column, const TarnPeerKey& peer, int cap);
  void Release(int column, int slot);
  // Forgets what a column counted: its acceptor ended, and the processes it
  // had started are nobody's to release.
  void ClearColumn(int column);
  // Request processes counted for peer, across all columns.
  int Running(const TarnPeerKey& peer);

 private:
  TarnAddressTable* table_ = nullptr;
  size_t bytes_ = 0;
};

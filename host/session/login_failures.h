// Failed logins in a row, per key (the host makes one for each account and
// address, and one for each account), counted in memory that every process
// of `serve` shares, with the end of each key's back-off. A login still
// inside a back-off is then refused before PAM runs, by a process that does
// not wait.
#pragma once

#include <cstddef>

// 128 bits naming one record; the host derives it from a keyed hash, so a
// client can neither choose where a record lies nor make two collide.
struct TarnLoginKey {
  unsigned char bytes[16];
};

// The back-off after the n-th failure in a row of a key, in milliseconds.
using TarnBackOffMs = long long (*)(int failuresInARow, const void* policy);

class TarnLoginFailures {
 public:
  TarnLoginFailures() = default;
  ~TarnLoginFailures();
  TarnLoginFailures(const TarnLoginFailures&) = delete;
  TarnLoginFailures& operator=(const TarnLoginFailures&) = delete;

  // Maps the table before the acceptors are forked: room for `records`
  // records; a record unused for forgetMs counts no more. False with errno.
  bool Create(size_t records, long long forgetMs);

  // Whether a login for these keys may be checked now (nowMs, TarnNowMs()):
  // 0 when it may, else the milliseconds until the last of their back-offs
  // ends. When it may, each key that backs off is held until holdUntilMs,
  // so that logins sent at once cannot all be checked while the first is.
  long long Admit(const TarnLoginKey* keys, size_t count, long long nowMs, long long holdUntilMs);
  // Counts a failure of key; its back-off ends backOff(failures in a row)
  // after nowMs. The failures in a row, counting this one.
  int Fail(const TarnLoginKey& key, long long nowMs, TarnBackOffMs backOff, const void* policy);
  // Forgets key (its login succeeded).
  void Clear(const TarnLoginKey& key, long long nowMs);

 private:
  struct Table;
  Table* table_ = nullptr;
  size_t bytes_ = 0;
};

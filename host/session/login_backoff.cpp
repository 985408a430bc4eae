/*
 * Slows password guessing by counting failures under two hashed keys, one for the account with its
 * address and one for the account alone, in one shared table. Admit asks about both keys together,
 * Fail counts under each with its own delay rule, and Succeeded clears both. Prepare must succeed
 * first, since the others use its salt and table.
 */
#include "login_backoff.h"

#include <cerrno>
#include <cstdio>

#include "random.h"
#include "secret_hash.h"

namespace {

// Failures older than this are forgotten.
const long long kForgetMs = 15 * 60 * 1000;
// A login admitted holds back the others of its keys for the time its check
// is due to take and this much more.
const long long kHoldMarginMs = 1000;

long long PairBackOffMs(int inARow, const void* policy) {
  return LoginFailureDelayMs(static_cast<const ServeSettings*>(policy)->loginDelayMs, inARow);
}

// With loginAccountFailures 10 and loginDelayMs 1000, failures 1 to 10 give 0, the 11th gives 1000
// and the 12th 2000. A setting of 0 turns the account-wide back-off off.
long long AccountBackOffMs(int inARow, const void* policy) {
  const ServeSettings& settings = *static_cast<const ServeSettings*>(policy);
  if (settings.loginAccountFailures == 0 || inARow <= settings.loginAccountFailures) return 0;
  return LoginFailureDelayMs(settings.loginDelayMs, inARow - settings.loginAccountFailures);
}

TarnLoginKey KeyOf(const std::string& text) {
  const std::string hex = Sha256Hex(text);
  TarnLoginKey key{};
  for (size_t i = 0; i < sizeof key.bytes; ++i) {
    unsigned byte = 0;
    sscanf(hex.c_str() + 2 * i, "%2x", &byte);
    key.bytes[i] = static_cast<unsigned char>(byte);
  }
  return key;
}

}  // namespace

long long LoginFailureDelayMs(long long firstDelayMs, int failuresInARow) {
  int doublings = failuresInARow - 1;
  if (doublings < 0) doublings = 0;
  // From the sixth failure on the delay stays at 32 times the first, which also keeps the shift
  // small however long the row grows.
  if (doublings > 5) doublings = 5;
  return firstDelayMs << doublings;
}

bool LoginBackOff::Prepare() {
  salt_ = TarnRandomHex(16);
  if (salt_.empty()) return false;
  failures_.reset(new TarnLoginFailures());
  // One record per account and address tried, one per account.
  return failures_->Create(settings_.loginFailuresKept, kForgetMs);
}

TarnLoginKey LoginBackOff::PairKey(const std::string& account, const std::string& address) const {
  return KeyOf(salt_ + "\npair\n" + account + "\n" + address);
}

TarnLoginKey LoginBackOff::AccountKey(const std::string& account) const {
  return KeyOf(salt_ + "\naccount\n" + account);
}

long long LoginBackOff::Admit(const std::string& account, const std::string& address, long long nowMs) const {
  const TarnLoginKey keys[2] = {PairKey(account, address), AccountKey(account)};
  // The hold touches only keys that already back off. Fail later replaces it with the real delay
  // and Succeeded removes it; if neither runs, it lapses by itself.
  return failures_->Admit(keys, 2, nowMs, nowMs + settings_.loginFailureTimeMs + kHoldMarginMs);
}

int LoginBackOff::Fail(const std::string& account, const std::string& address, long long nowMs) const {
  // Both counts go up, but the caller gets the pair's, not the account's.
  failures_->Fail(AccountKey(account), nowMs, AccountBackOffMs, &settings_);
  return failures_->Fail(PairKey(account, address), nowMs, PairBackOffMs, &settings_);
}

void LoginBackOff::Succeeded(const std::string& account, const std::string& address, long long nowMs) const {
  failures_->Clear(PairKey(account, address), nowMs);
  failures_->Clear(AccountKey(account), nowMs);
}

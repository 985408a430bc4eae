// The back-off of password logins. After a failure, that account may not try
// again from that address until its delay has passed (login_delay, doubling
// with each failure in a row); past login_account_failures failures of one
// account from any addresses, the account as a whole backs off the same way,
// so that guesses spread over many addresses are slowed too. A login inside
// a back-off is refused at once, before PAM, and a back-off ends on its own:
// it never keeps the owner out longer than its delay.
#pragma once

#include <memory>
#include <string>

#include "login_failures.h"
#include "serve_settings.h"

class LoginBackOff {
 public:
  explicit LoginBackOff(const ServeSettings& settings) : settings_(settings) {}

  // Maps the shared records; before the acceptors are forked. False with
  // errno.
  bool Prepare();

  // 0 when a login for account from address may be checked at nowMs
  // (TarnNowMs()); else the milliseconds until it may.
  long long Admit(const std::string& account, const std::string& address, long long nowMs) const;
  // Counts a failed login; its failures in a row from that address.
  int Fail(const std::string& account, const std::string& address, long long nowMs) const;
  void Succeeded(const std::string& account, const std::string& address, long long nowMs) const;

 private:
  TarnLoginKey PairKey(const std::string& account, const std::string& address) const;
  TarnLoginKey AccountKey(const std::string& account) const;

  const ServeSettings& settings_;
  std::string salt_;  // keys the hash: where a record lies cannot be aimed at
  std::unique_ptr<TarnLoginFailures> failures_;
};

// The delay after failuresInARow failed logins: the configured first delay,
// doubled for each further failure in a row, at most 32 times the first.
long long LoginFailureDelayMs(long long firstDelayMs, int failuresInARow);

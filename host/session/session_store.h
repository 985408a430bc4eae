// Sessions and one-time login addresses, shared by the
// per-request processes through files in a private folder (mode 0700, owned
// by the host's user). Every record is named by the SHA-256 of its secret:
// the secrets themselves are never written anywhere.
#pragma once

#include <sys/types.h>

#include <string>

#include "serve_settings.h"

struct Session {
  std::string user;
  uid_t uid = 0;            // the account's at login
  std::string accountMark;  // of its shadow entry at login (session_store.cpp)
  std::string handle;       // the non-secret name modules and logs see
  std::string tokenHash;    // SHA-256 of the token the client sends in a header
  double created = 0;
};

// What a new session hands to the client, once.
struct NewSession {
  std::string secret;  // 256 bits, hex: the cookie
  std::string token;   // 128 bits, hex: the header of every entry request
  std::string handle;
};

enum class SessionLookup {
  kFound,
  kNone,
  kExpired,
  // The account is gone, or is not the one that logged in: another uid, or
  // another shadow entry (made again, its password set or locked since).
  kAccountChanged,
};

class SessionStore {
 public:
  explicit SessionStore(const ServeSettings& settings) : settings_(settings) {}

  // Makes the folders; false with the reason.
  bool Prepare(std::string* reason) const;

  // False when the account cannot be looked up or the record not written.
  bool Create(const std::string& user, NewSession* out) const;
  // Finds the session of a cookie secret, ends it when it has expired or
  // its account changed, and otherwise marks it used now (for the idle
  // expiry).
  SessionLookup Find(const std::string& secret, Session* out) const;
  bool TokenMatches(const Session& session, const std::string& token) const;
  // True when this call ended the session.
  bool End(const std::string& secret) const;
  // Removes every expired session.
  void Sweep() const;

  // The secret of a one-time login address; "" when no randomness.
  std::string IssueLoginToken() const;
  // True for exactly one caller per issued token.
  bool ConsumeLoginToken(const std::string& token) const;
  void DropLoginTokens() const;

 private:
  std::string SessionPath(const std::string& secret) const;
  bool Expired(const Session& session, double lastUsed, double now) const;

  const ServeSettings& settings_;
};

// The token of the session whose cookie is secret. Derived from the secret
// (one way: the token tells nothing of it) so that the page, after a reload,
// can have it again from the host with its cookie alone.
std::string SessionTokenFor(const std::string& secret);

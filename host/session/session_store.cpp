#include "session_store.h"

#include <json/json.h>

#include <cerrno>
#include <cstdio>

#include "random.h"
#include "secret_hash.h"
#include "shadow_entry.h"
#include "store_files.h"
#include "tarn/json_text.h"
#include "tarn/log.h"
#include "tarn/users.h"
#include "tarn/webapi.h"

namespace {

const size_t kSecretBytes = 32;     // 256 bits
const size_t kTokenHexDigits = 32;  // 128 bits
// A session used again within this many seconds keeps its last-used time:
// idle expiry needs no finer grain, and most requests then write nothing.
const double kTouchGrainSeconds = 1;

std::string LoginDir(const ServeSettings& s) { return s.sessionDir + "/login"; }
// Where hosts before the login back-off in shared memory kept failed logins.
std::string EarlierFailureDir(const ServeSettings& s) { return s.sessionDir + "/failures"; }

// What tells an account apart from one deleted and made again under its
// name and uid. The passwd entry cannot (its home and comment are whatever
// useradd is given again), the shadow entry's last change counts days, and
// Linux keeps no creation time. The shadow password field changes whenever
// a password is set (a fresh salt each time) and stays "!" on a new account
// until then; an account that logged in with a password had a hash there.
// So the field does, at the price that setting or locking a password ends
// the account's sessions too. Only a digest is kept: a session record must
// not hold a password hash. "" where no shadow entry can be read (a host
// that is not root, an account source without one): the uid alone then.
std::string AccountMark(const std::string& user) {
  std::string field;
  if (!TarnShadowPasswordField(user, &field)) return "";
  return Sha256Hex("tarn account mark\n" + field);
}

// The account as the session's login saw it still holds the name.
bool SameAccount(const Session& session) {
  TarnAccount account;
  return TarnAccountByName(session.user, &account) && account.uid == session.uid &&
         SameSecret(AccountMark(session.user), session.accountMark);
}

// A record of a host before sessions kept their account's uid has no "uid":
// refused, so its user logs in again.
bool ParseSession(const std::string& text, Session* out) {
  const Json::Value record = TARN::WebAPIUtil::ParseJson(text);
  if (!record.isObject() || !record["user"].isString() || !record["handle"].isString() || !record["token"].isString() ||
      !record["created"].isNumeric() || !record["uid"].isUInt() || !record["account_mark"].isString()) {
    return false;
  }
  out->user = record["user"].asString();
  out->uid = static_cast<uid_t>(record["uid"].asUInt());
  out->accountMark = record["account_mark"].asString();
  out->handle = record["handle"].asString();
  out->tokenHash = record["token"].asString();
  out->created = record["created"].asDouble();
  return !out->user.empty();
}

}  // namespace

bool SessionStore::Prepare(std::string* reason) const {
  if (!TarnStoreMakeDir(settings_.sessionDir, reason) || !TarnStoreMakeDir(LoginDir(settings_), reason)) return false;
  TarnStoreRemoveFolder(EarlierFailureDir(settings_));
  return true;
}

std::string SessionStore::SessionPath(const std::string& secret) const {
  return settings_.sessionDir + "/" + Sha256Hex(secret);
}

bool SessionStore::Create(const std::string& user, NewSession* out) const {
  TarnAccount account;
  if (!TarnAccountByName(user, &account)) return false;
  out->secret = TarnRandomHex(kSecretBytes);
  out->token = out->secret.empty() ? "" : SessionTokenFor(out->secret);
  const std::string handle = TarnRandomHex(8);
  if (out->secret.empty() || out->token.empty() || handle.empty()) return false;
  out->handle = "s-" + handle;
  Json::Value record;
  record["user"] = user;
  record["uid"] = static_cast<Json::UInt>(account.uid);
  record["account_mark"] = AccountMark(user);
  record["handle"] = out->handle;
  record["token"] = Sha256Hex(out->token);
  record["created"] = TarnWallClockSeconds();
  return TarnStoreWrite(SessionPath(out->secret), TarnJsonCompact(record));
}

std::string SessionTokenFor(const std::string& secret) {
  return Sha256Hex("tarn session token\n" + secret).substr(0, kTokenHexDigits);
}

bool SessionStore::Expired(const Session& session, double lastUsed, double now) const {
  return now - lastUsed > settings_.sessionIdleSeconds || now - session.created > settings_.sessionLifetimeSeconds;
}

SessionLookup SessionStore::Find(const std::string& secret, Session* out) const {
  if (!IsHexOfLength(secret, kSecretBytes * 2)) return SessionLookup::kNone;
  const std::string path = SessionPath(secret);
  std::string text;
  double lastUsed = 0;
  if (!TarnStoreRead(path, &text, &lastUsed) || !ParseSession(text, out)) return SessionLookup::kNone;
  const double now = TarnWallClockSeconds();
  if (Expired(*out, lastUsed, now)) {
    TarnStoreRemove(path);
    return SessionLookup::kExpired;
  }
  if (!SameAccount(*out)) {
    TarnStoreRemove(path);
    TarnLog(LOG_AUTHPRIV | LOG_NOTICE,
            "tarn-webapi: session %s of %s ended: the account is gone or is not the one that logged in",
            out->handle.c_str(), out->user.c_str());
    return SessionLookup::kAccountChanged;
  }
  // The touch fails when a logout removed the record meanwhile; the session
  // is then over for this request too.
  if (now - lastUsed >= kTouchGrainSeconds && !TarnStoreTouch(path)) return SessionLookup::kNone;
  return SessionLookup::kFound;
}

bool SessionStore::TokenMatches(const Session& session, const std::string& token) const {
  return IsHexOfLength(token, kTokenHexDigits) && SameSecret(Sha256Hex(token), session.tokenHash);
}

bool SessionStore::End(const std::string& secret) const {
  if (!IsHexOfLength(secret, kSecretBytes * 2)) return false;
  // Gone already (a logout in another tab, a sweep): it is over all the same.
  return TarnStoreRemove(SessionPath(secret)) || errno == ENOENT;
}

void SessionStore::Sweep() const {
  const double now = TarnWallClockSeconds();
  for (const std::string& name : TarnStoreList(settings_.sessionDir)) {
    if (!IsHexOfLength(name, 64)) continue;
    const std::string path = settings_.sessionDir + "/" + name;
    std::string text;
    double lastUsed = 0;
    Session session;
    if (!TarnStoreRead(path, &text, &lastUsed)) continue;
    if (!ParseSession(text, &session) || Expired(session, lastUsed, now)) TarnStoreRemove(path);
  }
}

std::string SessionStore::IssueLoginToken() const {
  const std::string token = TarnRandomHex(kSecretBytes);
  if (token.empty() || !TarnStoreWrite(LoginDir(settings_) + "/" + Sha256Hex(token), "")) return "";
  return token;
}

bool SessionStore::ConsumeLoginToken(const std::string& token) const {
  return IsHexOfLength(token, kSecretBytes * 2) && TarnStoreRemove(LoginDir(settings_) + "/" + Sha256Hex(token));
}

void SessionStore::DropLoginTokens() const {
  for (const std::string& name : TarnStoreList(LoginDir(settings_))) TarnStoreRemove(LoginDir(settings_) + "/" + name);
}

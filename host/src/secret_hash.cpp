// Nettle rather than OpenSSL: it is as maintained and far smaller. It is
// loaded with dlopen on first use rather than linked: the host's parent
// hashes only the one-time login token at start and then lets nettle go
// (ReleaseSecretHashing), so no fork of the parent copies its mappings; each
// request process loads it again when it needs it.
#include "secret_hash.h"

#include <nettle/memops.h>
#include <nettle/sha2.h>

#include "tarn/log.h"
#include "tarn/modules.h"

namespace {

struct Nettle {
  void* handle = nullptr;
  decltype(&nettle_sha256_init) init = nullptr;
  decltype(&nettle_sha256_update) update = nullptr;
  decltype(&nettle_sha256_digest) digest = nullptr;
  decltype(&nettle_memeql_sec) equal = nullptr;
};

Nettle gNettle;

template <typename Function>
bool Bind(void* handle, const char* name, Function* out) {
  *out = reinterpret_cast<Function>(TarnModuleSymbol(handle, name));
  return *out != nullptr;
}

// Null (and a log line) when nettle cannot be loaded: then no secret can be
// hashed or compared, and every caller refuses.
const Nettle* LoadedNettle() {
  if (gNettle.handle != nullptr) return &gNettle;
  std::string reason;
  void* handle = TarnModuleOpen(TARN_NETTLE_SONAME, &reason);
  if (handle == nullptr) {
    TarnLog(LOG_ERR, "tarn-webapi: cannot load %s: %s", TARN_NETTLE_SONAME, reason.c_str());
    return nullptr;
  }
  Nettle loaded;
  loaded.handle = handle;
  if (!Bind(handle, "nettle_sha256_init", &loaded.init) || !Bind(handle, "nettle_sha256_update", &loaded.update) ||
      !Bind(handle, "nettle_sha256_digest", &loaded.digest) || !Bind(handle, "nettle_memeql_sec", &loaded.equal)) {
    TarnLog(LOG_ERR, "tarn-webapi: %s lacks the SHA-256 or comparison functions", TARN_NETTLE_SONAME);
    TarnModuleClose(handle);
    return nullptr;
  }
  gNettle = loaded;
  return &gNettle;
}

}  // namespace

std::string Sha256Hex(const std::string& text) {
  const Nettle* nettle = LoadedNettle();
  if (nettle == nullptr) return "";
  sha256_ctx context;
  nettle->init(&context);
  nettle->update(&context, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
  uint8_t digest[SHA256_DIGEST_SIZE];
  nettle->digest(&context, sizeof digest, digest);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * sizeof digest);
  for (uint8_t byte : digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

bool SameSecret(const std::string& a, const std::string& b) {
  const Nettle* nettle = LoadedNettle();
  return nettle != nullptr && a.size() == b.size() && nettle->equal(a.data(), b.data(), a.size()) != 0;
}

void ReleaseSecretHashing() {
  if (gNettle.handle == nullptr) return;
  TarnModuleClose(gNettle.handle);
  gNettle = Nettle();
}

bool IsHexOfLength(const std::string& text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

#include "tls_certificate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "random.h"
#include "tls_files.h"

std::string TarnTlsDate(long long seconds) {
  const time_t t = static_cast<time_t>(seconds);
  tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
  return text;
}

namespace {

std::string GnutlsError(int rc) { return gnutls_strerror(rc); }

std::string Fingerprint(gnutls_x509_crt_t certificate) {
  unsigned char digest[32];
  size_t size = sizeof digest;
  if (gnutls_x509_crt_get_fingerprint(certificate, GNUTLS_DIG_SHA256, digest, &size) != 0) return "";
  std::string text;
  char part[4];
  for (size_t i = 0; i < size; ++i) {
    snprintf(part, sizeof part, i == 0 ? "%02X" : ":%02X", digest[i]);
    text += part;
  }
  return text;
}

// The chain as GnuTLS reads it; freed with FreeChain.
bool ImportChain(const std::string& path, gnutls_x509_crt_t** chain, unsigned* count, std::string* reason) {
  TarnTlsFileData pem;
  if (!pem.Load(path, reason)) return false;
  const int rc = gnutls_x509_crt_list_import2(chain, count, pem.datum(), GNUTLS_X509_FMT_PEM,
                                              GNUTLS_X509_CRT_LIST_FAIL_IF_UNSORTED);
  if (rc < 0 || *count == 0) {
    *reason = path + ": not a PEM certificate chain (" + (rc < 0 ? GnutlsError(rc) : "no certificate") + ")";
    return false;
  }
  return true;
}

void FreeChain(gnutls_x509_crt_t* chain, unsigned count) {
  for (unsigned i = 0; i < count; ++i) gnutls_x509_crt_deinit(chain[i]);
  gnutls_free(chain);
}

bool AppendAddress(const sockaddr* address, std::vector<std::string>* out) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    // A link-local address needs its interface to mean anything: no name.
    if (IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr)) return false;
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  } else {
    return false;
  }
  if (std::find(out->begin(), out->end(), text) == out->end()) out->push_back(text);
  return true;
}

void AppendName(const std::string& name, std::vector<std::string>* out) {
  if (!name.empty() && std::find(out->begin(), out->end(), name) == out->end()) out->push_back(name);
}

}  // namespace

bool TarnTlsReadCertificate(const std::string& path, long long now, TarnTlsCertificateInfo* info, std::string* reason) {
  gnutls_x509_crt_t* chain = nullptr;
  unsigned count = 0;
  if (!ImportChain(path, &chain, &count, reason)) return false;
  bool ok = true;
  for (unsigned i = 0; i < count && ok; ++i) {
    const long long notBefore = gnutls_x509_crt_get_activation_time(chain[i]);
    const long long notAfter = gnutls_x509_crt_get_expiration_time(chain[i]);
    const std::string which = i == 0 ? "the certificate" : "certificate " + std::to_string(i + 1) + " of the chain";
    if (notAfter <= now) {
      *reason = path + ": " + which + " expired on " + TarnTlsDate(notAfter);
      ok = false;
    } else if (notBefore > now) {
      *reason = path + ": " + which + " is not valid before " + TarnTlsDate(notBefore);
      ok = false;
    }
    if (i == 0) {
      info->notBefore = notBefore;
      info->notAfter = notAfter;
      info->fingerprint = Fingerprint(chain[0]);
    }
  }
  info->chainLength = static_cast<int>(count);
  FreeChain(chain, count);
  return ok;
}

bool TarnTlsCertificateIsForKey(const std::string& certificatePath, gnutls_privkey_t key, const std::string& keyName,
                                std::string* reason) {
  gnutls_x509_crt_t* chain = nullptr;
  unsigned count = 0;
  if (!ImportChain(certificatePath, &chain, &count, reason)) return false;
  unsigned char certificateId[64];
  size_t certificateIdSize = sizeof certificateId;
  const int certificateRc =
      gnutls_x509_crt_get_key_id(chain[0], GNUTLS_KEYID_USE_SHA256, certificateId, &certificateIdSize);
  FreeChain(chain, count);
  if (certificateRc < 0) {
    *reason = certificatePath + ": cannot read the certificate's public key (" + GnutlsError(certificateRc) + ")";
    return false;
  }
  unsigned char keyId[64];
  size_t keyIdSize = sizeof keyId;
  gnutls_pubkey_t publicKey = nullptr;
  int keyRc = gnutls_pubkey_init(&publicKey);
  if (keyRc >= 0) keyRc = gnutls_pubkey_import_privkey(publicKey, key, 0, 0);
  if (keyRc >= 0) keyRc = gnutls_pubkey_get_key_id(publicKey, GNUTLS_KEYID_USE_SHA256, keyId, &keyIdSize);
  if (publicKey != nullptr) gnutls_pubkey_deinit(publicKey);
  if (keyRc < 0) {
    *reason = keyName + ": cannot read the key's public part (" + GnutlsError(keyRc) + ")";
    return false;
  }
  if (keyIdSize != certificateIdSize || memcmp(keyId, certificateId, keyIdSize) != 0) {
    *reason = keyName + " is not the key of the certificate " + certificatePath;
    return false;
  }
  return true;
}

bool TarnTlsKeyMatchesCertificate(const std::string& certificatePath, const std::string& keyPath, std::string* reason) {
  TarnTlsPrivateKey key;
  if (!key.Load(keyPath, reason)) return false;
  return TarnTlsCertificateIsForKey(certificatePath, key.get(), keyPath, reason);
}

TarnTlsSubjectNames TarnTlsMachineNames() {
  TarnTlsSubjectNames names;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
    const std::string shortName = std::string(host).substr(0, std::string(host).find('.'));
    AppendName(host, &names.dnsNames);
    AppendName(shortName, &names.dnsNames);
    AppendName(shortName + ".local", &names.dnsNames);
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) == 0) {
      if (found != nullptr && found->ai_canonname != nullptr) AppendName(found->ai_canonname, &names.dnsNames);
      freeaddrinfo(found);
    }
  }
  AppendName("localhost", &names.dnsNames);
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) == 0) {
    for (ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr != nullptr) AppendAddress(i->ifa_addr, &names.addresses);
    }
    freeifaddrs(interfaces);
  }
  return names;
}

namespace {

// A self-signed certificate for names, valid from an hour ago for validDays,
// for the public half of key and signed by key.
class SelfSignedCertificate {
 public:
  SelfSignedCertificate() { gnutls_x509_crt_init(&certificate_); }
  ~SelfSignedCertificate() { gnutls_x509_crt_deinit(certificate_); }
  SelfSignedCertificate(const SelfSignedCertificate&) = delete;
  SelfSignedCertificate& operator=(const SelfSignedCertificate&) = delete;

  // Each step returns a GnuTLS code; the first failure stops the rest.
  int Make(gnutls_privkey_t key, const TarnTlsSubjectNames& names, int validDays) {
    unsigned char serial[16];
    if (!TarnRandomBytes(serial, sizeof serial)) return GNUTLS_E_RANDOM_FAILED;
    serial[0] &= 0x7f;  // a positive number
    const std::string commonName = names.dnsNames.empty() ? "localhost" : names.dnsNames.front();
    const time_t now = time(nullptr);
    gnutls_pubkey_t publicKey = nullptr;
    int rc = gnutls_pubkey_init(&publicKey);
    if (rc >= 0) rc = gnutls_pubkey_import_privkey(publicKey, key, 0, 0);
    if (rc >= 0) rc = gnutls_x509_crt_set_pubkey(certificate_, publicKey);
    if (publicKey != nullptr) gnutls_pubkey_deinit(publicKey);
    if (rc >= 0) rc = gnutls_x509_crt_set_version(certificate_, 3);
    if (rc >= 0) rc = gnutls_x509_crt_set_serial(certificate_, serial, sizeof serial);
    if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(certificate_, now - 3600);
    if (rc >= 0) rc = gnutls_x509_crt_set_expiration_time(certificate_, now + static_cast<time_t>(validDays) * 86400);
    if (rc >= 0) {
      rc = gnutls_x509_crt_set_dn_by_oid(certificate_, GNUTLS_OID_X520_COMMON_NAME, 0, commonName.data(),
                                         static_cast<unsigned>(commonName.size()));
    }
    if (rc >= 0) rc = gnutls_x509_crt_set_basic_constraints(certificate_, 0, -1);
    if (rc >= 0) rc = gnutls_x509_crt_set_key_usage(certificate_, GNUTLS_KEY_DIGITAL_SIGNATURE);
    if (rc >= 0) rc = gnutls_x509_crt_set_key_purpose_oid(certificate_, GNUTLS_KP_TLS_WWW_SERVER, 0);
    for (const std::string& name : names.dnsNames) {
      if (rc >= 0) {
        rc = gnutls_x509_crt_set_subject_alt_name(certificate_, GNUTLS_SAN_DNSNAME, name.data(),
                                                  static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND);
      }
    }
    for (const std::string& address : names.addresses) {
      unsigned char bytes[16];
      const bool v6 = address.find(':') != std::string::npos;
      if (rc >= 0 && inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), bytes) == 1) {
        rc = gnutls_x509_crt_set_subject_alt_name(certificate_, GNUTLS_SAN_IPADDRESS, bytes, v6 ? 16 : 4,
                                                  GNUTLS_FSAN_APPEND);
      }
    }
    unsigned char keyId[64];
    size_t keyIdSize = sizeof keyId;
    if (rc >= 0) rc = gnutls_x509_crt_get_key_id(certificate_, 0, keyId, &keyIdSize);
    if (rc >= 0) rc = gnutls_x509_crt_set_subject_key_id(certificate_, keyId, keyIdSize);
    if (rc >= 0) rc = gnutls_x509_crt_privkey_sign(certificate_, certificate_, key, GNUTLS_DIG_SHA256, 0);
    return rc;
  }

  int Export(gnutls_datum_t* out) { return gnutls_x509_crt_export2(certificate_, GNUTLS_X509_FMT_PEM, out); }
  gnutls_x509_crt_t get() const { return certificate_; }

 private:
  gnutls_x509_crt_t certificate_ = nullptr;
};

// A new ECDSA P-256 key, as its PKCS#8 PEM and as GnuTLS signs with it.
class NewKey {
 public:
  NewKey() {
    gnutls_x509_privkey_init(&x509_);
    gnutls_privkey_init(&key_);
  }
  ~NewKey() {
    if (pem_.data != nullptr) gnutls_memset(pem_.data, 0, pem_.size);
    gnutls_free(pem_.data);
    gnutls_privkey_deinit(key_);
    gnutls_x509_privkey_deinit(x509_);
  }
  NewKey(const NewKey&) = delete;
  NewKey& operator=(const NewKey&) = delete;

  int Make() {
    int rc = gnutls_x509_privkey_generate(x509_, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    if (rc >= 0) rc = gnutls_x509_privkey_export2_pkcs8(x509_, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &pem_);
    if (rc >= 0) rc = gnutls_privkey_import_x509(key_, x509_, 0);  // borrows x509_, freed after key_
    return rc;
  }
  const gnutls_datum_t& pem() const { return pem_; }
  gnutls_privkey_t get() const { return key_; }

 private:
  gnutls_x509_privkey_t x509_ = nullptr;
  gnutls_privkey_t key_ = nullptr;
  gnutls_datum_t pem_ = {nullptr, 0};
};

}  // namespace

bool TarnTlsMakeSelfSigned(const std::string& certificatePath, const std::string& keyPath,
                           const TarnTlsSubjectNames& names, int validDays, std::string* reason) {
  NewKey key;
  SelfSignedCertificate made;
  int rc = key.Make();
  if (rc >= 0) rc = made.Make(key.get(), names, validDays);
  gnutls_datum_t certificatePem = {nullptr, 0};
  if (rc >= 0) rc = made.Export(&certificatePem);
  bool ok = rc >= 0;
  if (!ok) *reason = "cannot make a self-signed certificate: " + GnutlsError(rc);
  // The key first: a certificate in place always has its key beside it.
  if (ok) ok = TarnTlsReplaceFile(keyPath, key.pem(), 0600, reason);
  if (ok) ok = TarnTlsReplaceFile(certificatePath, certificatePem, 0644, reason);
  gnutls_free(certificatePem.data);
  return ok;
}

bool TarnTlsRenewSelfSigned(const std::string& certificatePath, gnutls_privkey_t key, const TarnTlsSubjectNames& names,
                            int validDays, TarnTlsCertificateInfo* info, std::string* reason) {
  SelfSignedCertificate made;
  int rc = made.Make(key, names, validDays);
  gnutls_datum_t certificatePem = {nullptr, 0};
  if (rc >= 0) rc = made.Export(&certificatePem);
  bool ok = rc >= 0;
  if (!ok) *reason = "cannot sign a new self-signed certificate: " + GnutlsError(rc);
  if (ok) ok = TarnTlsReplaceFile(certificatePath, certificatePem, 0644, reason);
  gnutls_free(certificatePem.data);
  if (ok) {
    info->notBefore = gnutls_x509_crt_get_activation_time(made.get());
    info->notAfter = gnutls_x509_crt_get_expiration_time(made.get());
    info->fingerprint = Fingerprint(made.get());
    info->chainLength = 1;
  }
  return ok;
}

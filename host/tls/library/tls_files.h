// Private to the TLS sources: files read whole into memory that is wiped
// when it is let go, the private key as GnuTLS holds it, and writing a file
// whole under a temporary name before renaming it into place.
#pragma once

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <string>

class TarnTlsFileData {
 public:
  TarnTlsFileData() = default;
  ~TarnTlsFileData();
  TarnTlsFileData(const TarnTlsFileData&) = delete;
  TarnTlsFileData& operator=(const TarnTlsFileData&) = delete;
  bool Load(const std::string& path, std::string* reason);
  const gnutls_datum_t* datum() const { return &data_; }

 private:
  gnutls_datum_t data_ = {nullptr, 0};
};

class TarnTlsPrivateKey {
 public:
  TarnTlsPrivateKey();
  ~TarnTlsPrivateKey();
  TarnTlsPrivateKey(const TarnTlsPrivateKey&) = delete;
  TarnTlsPrivateKey& operator=(const TarnTlsPrivateKey&) = delete;
  // A PEM key (PKCS#8 unencrypted, or the older RSA and EC forms).
  bool Load(const std::string& path, std::string* reason);
  gnutls_privkey_t get() const { return key_; }

 private:
  gnutls_privkey_t key_ = nullptr;
};

// Writes data to path.new with the mode, syncs it and renames it over path.
bool TarnTlsReplaceFile(const std::string& path, const gnutls_datum_t& data, int mode, std::string* reason);

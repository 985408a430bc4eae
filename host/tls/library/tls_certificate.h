// The host's TLS certificate: reading a configured PEM chain and its key,
// checking that they are usable now and belong together, and making the
// self-signed one of a host that was given none.
#pragma once

#include <gnutls/abstract.h>

#include <string>
#include <vector>

#include "tls.h"

// "2021-01-01 00:00 UTC"
std::string TarnTlsDate(long long seconds);

// Reads the PEM chain at path (the server's certificate first) and checks
// that every certificate in it is valid at `now`. False with a reason that
// names the file and the date when one has expired or is not valid yet.
bool TarnTlsReadCertificate(const std::string& path, long long now, TarnTlsCertificateInfo* info, std::string* reason);

// True when the PEM private key at keyPath is the key of the first
// certificate at certificatePath; false with the reason otherwise.
bool TarnTlsKeyMatchesCertificate(const std::string& certificatePath, const std::string& keyPath, std::string* reason);

// True when the first certificate at certificatePath is for the public half
// of key; false with the reason (which names the key keyName) otherwise.
bool TarnTlsCertificateIsForKey(const std::string& certificatePath, gnutls_privkey_t key, const std::string& keyName,
                                std::string* reason);

// The machine's names and addresses that a self-signed certificate names:
// its host name, that name under .local and its full name when known,
// "localhost", and every address of its interfaces.
struct TarnTlsSubjectNames {
  std::vector<std::string> dnsNames;
  std::vector<std::string> addresses;  // text, IPv4 or IPv6
};
TarnTlsSubjectNames TarnTlsMachineNames();

// Makes a new ECDSA P-256 key (file mode 0600) and a self-signed certificate
// for names, valid from an hour ago for validDays, and puts both in place by
// renaming, the key first. False with the reason.
bool TarnTlsMakeSelfSigned(const std::string& certificatePath, const std::string& keyPath,
                           const TarnTlsSubjectNames& names, int validDays, std::string* reason);

// Signs a new self-signed certificate for key, the key the own certificate
// already has (see TarnTlsMakeSelfSigned for the rest), and puts it in place
// by renaming; *info describes it. False with the reason; the file is then
// as it was.
bool TarnTlsRenewSelfSigned(const std::string& certificatePath, gnutls_privkey_t key, const TarnTlsSubjectNames& names,
                            int validDays, TarnTlsCertificateInfo* info, std::string* reason);

/*
 * Loads whole files and private keys into memory and replaces files on disk, reporting failure as
 * false with a reason that starts with the path. A key passes through a local file buffer, so its
 * PEM text is wiped on every return from the load. Replacement works on a sibling file, so the
 * target holds its old contents until the rename.
 */
#include "tls_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

TarnTlsFileData::~TarnTlsFileData() {
  // A plain memset just before the free could be optimised away.
  if (data_.data != nullptr) gnutls_memset(data_.data, 0, data_.size);
  gnutls_free(data_.data);
}

bool TarnTlsFileData::Load(const std::string& path, std::string* reason) {
  const int rc = gnutls_load_file(path.c_str(), &data_);
  if (rc < 0) {
    *reason = path + ": cannot read it (" + (errno != 0 ? strerror(errno) : gnutls_strerror(rc)) + ")";
    return false;
  }
  return true;
}

TarnTlsPrivateKey::TarnTlsPrivateKey() { gnutls_privkey_init(&key_); }
TarnTlsPrivateKey::~TarnTlsPrivateKey() { gnutls_privkey_deinit(key_); }

bool TarnTlsPrivateKey::Load(const std::string& path, std::string* reason) {
  TarnTlsFileData pem;
  if (!pem.Load(path, reason)) return false;
  const int rc = gnutls_privkey_import_x509_raw(key_, pem.datum(), GNUTLS_X509_FMT_PEM, nullptr, 0);
  if (rc < 0) {
    *reason = path + ": not an unencrypted PEM private key (" + gnutls_strerror(rc) + ")";
    return false;
  }
  return true;
}

bool TarnTlsReplaceFile(const std::string& path, const gnutls_datum_t& data, int mode, std::string* reason) {
  const std::string temporary = path + ".new";
  // A leftover from an interrupted run would make O_EXCL fail.
  unlink(temporary.c_str());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  // The umask can narrow the mode given to open; fchmod sets it exactly.
  bool ok = fd >= 0 && fchmod(fd, static_cast<mode_t>(mode)) == 0;
  size_t done = 0;
  while (ok && done < data.size) {
    // A short write resumes at done: after 1000 of 1500 bytes, the next pass offers 500.
    const ssize_t n = write(fd, data.data + done, data.size - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // Synced before the rename, so that a crash cannot leave path naming a file whose data never
  // reached the disk.
  if (ok) ok = fsync(fd) == 0;
  const int savedErrno = errno;
  if (fd >= 0) close(fd);
  if (ok) ok = rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    *reason = path + ": cannot write it (" + strerror(fd < 0 ? errno : savedErrno) + ")";
    unlink(temporary.c_str());
  }
  return ok;
}

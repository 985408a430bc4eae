/*
 * Reads random bytes from the kernel until the buffer is full, and can spell them as hex.
 */
#include "random.h"

#include <sys/random.h>

#include <cerrno>

bool TarnRandomBytes(void* buffer, size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < size) {
    // getrandom may give fewer bytes than asked, so each round asks for the rest.
    const ssize_t n = getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string TarnRandomHex(size_t size) {
  std::string bytes(size, '\0');
  if (!TarnRandomBytes(&bytes[0], size)) return "";
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned char c : bytes) {
    // High half first: byte 0xa7 becomes "a7".
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// The platform's last error, per process: every platform call that fails sets
// it, together with the source file and line that raised it.
#pragma once

// Platform error numbers.
enum TarnPlatformError {
  TARN_ERR_NONE = 0x0000,
  TARN_ERR_ACCESS = 0x0300,         // permission denied, or a path that escapes its share
  TARN_ERR_NOT_FOUND = 0x0600,      // no such file, user, group or record
  TARN_ERR_INVALID = 0x1000,        // an argument the call cannot use
  TARN_ERR_SYSTEM = 0x1100,         // an operating-system call failed for another reason
};

int QLIBCErrGet(void);
const char* QLIBCErrorGetFile(void);
int QLIBCErrorGetLine(void);

// Raising and clearing, for the platform's own calls.
void QLIBCErrSetAt(int error, const char* file, int line);
#define QLIBC_ERR_SET(error) QLIBCErrSetAt((error), __FILE__, __LINE__)

// The platform error that best describes an errno value.
int QLIBCErrFromErrno(int err);

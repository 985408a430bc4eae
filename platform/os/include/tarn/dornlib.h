// The file manager library: identity, umask and error helpers that every
// handler uses.
#pragma once

// Sets the umask that handlers work under (022) and returns the one before,
// for DornLibRestoreUmask.
unsigned int DornLibUmask(void);
void DornLibRestoreUmask(unsigned int saved);

// Switches the process's user and group identity to user for the rest of its
// life. As root: the user's supplementary groups, real, effective and saved
// group and user ids, no new privileges; an administrator keeps only
// CAP_CHOWN, CAP_FOWNER, CAP_FSETID and CAP_DAC_READ_SEARCH, everyone else no
// capability.
// A switch to the identity the process already has succeeds; a process that
// is not root can switch to nobody else. The session id names the session
// for the caller's logs only. Negative on failure, with the reason in
// DornLibGetErr(), QLIBCErrGet() and errno.
int DornLibUGIDSet(const char* sessionId, const char* user);

// For a root process that forks request processes: empties its bounding set
// but for the capabilities an administrator keeps, once, so that each
// DornLibUGIDSet in the processes it forks drops only those few. The
// process keeps every capability it holds. 0 (also when not root, where
// there is nothing to narrow), or negative with errno.
int DornLibNarrowBoundingSet();

// The web-API error number of the last failure of this library.
int DornLibGetErr(void);

// The web-API error number for an errno value of a failed file operation.
// path and operation name what failed; they do not change the number.
int DornParseErrnoToError(int err, const char* path, const char* operation);

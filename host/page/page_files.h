// Reading the files of the web page's folder for the HTTP host, so that no
// name in a request can lead outside that folder.
#pragma once

#include <cstddef>
#include <string>

// Reads the file at relative (a plain "a/b.js", no leading "/") beneath
// folder. The name is resolved by the kernel beneath the folder's handle:
// ".." above it, absolute names and symbolic links anywhere on the way are
// refused, as are magic links of /proc. Only a regular file that every user
// may read is served, so the caller's own rights (root in system mode) let
// it read nothing that any local user could not.
// 0, or an errno: ENOENT (no such file), EXDEV or ELOOP (the name leaves the
// folder or passes a link), EACCES (not readable by everyone), EISDIR or
// ENODEV (a folder or not a regular file), EFBIG (more than maxBytes),
// ENOSYS (the kernel lacks openat2), or that of a failed read.
int TarnReadPageFile(const std::string& folder, const std::string& relative, size_t maxBytes, std::string* content);

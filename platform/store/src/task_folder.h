// Inside the platform: the checks that guard a user's task folder.
#pragma once

#include <sys/types.h>

#include <string>

// Opens folder without following a link and checks that it is a folder
// owned by uid that nobody else may enter, and, when an account is recorded
// for it, that this account still holds uid. On failure sets the platform
// error, writes one log line and returns false.
bool TarnTaskFolderVerify(const std::string& folder, uid_t uid);

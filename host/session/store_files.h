// Small records kept as one file each in a private folder (the host's session
// store). A record is written whole and renamed into place, so a reader sees
// the old or the new one, never a torn one.
#pragma once

#include <string>
#include <vector>

// Makes dir (and its parent, mode 0755) when missing, and makes sure it is a
// real folder of the process's effective user with mode 0700: records in it
// are readable by nobody else. False with the reason.
bool TarnStoreMakeDir(const std::string& dir, std::string* reason);

// Creates or replaces the record at path (mode 0600).
bool TarnStoreWrite(const std::string& path, const std::string& content);

// Reads the record; its last-modified time in wall-clock seconds goes to
// mtime when that is not null. False when there is none.
bool TarnStoreRead(const std::string& path, std::string* content, double* mtime);

// Sets the record's modified time to now. False when the record is gone: a
// touch never brings back a removed record.
bool TarnStoreTouch(const std::string& path);

// True when this call removed the record (false: it was not there), so that
// of two removers exactly one wins.
bool TarnStoreRemove(const std::string& path);

// Names (not paths) of the records of dir.
std::vector<std::string> TarnStoreList(const std::string& dir);

// Removes the records of dir and then dir itself; false when dir is left
// (missing, or holding what is not a record).
bool TarnStoreRemoveFolder(const std::string& dir);

// Wall-clock seconds since the epoch.
double TarnWallClockSeconds();

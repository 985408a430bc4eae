// Search databases: the stored results of a file search, one SQLite file
// per search in the user's own task folder,
//   <state_dir>/tasks/<uid>/search/<volume>/<id>.db
// reached only under that user's identity, like the task store. A search
// task's "data" names its database with {"sdbvol": volume, "sdbid": id}.
// docs/search.md gives the schema.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tarn/file_stat.h"
#include "tarn/store_contract.h"

// One stored result.
struct TarnSearchRecord {
  std::string share;
  std::string path;  // real path, no trailing "/"
  std::string name;  // its last component
  bool isDir = false;
  unsigned mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string owner;  // the owner's name as last stored
  std::string group;
  long long size = 0;
  long long mtimeNs = 0;
  long long ctimeNs = 0;
};

// Whether name can become one component of a database's file name: not
// empty, at most 128 bytes, no "/", no NUL (a C string cannot carry one; a
// std::string can), not starting with "." (which also rules out "." and
// "..") and without "..".
bool TarnSearchDBNameIsPlain(const std::string& name);
bool TarnSearchDBNameIsPlain(const char* name);

// What a search matched its files by, for TarnSearchIndexFolder.
enum class TarnSearchBy { kAll, kOwner, kGroup, kName };

// Walks folder (a real path; links are not followed, the folder itself is
// not a result) and adds a record, under share, for every entry that the
// criterion matches: kOwner and kGroup compare the owner or group name
// with match, kName the entry's name with the shell pattern match, kAll
// takes everything. Entries that cannot be read are skipped. The number of
// records added, or -1 with errno when the folder cannot be walked.
long long TarnSearchIndexFolder(FileSearch::DornSearchDBTask* db, const std::string& share, const std::string& folder,
                                TarnSearchBy by, const std::string& match);

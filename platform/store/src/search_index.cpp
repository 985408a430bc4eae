/*
 * Walks a folder tree and adds a record to a search database for each entry that fits the
 * criterion. The state of the walk travels to the nftw() callback through a file-level pointer,
 * and the inserts share one transaction.
 */
#include <fnmatch.h>
#include <ftw.h>

#include <cerrno>
#include <string>

#include "tarn/search.h"

namespace {

struct IndexRun {
  FileSearch::DornSearchDBTask* db;
  const std::string* share;
  TarnSearchBy by;
  const std::string* match;
  long long added;
  bool failed;
};

// nftw() has no context argument; the walk runs in one thread.
IndexRun* g_run = nullptr;

// Owner and group must be equal to the text, while a name is a case-sensitive shell pattern:
// "*.txt" fits "a.txt".
bool Matches(const IndexRun& run, const TARNSTAT& status, const char* name) {
  switch (run.by) {
    case TarnSearchBy::kOwner:
      return *run.match == status.ownerName;
    case TarnSearchBy::kGroup:
      return *run.match == status.groupName;
    case TarnSearchBy::kName:
      return fnmatch(run.match->c_str(), name, 0) == 0;
    case TarnSearchBy::kAll:
      break;
  }
  return true;
}

// Returning 0 continues the walk, anything else ends it. The top folder itself and entries whose
// status cannot be read are skipped.
int Visit(const char* path, const struct stat* /*st*/, int kind, struct FTW* where) {
  IndexRun& run = *g_run;
  if (where->level == 0 || kind == FTW_NS) return 0;
  TARNSTAT status;
  if (QLIBCFileLStat(path, TARN_FSTAT_NAMES | TARN_FSTAT_NOFOLLOW, &status) != 0) return 0;
  if (!Matches(run, status, path + where->base)) return 0;
  if (run.db->addRec(*run.share, path, status) != 0) {
    run.failed = true;
    return 1;  // the database is failing; stop rather than log every entry
  }
  ++run.added;
  return 0;
}

}  // namespace

long long TarnSearchIndexFolder(FileSearch::DornSearchDBTask* db, const std::string& share, const std::string& folder,
                                TarnSearchBy by, const std::string& match) {
  if (db == nullptr) {
    errno = EINVAL;
    return -1;
  }
  IndexRun run{db, &share, by, &match, 0, false};
  g_run = &run;
  if (db->beginBatch() != 0) return -1;
  const int walked = nftw(folder.c_str(), Visit, 32, FTW_PHYS);
  g_run = nullptr;
  // Saved because commitBatch() may change errno.
  const int err = errno;
  if (walked != 0 || run.failed) {
    db->commitBatch();
    errno = run.failed ? EIO : err;
    return -1;
  }
  if (db->commitBatch() != 0) {
    errno = EIO;
    return -1;
  }
  return run.added;
}

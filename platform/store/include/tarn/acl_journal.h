// The journal of an ACL change: per change, one append-only file in the
// user's task folder (<state_dir>/tasks/<uid>/acl-journal-<task>), a record
// per entry written before the entry's ACLs are: where it is (its device,
// inode and path below its share's root) and its access and default ACLs
// before and after. Each thread that writes has a file of its own beside
// the first (acl-journal-<task>.<n>), mapped into memory with its blocks
// allocated ahead, so a record costs no system call and the workers of one
// change never wait on each other: a record is in the file's pages (which
// outlive the process) before the change it describes is made, its length
// stored after its body. A change killed at any moment leaves files that
// cover every entry it changed (a record without its length was never
// followed by its change, and is not read).
// A change writes each object once, so the files' order does not matter.
//
// Its own file, not a row of the journal of owners and modes, whose
// records keep their format: that journal's undo knows nothing of these.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarn/acl_entries.h"

struct TarnAclJournalEntry {
  uint64_t device = 0;
  uint64_t inode = 0;
  std::string path;  // bytes below the share's root; "" is the root itself
  bool folder = false;
  std::vector<TarnAclItem> accessBefore, defaultBefore, accessAfter, defaultAfter;
};

// The header of the file: the share the entries lie in.
struct TarnAclJournalPlace {
  std::string share;  // the request form, "/NAME"
  std::string root;   // the real root then
};

class TarnAclJournalWriter {
 public:
  TarnAclJournalWriter();
  ~TarnAclJournalWriter();
  TarnAclJournalWriter(const TarnAclJournalWriter&) = delete;
  TarnAclJournalWriter& operator=(const TarnAclJournalWriter&) = delete;

  // Makes the change's file (it must not exist) with its place, synced.
  // False with errno when it could not be made.
  bool Create(uid_t uid, const std::string& task, const TarnAclJournalPlace& place);
  // One record, into the calling thread's file (made on its first record).
  // Safe from several threads at once. False with errno when it could not
  // be stored (no room for the file).
  bool Append(const TarnAclJournalEntry& entry);
  // Every file synced to disk and closed.
  bool Close();

 private:
  struct ThreadJournal;
  ThreadJournal* ThreadFile();

  uid_t uid_ = 0;
  std::string task_;
  std::string header_;
  const uint64_t serial_ = NextSerial();
  static uint64_t NextSerial();
  std::mutex mutex_;
  int first_ = -1;  // the first file, which holds the place alone
  std::vector<std::unique_ptr<ThreadJournal>> threads_;
};

// A task id usable in a file name: digits, letters and '-' only.
bool TarnAclJournalTaskValid(const std::string& task);

// The file of task for uid.
std::string TarnAclJournalFile(uid_t uid, const std::string& task);

// Reads the place and then every whole record of the change's files, the
// last written of each file first.
// False when the file does not exist or its header does not read (errno
// ENOENT or EINVAL); visit returns false to stop.
bool TarnAclJournalRead(const std::string& file, TarnAclJournalPlace* place,
                        const std::function<bool(const TarnAclJournalEntry&)>& visit);

// After an undo: the file is kept under another name, so that a second undo
// is refused. True when it was there to be renamed.
bool TarnAclJournalMarkUndone(uid_t uid, const std::string& task);
bool TarnAclJournalUndone(uid_t uid, const std::string& task);

// Removes the files of changes last written more than keepSeconds ago (and
// never within the last day, when a change may still be running).
void TarnAclJournalPrune(uid_t uid, int64_t keepSeconds);

// "undo" of a tree change of "set": its journal read from the last entry
// written, each entry reached again by its path's names beneath its share's
// root (never a link, never another mount) and given back its ACLs from
// before the change, but only where they are still what the change left
// and the object is still the one the change wrote: what someone changed
// since is theirs, and is left and listed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "ondel/acl_entry_access.h"
#include "ondel/acl_tree.h"
#include "ondel/background_task.h"
#include "ondel/change_reply.h"
#include "ondel/module_errors.h"
#include "ondel/undo_reach.h"
#include "tarn/acl_journal.h"
#include "tarn/error.h"
#include "tarn/json_text.h"
#include "tarn/strings.h"
#include "tarn/users.h"

namespace Ondel {

namespace {

// Each entry handed to Restore ends in exactly one of the five counters, so their sum is the
// number of journal entries handled.
struct UndoCounts {
  uint64_t restored = 0;
  uint64_t alreadyBack = 0;
  uint64_t changedSince = 0;
  uint64_t notPermitted = 0;
  uint64_t failed = 0;
  Json::Value skippedItems{Json::arrayValue};
};

// Caps the list in the reply but not the counters: 1500 entries changed since give
// skippedChangedSince 1500 with 1000 of them listed.
const unsigned int kSkippedKept = 1000;
const uint64_t kProgressEvery = 500;

class AclUndoWork : public BackgroundWork {
 public:
  AclUndoWork(TARN::APIRequest& request, std::string task, uid_t uid, bool administrator, OndelPropertyBase& handler,
              BackgroundTask& background)
      : request_(request),
        task_(std::move(task)),
        uid_(uid),
        administrator_(administrator),
        handler_(handler),
        background_(background) {}

  bool Journaled() const override { return false; }
  TarnJournalChange JournalRecord(const VRK::Task& task) const override {
    TarnJournalChange change;
    change.task = task.getTaskId();
    return change;
  }
  const WalkTally* Counts() const override { return nullptr; }
  void Run(Json::Value& work) override {
    // Undo has to run before the failed counter is read, as it fills it. Entries skipped because
    // they changed or belong to someone else do not make the result a failure; one failed entry
    // does.
    const bool ok = Undo() && counts_.failed == 0;
    work["result"] = ok ? "success" : "fail";
    if (!ok) work["errno"]["code"] = handler_.GetError() != 0 ? handler_.GetError() : kErrorFailed;
    Json::Value summary(Json::objectValue);
    summary["restored"] = static_cast<Json::UInt64>(counts_.restored);
    summary["alreadyBack"] = static_cast<Json::UInt64>(counts_.alreadyBack);
    summary["skippedChangedSince"] = static_cast<Json::UInt64>(counts_.changedSince);
    summary["notPermitted"] = static_cast<Json::UInt64>(counts_.notPermitted);
    summary["failed"] = static_cast<Json::UInt64>(counts_.failed);
    work["undo"] = task_;
    work["summary"] = summary;
    work["skippedItems"] = counts_.skippedItems;
    AddErrItems(report_, work);
  }

 private:
  void List(const std::string& path, const char* why, int code = 0) {
    if (counts_.skippedItems.size() >= kSkippedKept) return;
    Json::Value item(Json::objectValue);
    item["path"] = TarnEscapeForDisplay(path);
    item["reason"] = why;
    if (code != 0) item["code"] = code;
    counts_.skippedItems.append(item);
  }

  void Fail(const std::string& path, int code) {
    ++counts_.failed;
    report_.Failed(code);
    List(path, "failed", code);
  }

  // One entry of the journal given back.
  void Restore(UndoReach& reach, const std::string& share, const TarnAclJournalEntry& row) {
    const std::string shown = share + row.path;
    TarnEntryStatus now{};
    const TarnOwnedFd handle(reach.Open(row.path, &now));
    // The path alone proves nothing, since another object may have taken the name. Device, inode
    // and type must all match the journal; a file deleted and made again under the same name
    // normally has another inode and is listed as "replaced".
    if (!handle.valid() || now.device != row.device || now.inode != row.inode || S_ISDIR(now.mode) != row.folder) {
      ++counts_.changedSince;
      List(shown, handle.valid() ? "replaced" : "gone");
      return;
    }
    // The owner is taken from the object's status now, not from the journal, so an entry given to
    // another user since the change is left alone.
    if (!administrator_ && now.uid != uid_) {
      ++counts_.notPermitted;
      List(shown, "notOwned");
      return;
    }
    AclItems access;
    AclItems defaults;
    // For a file, defaults stays empty, which equals the empty default lists its journal row was
    // written with, so the comparisons below need no case of their own for files.
    if (TarnAclReadAt(handle.get(), TARN_ACL_ACCESS, &access) != 0 ||
        (row.folder && TarnAclReadAt(handle.get(), TARN_ACL_DEFAULT, &defaults) != 0)) {
      Fail(shown, ACLErrorCode(QLIBCErrGet(), reachRoot_));
      return;
    }
    // The journal's lists were stored in the kernel's order, and the comparison depends on order.
    SortAclItems(&access);
    SortAclItems(&defaults);
    // Asked before the test against the after state, so an entry that was journaled but never
    // written, or one restored by an undo that was stopped, counts as already back and not as
    // changed by someone.
    if (SameAclItems(access, row.accessBefore) && SameAclItems(defaults, row.defaultBefore)) {
      ++counts_.alreadyBack;
      return;
    }
    // Both ACLs must be as the change left them. If the change gave ann rwx and she has r-x now,
    // the entry is skipped whole, even when its default ACL still matches.
    if (!SameAclItems(access, row.accessAfter) || !SameAclItems(defaults, row.defaultAfter)) {
      ++counts_.changedSince;
      List(shown, "changed");
      return;
    }
    // Only an ACL that differs is written, so a change that touched just a folder's default ACL
    // leaves its access ACL unwritten.
    if ((!SameAclItems(access, row.accessBefore) &&
         TarnAclWriteAt(handle.get(), TARN_ACL_ACCESS, row.accessBefore) != 0) ||
        (row.folder && !SameAclItems(defaults, row.defaultBefore) &&
         TarnAclWriteAt(handle.get(), TARN_ACL_DEFAULT, row.defaultBefore) != 0)) {
      Fail(shown, ACLErrorCode(QLIBCErrGet(), reachRoot_));
      return;
    }
    ++counts_.restored;
  }

  bool Undo() {
    const std::string file = TarnAclJournalFile(uid_, task_);
    TarnAclJournalPlace place;
    bool placed = false;
    std::unique_ptr<UndoReach> reach;
    uint64_t seen = 0;
    const bool read = TarnAclJournalRead(file, &place, [&](const TarnAclJournalEntry& row) {
      // The share is opened at the first row, since place is an output of the same read and its
      // share name is needed here. It is opened once and used for all later rows.
      if (!placed) {
        placed = true;
        // The share as the login user may reach it now, for writing.
        AclEntryHandle root;
        const int error = OpenAclEntryAt(request_, place.share, true, &root);
        if (error != 0) {
          handler_.SetError(error);
          return false;
        }
        reachRoot_ = root.info.realRoot;
        // release() hands the descriptor over; otherwise root would close it at the end of this
        // block while later rows still need it.
        reach.reset(new UndoReach(root.handle.release()));
        if (!reach->ok()) {
          handler_.SetError(kErrorFailed);
          return false;
        }
      }
      Restore(*reach, place.share, row);
      // Progress is written at entries 500, 1000 and so on, which keeps its cost small beside the
      // restoring.
      if (++seen % kProgressEvery == 0) background_.WriteProgress((place.share + row.path).c_str(), nullptr);
      return !BackgroundTask::StopRequested();
    });
    if (!read) {
      handler_.SetError(kErrorNoSuchChange);
      return false;
    }
    // An undo that was stopped or could not reach the share returns before the mark, so the same
    // change can be undone again.
    if (handler_.GetError() != 0 || BackgroundTask::StopRequested()) return false;
    TarnAclJournalMarkUndone(uid_, task_);
    return true;
  }

 private:
  TARN::APIRequest& request_;
  const std::string task_;
  const uid_t uid_;
  const bool administrator_;
  OndelPropertyBase& handler_;
  BackgroundTask& background_;
  UndoCounts counts_;
  ChangeReport report_;
  std::string reachRoot_;
};

}  // namespace

void StartAclUndo(TARN::APIRequest& request, const std::string& task, bool administrator, OndelPropertyBase& reply) {
  TarnAccount login;
  if (!TarnAccountByName(request.GetLoginUserName(), &login)) {
    reply.SetError(kErrorNoSuchUser);
    return;
  }
  // Answered at once: a change that is not the login user's, or undone.
  if (TarnAclJournalUndone(login.uid, task)) {
    reply.SetError(kErrorAlreadyUndone);
    return;
  }
  if (access(TarnAclJournalFile(login.uid, task).c_str(), F_OK) != 0) {
    reply.SetError(kErrorNoSuchChange);
    return;
  }
  BackgroundTask background(request.GetLoginUserName());
  AclUndoWork work(request, task, login.uid, administrator, reply, background);
  background.Start(work, reply);
}

}  // namespace Ondel

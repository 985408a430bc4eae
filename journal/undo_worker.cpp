#include "ondel/undo_worker.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "ondel/property_value.h"
#include "tarn/log.h"
#include "tarn/notify.h"
#include "tarn/strings.h"

namespace Ondel {

namespace {

const unsigned int kProgressEvery = 500;

bool Same(uint32_t uid, uint32_t gid, uint32_t mode, const TarnEntryStatus& now) {
  return now.uid == uid && now.gid == gid && now.mode == mode;
}

// What the change left, or part of it: a change killed between its mode
// and its owner leaves one written and the other not. Anything else was
// changed by someone since.
bool LeftByTheChange(const TarnJournalEntry& entry, const TarnEntryStatus& now) {
  return (now.uid == entry.newUid || now.uid == entry.uid) && (now.gid == entry.newGid || now.gid == entry.gid) &&
         (now.mode == entry.newMode || now.mode == entry.mode);
}

}  // namespace

void UndoCounts::Add(const UndoCounts& other) {
  restorable += other.restorable;
  changedSince += other.changedSince;
  alreadyBack += other.alreadyBack;
  failed += other.failed;
  for (const Json::Value& item : other.skippedItems) {
    if (skippedItems.size() >= kSkippedKept) break;
    skippedItems.append(item);
  }
}

bool UndoOpensTheWay(const TarnJournalEntry& entry, bool administrator) {
  const uint32_t search = S_IXUSR | S_IXGRP | S_IXOTH;
  return !administrator && S_ISDIR(entry.mode) && (entry.mode & search & ~entry.newMode) != 0;
}

UndoWorker::UndoWorker(UndoSetting& setting, const std::vector<int>& roots, JournalBatch* batch)
    : setting_(setting), batch_(batch) {
  for (int fd : roots) reaches_.push_back(std::make_unique<UndoReach>(fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1));
}

void UndoRelay::WriteProgress(const char* path) {
  if (!defer_) {
    inner_.WriteProgress(path);
    return;
  }
  path_ = path != nullptr ? path : "";
  pathDue_ = true;
}

void UndoRelay::WriteCounts() {
  if (!defer_) {
    inner_.WriteCounts();
    return;
  }
  countsDue_ = true;
}

void UndoRelay::Deliver() {
  if (pathDue_) inner_.WriteProgress(path_.c_str());
  if (countsDue_) inner_.WriteCounts();
  pathDue_ = countsDue_ = false;
}

void UndoWorker::Skip(const std::string& shownPath, const char* why) {
  ++counts_.changedSince;
  if (counts_.skippedItems.size() >= UndoCounts::kSkippedKept) return;
  Json::Value item(Json::objectValue);
  item["path"] = TarnEscapeForDisplay(shownPath);
  item["reason"] = why;
  counts_.skippedItems.append(item);
}

void UndoWorker::Fail(const std::string& shownPath, int err) {
  ++counts_.failed;
  setting_.engine.Report(setting_.work, shownPath.c_str(), err);
}

bool UndoWorker::Undo(const TarnJournalEntry& entry) {
  if (setting_.stopRequested() || setting_.journalFailed.load(std::memory_order_relaxed)) return false;
  const std::vector<TarnJournalPlace>& places = setting_.places;
  const bool known = entry.place >= 0 && static_cast<size_t>(entry.place) < places.size();
  const std::string path = known ? places[entry.place].root + entry.path : entry.path;
  // What the user sees, made only for an entry that is reported.
  const auto shownPath = [&] { return known ? places[entry.place].share + entry.path : entry.path; };
  if (!setting_.dryRun &&
      setting_.seen.fetch_add(1, std::memory_order_relaxed) % (kProgressEvery * setting_.workers) == 0) {
    setting_.engine.Progress(path.c_str());
  }
  if (!known || !reaches_[entry.place]->ok()) {
    Fail(shownPath(), known && setting_.placeErrors[entry.place] != 0 ? setting_.placeErrors[entry.place] : ENOENT);
    return true;
  }
  TarnEntryStatus now{};
  OwnedFd handle(reaches_[entry.place]->Open(entry.path, &now));
  if (!handle.valid()) {
    const int err = errno;
    if (err == EACCES || err == EPERM) {
      Fail(shownPath(), err);
    } else {
      Skip(shownPath(), err == ELOOP ? "link" : err == EXDEV ? "mount" : "gone");
    }
    return true;
  }
  // A link is never followed, whatever number its file system gave it.
  if (S_ISLNK(now.mode) || now.device != entry.device || now.inode != entry.inode) {
    Skip(shownPath(), S_ISLNK(now.mode) ? "link" : "replaced");
    return true;
  }
  if (Same(entry.uid, entry.gid, entry.mode, now) && !Same(entry.newUid, entry.newGid, entry.newMode, now)) {
    ++counts_.alreadyBack;  // journaled ahead of a change never made
    return true;
  }
  if (!LeftByTheChange(entry, now)) {
    Skip(shownPath(), "changed");
    return true;
  }
  PropertyValue record;
  TakeCurrentStatus(&record, now);
  record.path = path.c_str();
  record.actingUid = setting_.self;
  record.modeSet = true;
  record.newMode = static_cast<int32_t>(entry.mode & 07777);
  record.ownerSet = entry.uid != now.uid;
  record.groupSet = entry.gid != now.gid;
  record.newUid = entry.uid;
  record.newGid = entry.gid;
  record.modeRecursive = record.ownerRecursive = true;
  record.fd = handle.get();
  if ((record.ownerSet || record.groupSet) && !setting_.administrator) {
    // Owners are given back only by an administrator, as they are given.
    Fail(shownPath(), EPERM);
    return true;
  }
  ++counts_.restorable;
  if (setting_.dryRun) return true;
  if (batch_ != nullptr) {
    const int place = setting_.journalPlaces[entry.place];
    if (batch_->Place() != place) batch_->UsePlace(place, places[entry.place].root);
  }
  setting_.engine.ChangeEntry(batch_, record, setting_.work);
  held_.push_back(std::move(handle));
  // A folder is given back before what it holds is reached through it.
  if (S_ISDIR(now.mode)) setting_.engine.FlushJournal(batch_);
  if (batch_ == nullptr || batch_->Empty()) held_.clear();
  if (batch_ != nullptr && batch_->Failed()) {
    setting_.journalFailed.store(true);
    return false;
  }
  return true;
}

bool UndoWorker::Finish() {
  const bool ok = setting_.dryRun || setting_.engine.FlushJournal(batch_);
  held_.clear();
  if (batch_ != nullptr && batch_->Failed()) setting_.journalFailed.store(true);
  return ok && !setting_.journalFailed.load();
}

}  // namespace Ondel

namespace Ondel {

bool UndoOpenTheWay(UndoSetting& setting,
                    const std::function<bool(const std::function<bool(const TarnJournalEntry&)>&)>& visit,
                    const std::vector<int>& roots, JournalBatch* batch, UndoCounts& counts) {
  std::vector<TarnJournalEntry> folders;
  const bool read = visit([&](const TarnJournalEntry& entry) {
    if (UndoOpensTheWay(entry, setting.administrator) && folders.size() < kWayFoldersKept) folders.push_back(entry);
    return true;
  });
  const auto depth = [](const TarnJournalEntry& entry) {
    return std::count(entry.path.begin(), entry.path.end(), '/');
  };
  std::stable_sort(folders.begin(), folders.end(), [&](const TarnJournalEntry& a, const TarnJournalEntry& b) {
    return a.place != b.place ? a.place < b.place : depth(a) < depth(b);
  });
  UndoWorker worker(setting, roots, batch);
  for (const TarnJournalEntry& folder : folders) {
    if (!worker.Undo(folder)) break;
    setting.opened.insert({folder.device, folder.inode});
  }
  worker.Finish();
  counts.Add(worker.counts());
  return read;
}

bool UndoInWorkers(UndoSetting& setting, const std::vector<std::string>& files, unsigned int workers,
                   const std::vector<int>& roots, JournalBatch* batch, UndoCounts& counts) {
  if (workers > files.size()) workers = static_cast<unsigned int>(files.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> unreadable{false};
  const auto undoFiles = [&](UndoWorker& worker) {
    bool going = true;
    for (size_t i = next++; going && i < files.size(); i = next++) {
      const bool read = TarnJournalVisitEntryFile(files[i], [&](int64_t, const TarnJournalEntry& entry) {
        const bool opened =
            UndoOpensTheWay(entry, setting.administrator) && setting.opened.count({entry.device, entry.inode}) != 0;
        going = opened || worker.Undo(entry);
        return going;
      });
      if (!read) unreadable.store(true);
    }
    worker.Finish();
  };
  if (workers <= 1) {
    UndoWorker worker(setting, roots, batch);
    undoFiles(worker);
    counts.Add(worker.counts());
    return !unreadable.load();
  }

  // Each worker's batch, its connection and its entry file are made here,
  // before any worker starts: the store's registry of connections is this
  // thread's alone, and the file is to be in both tables. A batch that
  // cannot be made leaves its worker out.
  std::vector<std::unique_ptr<JournalBatch>> batches;
  for (unsigned int i = 0; i < workers && batch != nullptr; ++i) {
    std::unique_ptr<JournalBatch> sibling = batch->Sibling();
    if (sibling == nullptr || !sibling->OpenEntryFile()) break;
    batches.push_back(std::move(sibling));
  }
  if (batch != nullptr) workers = static_cast<unsigned int>(batches.size());
  if (batch != nullptr && workers == 0) {
    setting.journalFailed.store(true);
    batch->MarkFailed();
    return true;
  }
  TarnNotifyOpenNow();
  setting.workers = workers;

  std::mutex ended;
  std::condition_variable endedChanged;
  unsigned int running = 0;
  std::vector<UndoCounts> teamCounts(workers);
  const auto work = [&](unsigned int k) {
    // Handles opened and closed for every entry by several threads wait on
    // a shared table's lock: a table of its own for each worker.
    unshare(CLONE_FILES);
    TarnLogKeepInThisThread();
    JournalBatch* const own = batch != nullptr ? batches[k].get() : nullptr;
    {
      UndoWorker worker(setting, roots, own);
      undoFiles(worker);
      teamCounts[k] = worker.counts();
    }  // its handles closed here, in its own table
    // The corrections still pending, while the file is this thread's too.
    if (own != nullptr && !own->Finish()) setting.journalFailed.store(true);
    std::lock_guard<std::mutex> lock(ended);
    --running;
    endedChanged.notify_all();
  };

  const auto deliver = [&] {
    setting.engine.Locked([&] { setting.relay.Deliver(); });
    TarnLogWriteKept();
  };
  setting.relay.Defer(true);
  // The threads carry this one's credentials and capabilities: they start
  // after the identity switch. One that cannot be started leaves its files
  // to the others.
  std::vector<std::thread> threads;
  for (unsigned int k = 0; k < workers; ++k) {
    std::lock_guard<std::mutex> lock(ended);
    try {
      threads.emplace_back(work, k);
      ++running;
    } catch (const std::system_error&) {
      break;
    }
  }
  if (threads.empty()) {
    setting.relay.Defer(false);
    UndoWorker worker(setting, roots, batch);
    undoFiles(worker);
    counts.Add(worker.counts());
    return !unreadable.load();
  }
  {
    std::unique_lock<std::mutex> lock(ended);
    while (running > 0) {
      endedChanged.wait_for(lock, std::chrono::milliseconds(100));
      lock.unlock();
      deliver();
      lock.lock();
    }
  }
  for (std::thread& thread : threads) thread.join();
  setting.relay.Defer(false);
  deliver();
  if (batch != nullptr && setting.journalFailed.load()) batch->MarkFailed();
  for (const UndoCounts& one : teamCounts) counts.Add(one);
  return !unreadable.load();
}

}  // namespace Ondel

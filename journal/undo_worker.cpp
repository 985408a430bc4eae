#include "ondel/undo_worker.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "ondel/property_value.h"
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
  for (int fd : roots) reaches_.push_back(std::make_unique<UndoReach>(fd));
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
                   const std::function<std::vector<int>()>& handles, JournalBatch* batch, UndoCounts& counts) {
  if (workers > files.size()) workers = static_cast<unsigned int>(files.size());
  if (workers < 1) workers = 1;
  // The batches, with their connections, and the handles are made on this
  // thread before any other starts: the store's registry of connections is
  // this thread's alone. A batch that cannot be made leaves its worker out.
  std::vector<std::unique_ptr<JournalBatch>> batches;
  std::vector<std::unique_ptr<UndoWorker>> team;
  team.push_back(std::make_unique<UndoWorker>(setting, handles(), batch));
  for (unsigned int i = 1; i < workers; ++i) {
    if (batch != nullptr) {
      std::unique_ptr<JournalBatch> sibling = batch->Sibling();
      if (sibling == nullptr) break;
      batches.push_back(std::move(sibling));
    }
    team.push_back(std::make_unique<UndoWorker>(setting, handles(), batch != nullptr ? batches.back().get() : nullptr));
  }
  setting.workers = static_cast<unsigned int>(team.size());

  std::atomic<size_t> next{0};
  std::atomic<bool> unreadable{false};
  const auto run = [&](UndoWorker& worker) {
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
  // The threads carry this one's credentials and capabilities: they start
  // after the identity switch. One that cannot be started leaves its files
  // to the others.
  std::vector<std::thread> threads;
  for (size_t i = 1; i < team.size(); ++i) {
    try {
      threads.emplace_back(run, std::ref(*team[i]));
    } catch (const std::system_error&) {
      break;
    }
  }
  run(*team[0]);
  for (std::thread& thread : threads) thread.join();
  for (const std::unique_ptr<JournalBatch>& sibling : batches) {
    // Corrections still pending, then the verdict for the whole undo.
    if (!sibling->Finish()) setting.journalFailed.store(true);
  }
  if (batch != nullptr && setting.journalFailed.load()) batch->MarkFailed();
  for (const std::unique_ptr<UndoWorker>& worker : team) counts.Add(worker->counts());
  return !unreadable.load();
}

}  // namespace Ondel

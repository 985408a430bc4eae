#include "ondel/undo_threads.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "tarn/log.h"
#include "tarn/notify.h"

namespace Ondel {

std::vector<TarnJournalEntry> UndoWayFolders(const UndoVisit& visit, bool administrator, bool* read) {
  std::vector<TarnJournalEntry> folders;
  *read = visit([&](const TarnJournalEntry& entry) {
    if (UndoOpensTheWay(entry, administrator) && folders.size() < kWayFoldersKept) folders.push_back(entry);
    return true;
  });
  return folders;
}

bool UndoOpenTheWay(UndoSetting& setting, const UndoVisit& visit, const std::vector<int>& roots, JournalBatch* batch,
                    UndoCounts& counts) {
  bool read = false;
  std::vector<TarnJournalEntry> folders = UndoWayFolders(visit, setting.administrator, &read);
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
  // Every file on this thread, journaled in the undo's own batch.
  const auto undoHere = [&] {
    UndoWorker worker(setting, roots, batch);
    undoFiles(worker);
    counts.Add(worker.counts());
    return !unreadable.load();
  };
  if (workers <= 1) return undoHere();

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
    return undoHere();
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

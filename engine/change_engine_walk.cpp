// DirPropertyRecursiveChange: a folder's tree, depth first, each folder after
// its contents. Every entry is reached by its single name beneath its
// folder's open handle, so nothing another user renames or swaps for a link
// while the walk runs can lead it outside the tree; the cost per entry does
// not grow with depth, and trees deeper than PATH_MAX work. The walk stays on
// the item's mount: a mount inside the tree is reported, never entered.
//
// With more than one worker, each folder's entries are still walked by one
// worker in the listing's order; a subfolder met while another worker waits
// (or while fewer than W wait to be taken) is handed away instead of
// entered, and the folder that found it is changed once it and every
// subfolder handed away are done. The handles a worker holds stay those of
// its own chain of open folders (plus one per folder still waiting for a
// subfolder walked elsewhere), and at most as many folders wait to be taken
// as workers wait for one, plus W.
#include <fcntl.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "change_engine_worker.h"
#include "ondel/change_engine_decisions.h"
#include "ondel/log_lines.h"
#include "ondel/module_errors.h"
#include "tarn/log.h"
#include "tarn/owned_fd.h"
#include "tarn/path.h"

namespace Ondel {

namespace {

const char kSource[] = "TARN.Ondel.Property";
const unsigned int kProgressEvery = 500;
// Folders deeper than this, or with a path longer than PATH_MAX, are walked
// by the worker that meets them: each folder waiting for a subfolder keeps
// a handle and its path, and so a chain of them stays under a MiB.
const unsigned int kSharedDepth = 256;
const size_t kSharedPathBytes = 4096;

unsigned int MaxDepth() {
  static const unsigned int depth = WalkDepthBound(TarnStackLimit());
  return depth;
}

// A worker's stack holds at least twice what the depth bound allows for the
// walk's own thread.
size_t WorkerStackBytes() { return static_cast<size_t>(MaxDepth()) * 2048 * 2 + (1u << 20); }

struct WorkerStart {
  ChangeEngine* engine;
  ChangeReport* report;
  JournalBatch* batch;
};

}  // namespace

ChangeEngine::ChangeEngine(ChangeHooks& hooks, bool administrator, unsigned int workers)
    : hooks_(hooks),
      administrator_(administrator),
      tally_(hooks.Tally()),
      journal_(hooks.Journal()),
      workers_(workers < 1 ? 1 : workers) {}

ChangeEngine::~ChangeEngine() = default;

// The item's folder, opened anew from its handle (or its name beneath its
// folder's handle); item_ then says where it lies.
bool ChangeEngine::OpenItemFolder(const PropertyValue& record, TarnOwnedFd& fd) {
  TarnRaiseOpenFileLimit();
  if (record.fd >= 0) {
    fd.reset(TarnOpenFolderAt(record.fd, nullptr));
  } else if (record.dirFd >= 0 && record.name != nullptr) {
    fd.reset(TarnOpenFolderAt(record.dirFd, record.name));
  } else {
    errno = EBADF;  // nothing is walked by its name alone
  }
  return fd.valid() && TarnStatusAt(fd.get(), nullptr, &item_) == 0;
}

bool ChangeEngine::DirPropertyRecursiveChange(PropertyValue& record, ChangeReport& report, unsigned int changed) {
  if (record.path == nullptr || record.path[0] == '\0') {
    hooks_.SetError(kErrorFailed);
    return false;
  }
  TarnOwnedFd fd;
  if (!OpenItemFolder(record, fd)) {
    const int err = errno;
    if (!LeftForItsOwner(record.currentUid, record.actingUid, record.path, err, report, true)) {
      Count(Entry::kItemFailedLater, record.path, Report(report, record.path, err));
    }
    TarnLog(LOG_ERR, "%s:%d Failed to open %s. reason: %s", kSource, LogLine::kOpenFailed, record.path, strerror(err));
    return false;
  }
  modesKept_ = TarnKeepsModesAsWritten(fd.get()) != 0;
  const bool completed = WalkItem(fd.release(), record, report, changed);
  modesKept_ = false;  // the next item may lie on another file system
  return completed;
}

uint64_t ChangeEngine::CountTree(PropertyValue& record) {
  TarnOwnedFd fd;
  if (record.path == nullptr || !OpenItemFolder(record, fd)) return 0;
  counting_ = true;
  counted_ = 0;
  ChangeReport unused;
  PropertyValue folder = record;
  WalkItem(fd.release(), folder, unused, 0);
  counting_ = false;
  return counted_;
}

void* ChangeEngine::WorkerThread(void* start) {
  const WorkerStart* s = static_cast<const WorkerStart*>(start);
  Worker worker(*s->engine, "", s->batch);
  s->engine->RunTasks(worker, *s->report, false);
  // Its corrections, stored before the walk's thread ends the change.
  if (s->batch != nullptr) s->batch->Finish();
  return nullptr;
}

bool ChangeEngine::WalkItem(int fd, PropertyValue& record, ChangeReport& report, unsigned int changed) {
  JournalBatch* const journal = counting_ ? nullptr : journal_;
  Worker self(*this, record.path, journal);
  Frame frame;
  frame.item = true;
  // item_ was taken after the item's own change, which may have given it
  // to another owner.
  if (workers_ <= 1) return Walk(self, fd, item_, record, report, changed, frame);

  pool_.reset(new Pool(workers_));
  stopSeen_.store(false);
  filesDone_.store(changed, std::memory_order_relaxed);
  // The counts go to the task store no more often than one worker sends them.
  if (tally_ != nullptr) tally_->SetReportEvery(WalkTally::kReportEvery * workers_);
  // Every worker's batch, and its connection, made here before any thread
  // starts: the store's registry of connections is this thread's alone.
  // One that cannot be made leaves its worker unstarted.
  std::vector<std::unique_ptr<JournalBatch>> batches;
  std::vector<WorkerStart> starts;
  for (unsigned int i = 1; i < workers_; ++i) {
    JournalBatch* batch = nullptr;
    if (journal != nullptr) {
      batches.push_back(journal->Sibling());
      batch = batches.back().get();
      if (batch == nullptr) break;
    }
    starts.push_back({this, &report, batch});
  }
  // Each worker holds its spent handles, and with a journal a batch's
  // handles, besides its chain of folders: the descriptor table grows to
  // that now, before the threads share it.
  const size_t perWorker = Worker::kSpentHandles + 32 + (journal != nullptr ? JournalBatch::kCapacity : 0);
  TarnReserveDescriptors(fd, static_cast<int>(workers_ * perWorker + 64));
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, WorkerStackBytes());
  std::vector<pthread_t> threads;
  // Started here, after the identity switch: each thread begins with the
  // credentials and capabilities of this one. A thread that cannot be
  // started leaves its share to the others.
  for (WorkerStart& start : starts) {
    pthread_t thread;
    if (pthread_create(&thread, &attributes, &ChangeEngine::WorkerThread, &start) == 0) threads.push_back(thread);
  }
  pthread_attr_destroy(&attributes);

  const bool completed = Walk(self, fd, item_, record, report, changed, frame);
  Worker helper(*this, "", journal);
  RunTasks(helper, report, true);
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
  for (const std::unique_ptr<JournalBatch>& batch : batches) {
    if (batch != nullptr && batch->Failed()) journalFailed_.store(true);
  }
  if (journal != nullptr && journalFailed_.load()) journal->MarkFailed();
  batches.clear();
  const bool stopped = pool_->Stopped();
  if (frame.node != nullptr && frame.node->completed && !stopped) {
    FinishFolder(self, 1, frame.node->self, report);
    record.currentMode = frame.node->self.currentMode;
  }
  frame.node.reset();
  pool_.reset();
  if (tally_ != nullptr) tally_->SetReportEvery(WalkTally::kReportEvery);
  return completed && !stopped;
}

void ChangeEngine::RunTasks(Worker& worker, ChangeReport& report, bool active) {
  Pool::Task task;
  while (pool_->Take(task, active)) {
    active = true;
    worker.depth = task.depth;
    worker.path.Reset(task.path);
    task.entry.path = worker.path.c_str();
    Frame frame;
    frame.away = std::move(task.parent);
    Walk(worker, task.fd.release(), task.here, task.entry, report, task.changed, frame);
    task = Pool::Task();
  }
}

// The Folder of the walk at frame, made on its first subfolder handed away:
// from then on its parent waits for it too.
std::shared_ptr<ChangeEngine::Folder> ChangeEngine::NodeOf(Frame& frame) {
  if (frame.node == nullptr) {
    frame.node = std::make_shared<Folder>();
    frame.node->item = frame.item;
    if (frame.up != nullptr) {
      frame.node->parent = NodeOf(*frame.up);
      frame.node->parent->pending.fetch_add(1);
    } else {
      frame.node->parent = frame.away;  // counted there when it was handed away
    }
  }
  return frame.node;
}

bool ChangeEngine::HandAway(Worker& worker, TarnOwnedFd& sub, const TarnEntryStatus& opened, const PropertyValue& entry,
                            unsigned int changed, Frame& frame) {
  if (pool_ == nullptr || worker.depth >= kSharedDepth || strlen(worker.path.c_str()) >= kSharedPathBytes ||
      !pool_->Wanted()) {
    return false;
  }
  Pool::Task task;
  task.parent = NodeOf(frame);
  task.parent->pending.fetch_add(1);
  task.fd = std::move(sub);
  task.here = opened;
  task.entry = entry;
  task.entry.name = nullptr;
  task.path = worker.path.c_str();
  task.depth = worker.depth;
  task.changed = changed;
  pool_->Offer(std::move(task));
  return true;
}

void ChangeEngine::PartDone(Worker& worker, std::shared_ptr<Folder> folder, ChangeReport& report) {
  while (folder != nullptr && folder->pending.fetch_sub(1) == 1) {
    if (folder->item) return;  // changed by the walk's own thread once all are done
    if (folder->completed && !pool_->Stopped()) FinishFolder(worker, folder->depth, folder->self, report);
    worker.Flush();  // the folder's own change, before its handle closes
    folder->fd.reset();
    folder = folder->parent;
  }
}

void ChangeEngine::FinishFolder(Worker& worker, unsigned int depth, PropertyValue& self, ChangeReport& report) {
  if (depth > 1) {
    if (counting_) {  // while counting, only the number of entries counts
      Count(Entry::kChangedFolder, nullptr);
    } else {
      worker.ChangeEntry(self, report);
    }
  } else if (!counting_) {
    // The item itself, changed and counted before its walk: counted again
    // only when this second change fails.
    ChangeItemAgain(worker.batch, self, report);
  }
}

// An entry on another mount than the item: reported as an entry that cannot
// be read is, and left alone.
bool ChangeEngine::LeftAsForeignMount(const TarnEntryStatus& status, const char* path, ChangeReport& report) {
  if (OnItemMount(item_, status)) return false;
  Count(Entry::kMount, path, Report(report, path, EXDEV));
  return true;
}

// Takes ownership of folderFd.
bool ChangeEngine::Walk(Worker& worker, int folderFd, const TarnEntryStatus& here, PropertyValue& folder,
                        ChangeReport& report, unsigned int changed, Frame& frame) {
  PathBuffer& path = worker.path;
  // The item was counted before its walk; a failure of its walk moves it.
  const Entry failure = worker.depth == 0 ? Entry::kItemFailedLater : Entry::kFailed;
  TarnFolderReader reader(folderFd);
  if (!reader.ok()) {
    const int err = errno;
    if (!LeftForItsOwner(folder.currentUid, folder.actingUid, path.c_str(), err, report, worker.depth == 0)) {
      Count(failure, path.c_str(), Report(report, path.c_str(), err));
    }
    TarnLog(LOG_ERR, "%s:%d Failed to open %s. reason: %s", kSource, LogLine::kOpenFailed, path.c_str(), strerror(err));
    if (frame.away != nullptr) PartDone(worker, frame.away, report);
    return false;
  }
  ++worker.depth;
  // The folder as opened, not as it was when its walk was decided on (the
  // item's status is taken after its own change, which may have given it
  // away). Since then only its owner can have changed who may rename in it,
  // and an owner other than root or the acting user sends the walk by
  // handle anyway. A count or a preview writes nothing, so what holds a
  // name later is moot.
  const bool byHandle = !counting_ && !folder.dryRun && OthersCanRenameIn(here, folder.actingUid);
  bool completed = true;
  bool stop = false;
  while (!stop) {
    bool isLink = false;
    const char* name = reader.Next(&isLink);
    if (name == nullptr) {
      if (errno != 0) {
        const int err = errno;
        Count(failure, path.c_str(), Report(report, path.c_str(), err));
        TarnLog(LOG_ERR, "%s:%d Failed to read %s. reason: %s", kSource, LogLine::kFolderReadFailed, path.c_str(),
                strerror(err));
        completed = false;
      }
      break;
    }
    // Links are neither followed nor changed.
    if (isLink || TARNEAIsHiddenDir(name)) {
      Count(isLink ? Entry::kLink : Entry::kHidden, nullptr);
      continue;
    }

    const size_t mark = path.Push(name);
    VisitEntry(worker, reader.fd(), name, folder, byHandle, report, changed, stop, frame);
    path.Pop(mark);
    if (stop) completed = false;
  }

  // The entries' queued changes are made before the folder's own.
  if (!worker.Flush()) completed = false;
  PropertyValue self = folder;
  self.fd = reader.fd();
  self.dirFd = -1;
  self.path = path.c_str();
  const unsigned int depth = worker.depth--;
  if (frame.node == nullptr) {
    if (completed) {
      FinishFolder(worker, depth, self, report);
      folder.currentMode = self.currentMode;
      worker.Flush();  // the folder's own change, before its handle closes
    }
    if (frame.away != nullptr) PartDone(worker, frame.away, report);
    return completed;
  }
  // Some of its subfolders are walked elsewhere: the last of them (or this
  // listing) changes the folder, by a handle of its own.
  Folder& node = *frame.node;
  if (completed) {
    node.fd.reset(fcntl(reader.fd(), F_DUPFD_CLOEXEC, 0));
    if (!node.fd.valid()) {
      const int err = errno;
      Count(failure, path.c_str(), Report(report, path.c_str(), err));
      completed = false;
    }
  }
  node.completed = completed;
  node.depth = depth;
  node.path = path.c_str();
  node.self = self;
  node.self.fd = node.fd.get();
  node.self.path = node.path.c_str();
  PartDone(worker, frame.node, report);
  return completed;
}

// One entry of the folder open at folderFd, whose full path is in the
// worker's path. Sets stop when the walk of this folder must end: a
// failure, or the stop flag after a folder or a file (not after a skipped
// entry).
void ChangeEngine::VisitEntry(Worker& worker, int folderFd, const char* name, const PropertyValue& folder,
                              bool byHandle, ChangeReport& report, unsigned int& changed, bool& stop, Frame& frame) {
  PropertyValue entry = folder;
  entry.fd = -1;
  entry.dirFd = folderFd;
  entry.name = name;
  entry.path = worker.path.c_str();

  TarnOwnedFd handle;
  if (byHandle) handle.reset(TarnOpenEntryAt(folderFd, name));
  TarnEntryStatus st{};
  if (byHandle ? !handle.valid() || TarnStatusAt(handle.get(), nullptr, &st) != 0
               : TarnStatusAt(folderFd, name, &st) != 0) {
    const int err = errno;
    Count(Entry::kFailed, entry.path, Report(report, entry.path, err));
    if (err == EACCES) return;
    if (!counting_) {
      TarnLog(LOG_ERR, "%s:%d Stat %s error, %s", kSource, LogLine::kEntryStatFailed, entry.path, strerror(err));
    }
    stop = true;
    return;
  }
  if (S_ISLNK(st.mode)) {  // swapped for a link since the listing
    Count(Entry::kLink, nullptr);
    return;
  }
  if (LeftAsForeignMount(st, entry.path, report)) return;
  TakeCurrentStatus(&entry, st);

  if (S_ISDIR(st.mode)) {
    TarnOwnedFd sub;
    if (worker.depth >= MaxDepth()) {
      errno = ENAMETOOLONG;
    } else {
      // By its name, which needs read permission on the folder only (its
      // handle would need search permission too); what is walked and
      // changed is the folder as opened, whatever the name held before.
      sub.reset(TarnOpenFolderAt(folderFd, name));
    }
    handle.reset();  // one handle per folder of the chain, not two
    // The folder as opened is the one walked and changed.
    TarnEntryStatus opened{};
    if (!sub.valid() || TarnStatusAt(sub.get(), nullptr, &opened) != 0) {
      // The nested walk's own failure: an error item and a log line, and
      // this walk goes on with its next entry.
      const int err = errno;
      if (!LeftForItsOwner(st.uid, entry.actingUid, entry.path, err, report, false)) {
        Count(Entry::kFailed, entry.path, Report(report, entry.path, err));
      }
      if (!counting_) {
        TarnLog(LOG_ERR, "%s:%d Failed to open %s. reason: %s", kSource, LogLine::kOpenFailed, entry.path,
                strerror(err));
      }
    } else if (!LeftAsForeignMount(opened, entry.path, report)) {
      // What this folder's walk queued is made before the next one starts.
      if (!worker.Flush()) {
        stop = true;
        return;
      }
      TakeCurrentStatus(&entry, opened);
      entry.dirFd = -1;
      if (!HandAway(worker, sub, opened, entry, changed, frame)) {
        Frame below;
        below.up = &frame;
        Walk(worker, sub.release(), opened, entry, report, changed, below);
      }
    }
  } else if (counting_) {
    Count(Entry::kUnchanged, nullptr);
  } else {
    if (handle.valid()) {
      // What was looked at is what is changed, whatever holds the name now.
      entry.fd = handle.get();
      entry.dirFd = -1;
      entry.name = nullptr;
    }
    const bool ok = worker.ChangeEntry(entry, report, handle.valid() ? &handle : nullptr);
    worker.Retire(handle);
    if (!ok) {
      stop = true;
      return;
    }
    FileDone(worker, changed, entry.path);
  }
  if (Stopped() || journalFailed_.load(std::memory_order_relaxed)) stop = true;
}

// One worker writes a path every 500 files of a folder's walk, counted on
// from the folder that holds it, as the walk always has. Several count the
// files of the whole walk together and write every 500 x W of them, so the
// task store is written no more often per entry than by one (and by far
// less often when many small folders would each start their own count).
// Each worker adds its files to that count a few at a time, so that the
// workers do not pass its cache line among them at every file: a path is
// due when the files just added reach a multiple of 500 x W.
void ChangeEngine::FileDone(Worker& worker, unsigned int& changed, const char* path) {
  bool due = false;
  if (workers_ == 1) {
    due = changed % kProgressEvery == 0;
  } else if (++worker.filesAlone == Worker::kFilesCountedAlone) {
    const uint64_t every = kProgressEvery * workers_;
    const uint64_t before = filesDone_.fetch_add(worker.filesAlone, std::memory_order_relaxed);
    due = before % every == 0 || before / every != (before + worker.filesAlone - 1) / every;
    worker.filesAlone = 0;
  }
  if (due) Progress(path);
  ++changed;
}

}  // namespace Ondel

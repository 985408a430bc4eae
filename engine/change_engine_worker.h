// Inside the change engine: what each worker of a walk holds for itself,
// and what the workers share to spread a tree's folders among them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ondel/change_engine.h"
#include "tarn/owned_fd.h"

namespace Ondel {

// The full path, kept for progress, error items and logs only: one buffer
// per worker, a name appended on the way down and cut off on the way up.
class ChangeEngine::PathBuffer {
 public:
  explicit PathBuffer(const char* base) : text_(base) {}
  size_t Push(const char* name) {
    const size_t mark = text_.size();
    text_ += '/';
    text_ += name;
    return mark;
  }
  void Pop(size_t mark) { text_.resize(mark); }
  void Reset(const std::string& base) { text_ = base; }
  const char* c_str() const { return text_.c_str(); }

 private:
  std::string text_;
};

// One worker's own state: everything a walk changes that is not shared.
// Each entry of the walk is changed through ChangeEntry alone, so whatever
// must accompany every change of a worker (a batch of its own) fits here.
class ChangeEngine::Worker {
 public:
  // Handles of changed entries closed together: a run of descriptors in
  // one system call.
  static constexpr size_t kSpentHandles = 32;
  // Files counted here before the walk's shared count of them.
  static constexpr unsigned int kFilesCountedAlone = 16;

  Worker(ChangeEngine& engine, const char* base, JournalBatch* journal) : path(base), batch(journal), engine_(engine) {
    spent_.reserve(kSpentHandles);
  }
  ~Worker() { CloseSpent(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  bool ChangeEntry(PropertyValue& record, ChangeReport& report, TarnOwnedFd* handle = nullptr) {
    return engine_.ChangeIn(batch, record, report, true, handle);
  }
  // The queued changes of this worker, made after their rows are stored.
  bool Flush() { return engine_.FlushJournal(batch); }
  // The handle of an entry whose change is made (or was not needed): closed
  // with the next few. One its journal batch holds is no longer here.
  void Retire(TarnOwnedFd& handle) {
    if (!handle.valid()) return;
    spent_.push_back(handle.release());
    if (spent_.size() >= kSpentHandles) CloseSpent();
  }
  void CloseSpent() {
    TarnCloseHandles(spent_.data(), spent_.size());
    spent_.clear();
  }

  PathBuffer path;
  unsigned int depth = 0;  // folders open in the walk now, counted from the item
  // This worker's journal, or null: its rows are committed before the
  // changes they describe, whatever the other workers do.
  JournalBatch* const batch;
  unsigned int filesAlone = 0;  // files not yet in the walk's shared count

 private:
  ChangeEngine& engine_;
  std::vector<int> spent_;
};

// A folder some of whose subfolders other workers walk: it is changed, by
// its own handle, once its own listing and each of those are done.
struct ChangeEngine::Folder {
  std::shared_ptr<Folder> parent;        // told when this one is done; null for the item
  std::atomic<unsigned int> pending{1};  // its own listing, then one per subfolder away
  TarnOwnedFd fd;
  PropertyValue self;
  std::string path;
  unsigned int depth = 0;
  bool completed = false;  // its listing went through: it is to be changed
  bool item = false;       // the walked item, changed by the walk's own thread at the end
};

// Where a walk of one folder stands among the folders open above it in the
// same worker: its Folder is made only when a subfolder is handed away.
struct ChangeEngine::Frame {
  Frame* up = nullptr;           // the folder this one is walked within, by the same worker
  std::shared_ptr<Folder> away;  // the folder that handed this one away, if it was
  std::shared_ptr<Folder> node;  // made when this one hands a subfolder away
  bool item = false;
};

// Folders found and not yet entered, for the workers that run dry. As many
// are kept as workers wait, and a backlog of one per worker more: a worker
// that finishes a folder then takes the next at once, instead of waiting
// until a walker meets a subfolder (with folders of a thousand files, half
// a folder's walk each time). Memory and handles stay flat: at most two per
// worker wait.
class ChangeEngine::Pool {
 public:
  explicit Pool(unsigned int workers) : backlog_(workers) {}
  struct Task {
    TarnOwnedFd fd;
    TarnEntryStatus here{};  // the folder as opened
    PropertyValue entry;
    std::string path;
    unsigned int depth = 0;
    unsigned int changed = 0;
    std::shared_ptr<Folder> parent;
  };

  // Whether a folder found now would be taken soon: a worker waits for one
  // nobody has offered yet, or the backlog is not full.
  bool Wanted() const {
    return idle_.load(std::memory_order_relaxed) + backlog_ > queued_.load(std::memory_order_relaxed);
  }
  void Offer(Task&& task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    tasks_.push_back(std::move(task));
    ++queued_;
    ready_.notify_one();
  }
  // The next folder to walk; false once nobody walks and nothing waits, or
  // the walk stopped. active: the caller walked a folder until now.
  bool Take(Task& task, bool active) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (active && --active_ == 0 && tasks_.empty()) ready_.notify_all();
    ++idle_;
    ready_.wait(lock, [this] { return stopped_ || !tasks_.empty() || active_ == 0; });
    --idle_;
    if (stopped_ || tasks_.empty()) return false;
    task = std::move(tasks_.front());
    tasks_.pop_front();
    --queued_;
    ++active_;
    return true;
  }
  // Every worker ends after its current entry; what waits is dropped.
  void Stop() {
    std::deque<Task> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
      dropped.swap(tasks_);
      queued_ = 0;
      ready_.notify_all();
    }
  }
  bool Stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> tasks_;
  std::atomic<unsigned int> idle_{0};
  std::atomic<unsigned int> queued_{0};
  const unsigned int backlog_;
  unsigned int active_ = 1;  // the walk's own thread, walking the item
  bool stopped_ = false;
};

}  // namespace Ondel

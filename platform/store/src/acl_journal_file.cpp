// The ACL journal's files: a header (magic, the share and its root), then
// records, each a little-endian length and its body: device, inode, a flag
// (folder), the path, and four ACLs as a count and eight bytes an entry.
#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tarn/acl_journal.h"
#include "tarn/task.h"

namespace {

const char kMagic[8] = {'T', 'A', 'C', 'L', 'J', 'N', '1', '\n'};
const char kPrefix[] = "acl-journal-";
const char kUndoneSuffix[] = ".undone";
// A record is never larger: a path of PATH_MAX bytes and four ACLs of the
// kernel's most entries fit many times over.
const uint32_t kMostRecord = 1u << 22;
const int64_t kRunningSeconds = 86400;

void Put32(std::string* out, uint32_t value) {
  value = htole32(value);
  out->append(reinterpret_cast<const char*>(&value), 4);
}
void Put64(std::string* out, uint64_t value) {
  value = htole64(value);
  out->append(reinterpret_cast<const char*>(&value), 8);
}
void PutText(std::string* out, const std::string& text) {
  Put32(out, static_cast<uint32_t>(text.size()));
  out->append(text);
}
void PutItems(std::string* out, const std::vector<TarnAclItem>& items) {
  Put32(out, static_cast<uint32_t>(items.size()));
  for (const TarnAclItem& item : items) {
    Put32(out, static_cast<uint32_t>(item.tag) | (static_cast<uint32_t>(item.perm) << 16));
    Put32(out, item.id);
  }
}

class Reader {
 public:
  Reader(const char* at, size_t size) : at_(at), left_(size) {}
  bool Get32(uint32_t* value) {
    if (left_ < 4) return false;
    memcpy(value, at_, 4);
    *value = le32toh(*value);
    Skip(4);
    return true;
  }
  bool Get64(uint64_t* value) {
    if (left_ < 8) return false;
    memcpy(value, at_, 8);
    *value = le64toh(*value);
    Skip(8);
    return true;
  }
  bool GetText(std::string* text) {
    uint32_t size = 0;
    if (!Get32(&size) || size > left_) return false;
    text->assign(at_, size);
    Skip(size);
    return true;
  }
  bool GetItems(std::vector<TarnAclItem>* items) {
    uint32_t count = 0;
    if (!Get32(&count) || count > left_ / 8) return false;
    items->clear();
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t word = 0;
      uint32_t id = 0;
      Get32(&word);
      Get32(&id);
      items->push_back({static_cast<uint16_t>(word & 0xFFFF), static_cast<uint16_t>(word >> 16), id});
    }
    return true;
  }
  bool Done() const { return left_ == 0; }

 private:
  void Skip(size_t n) {
    at_ += n;
    left_ -= n;
  }
  const char* at_;
  size_t left_;
};

bool WriteWhole(int fd, const std::string& bytes) {
  const ssize_t wrote = write(fd, bytes.data(), bytes.size());
  if (wrote == static_cast<ssize_t>(bytes.size())) return true;
  if (wrote >= 0) errno = ENOSPC;
  return false;
}

// Read and write: a mapping that is written needs both.
int OpenNew(const std::string& file) {
  return open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
}

bool ReadFile(const std::string& file, std::string* bytes) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char buffer[1 << 16];
  ssize_t got = 0;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) bytes->append(buffer, static_cast<size_t>(got));
  const int err = errno;
  close(fd);
  errno = err;
  return got == 0;
}

}  // namespace

uint64_t TarnAclJournalWriter::NextSerial() {
  static std::atomic<uint64_t> serial{0};
  return ++serial;
}

bool TarnAclJournalTaskValid(const std::string& task) {
  if (task.empty() || task.size() > 128) return false;
  for (char c : task) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!plain) return false;
  }
  return true;
}

std::string TarnAclJournalFile(uid_t uid, const std::string& task) {
  return TarnTaskStoreFolder(uid) + "/" + kPrefix + task;
}

struct TarnAclJournalWriter::ThreadJournal {
  int fd = -1;
  char* map = nullptr;
  size_t mapped = 0;
  size_t used = 0;

  // Room for bytes more, the file's blocks allocated first: a page of a
  // mapping that the disk has no room for would end the process.
  bool Reserve(size_t bytes) {
    if (used + bytes <= mapped) return true;
    size_t size = mapped == 0 ? kFirstMap : mapped;
    while (used + bytes > size) size = size < kMostGrowth ? size * 2 : size + kMostGrowth;
    const int err = posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (err != 0) {
      errno = err;
      return false;
    }
    void* at = map == nullptr ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                              : mremap(map, mapped, size, MREMAP_MAYMOVE);
    if (at == MAP_FAILED) return false;
    map = static_cast<char*>(at);
    mapped = size;
    return true;
  }
  // Unmapped, cut to what it holds, synced, closed.
  bool Close() {
    if (map != nullptr) munmap(map, mapped);
    map = nullptr;
    const bool ok = ftruncate(fd, static_cast<off_t>(used)) == 0 && fsync(fd) == 0;
    close(fd);
    fd = -1;
    return ok;
  }

  static constexpr size_t kFirstMap = 1u << 20;
  static constexpr size_t kMostGrowth = 64u << 20;
};

TarnAclJournalWriter::TarnAclJournalWriter() = default;

TarnAclJournalWriter::~TarnAclJournalWriter() { Close(); }

bool TarnAclJournalWriter::Create(uid_t uid, const std::string& task, const TarnAclJournalPlace& place) {
  if (!TarnAclJournalTaskValid(task)) {
    errno = EINVAL;
    return false;
  }
  uid_ = uid;
  task_ = task;
  header_.assign(kMagic, sizeof kMagic);
  PutText(&header_, place.share);
  PutText(&header_, place.root);
  first_ = OpenNew(TarnAclJournalFile(uid, task));
  return first_ >= 0 && WriteWhole(first_, header_) && fsync(first_) == 0;
}

TarnAclJournalWriter::ThreadJournal* TarnAclJournalWriter::ThreadFile() {
  struct Cached {
    uint64_t serial = 0;
    ThreadJournal* journal = nullptr;
  };
  thread_local Cached cached;
  if (cached.serial == serial_) return cached.journal;
  std::lock_guard<std::mutex> lock(mutex_);
  if (first_ < 0) {
    errno = EBADF;
    return nullptr;
  }
  std::unique_ptr<ThreadJournal> journal(new ThreadJournal);
  journal->fd = OpenNew(TarnAclJournalFile(uid_, task_) + "." + std::to_string(threads_.size() + 1));
  if (journal->fd < 0) return nullptr;
  if (!journal->Reserve(header_.size())) {
    journal->Close();
    return nullptr;
  }
  memcpy(journal->map, header_.data(), header_.size());
  journal->used = header_.size();
  threads_.push_back(std::move(journal));
  cached = {serial_, threads_.back().get()};
  return cached.journal;
}

bool TarnAclJournalWriter::Append(const TarnAclJournalEntry& entry) {
  ThreadJournal* journal = ThreadFile();
  if (journal == nullptr) return false;
  std::string record(4, '\0');
  Put64(&record, entry.device);
  Put64(&record, entry.inode);
  Put32(&record, entry.folder ? 1 : 0);
  PutText(&record, entry.path);
  PutItems(&record, entry.accessBefore);
  PutItems(&record, entry.defaultBefore);
  PutItems(&record, entry.accessAfter);
  PutItems(&record, entry.defaultAfter);
  if (!journal->Reserve(record.size())) return false;
  char* at = journal->map + journal->used;
  std::copy(record.begin() + 4, record.end(), at + 4);
  // The length last: a record without it reads as the end of the file.
  // Records are not aligned, so it is copied in after a fence that keeps
  // the body's stores ahead of it.
  const uint32_t length = htole32(static_cast<uint32_t>(record.size() - 4));
  std::atomic_thread_fence(std::memory_order_release);
  memcpy(at, &length, sizeof length);
  journal->used += record.size();
  return true;
}

bool TarnAclJournalWriter::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  bool synced = true;
  for (const std::unique_ptr<ThreadJournal>& journal : threads_) {
    if (!journal->Close()) synced = false;
  }
  threads_.clear();
  if (first_ >= 0) close(first_);
  first_ = -1;
  return synced;
}

namespace {

// One file's records, the last first; false when it does not read, *go
// false once visit asked to stop.
bool ReadOne(const std::string& file, TarnAclJournalPlace* place,
             const std::function<bool(const TarnAclJournalEntry&)>& visit, bool* go) {
  std::string bytes;
  if (!ReadFile(file, &bytes)) return false;
  if (bytes.size() < sizeof kMagic || memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    errno = EINVAL;
    return false;
  }
  Reader header(bytes.data() + sizeof kMagic, bytes.size() - sizeof kMagic);
  if (!header.GetText(&place->share) || !header.GetText(&place->root)) {
    errno = EINVAL;
    return false;
  }
  size_t at = sizeof kMagic + 8 + place->share.size() + place->root.size();
  // The records' places first, then each read from the last.
  std::vector<std::pair<size_t, uint32_t>> records;
  while (at + 4 <= bytes.size()) {
    uint32_t size = 0;
    Reader length(bytes.data() + at, 4);
    length.Get32(&size);
    // No length (the rest of a mapped file, or a record cut short): its
    // change was never made.
    if (size == 0 || size > kMostRecord || at + 4 + size > bytes.size()) break;
    records.push_back({at + 4, size});
    at += 4 + size;
  }
  for (auto record = records.rbegin(); record != records.rend(); ++record) {
    Reader body(bytes.data() + record->first, record->second);
    TarnAclJournalEntry entry;
    uint32_t flags = 0;
    if (!body.Get64(&entry.device) || !body.Get64(&entry.inode) || !body.Get32(&flags) || !body.GetText(&entry.path) ||
        !body.GetItems(&entry.accessBefore) || !body.GetItems(&entry.defaultBefore) ||
        !body.GetItems(&entry.accessAfter) || !body.GetItems(&entry.defaultAfter) || !body.Done()) {
      continue;  // a record that does not read is left out, the others still are
    }
    entry.folder = (flags & 1) != 0;
    if (!visit(entry)) {
      *go = false;
      break;
    }
  }
  return true;
}

}  // namespace

bool TarnAclJournalRead(const std::string& file, TarnAclJournalPlace* place,
                        const std::function<bool(const TarnAclJournalEntry&)>& visit) {
  bool go = true;
  if (!ReadOne(file, place, visit, &go)) return false;
  // The workers' files, numbered from 1 as they were made.
  for (int n = 1; go; ++n) {
    TarnAclJournalPlace theirs;
    struct stat st {};
    const std::string next = file + "." + std::to_string(n);
    if (lstat(next.c_str(), &st) != 0) break;
    if (!ReadOne(next, &theirs, visit, &go)) return false;
  }
  return true;
}

bool TarnAclJournalMarkUndone(uid_t uid, const std::string& task) {
  const std::string file = TarnAclJournalFile(uid, task);
  return rename(file.c_str(), (file + kUndoneSuffix).c_str()) == 0;
}

bool TarnAclJournalUndone(uid_t uid, const std::string& task) {
  struct stat st {};
  return lstat((TarnAclJournalFile(uid, task) + kUndoneSuffix).c_str(), &st) == 0;
}

void TarnAclJournalPrune(uid_t uid, int64_t keepSeconds) {
  const std::string folder = TarnTaskStoreFolder(uid);
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  const time_t now = time(nullptr);
  while (const dirent* item = readdir(dir)) {
    if (strncmp(item->d_name, kPrefix, sizeof kPrefix - 1) != 0) continue;
    struct stat st {};
    if (fstatat(dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // A file written in the last day may be a change still running: its
    // files cannot tell, so it stays whatever the keeping time says.
    if (now - st.st_mtime > std::max<int64_t>(keepSeconds, kRunningSeconds)) unlinkat(dirfd(dir), item->d_name, 0);
  }
  closedir(dir);
}

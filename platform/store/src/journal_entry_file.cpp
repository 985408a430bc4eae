#include "journal_entry_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace TarnJournalFiles {

namespace {

const uint32_t kMagic = 0x314a4e54;  // "TNJ1"
const char kPrefix[] = "journal-";

struct BatchHeader {
  uint32_t magic;
  uint32_t entries;
  uint32_t corrections;
  uint32_t bodyBytes;
  uint64_t stamp;
  uint64_t check;
};
static_assert(sizeof(BatchHeader) == 32, "the header's layout is the file's");

struct EntryRecord {
  uint64_t device;
  uint64_t inode;
  int32_t place;
  uint32_t pathBytes;
  uint32_t uid, gid, mode, newUid, newGid, newMode;
};
static_assert(sizeof(EntryRecord) == 48, "the record's layout is the file's");

struct CorrectionRecord {
  int64_t n;
  uint32_t uid, gid, mode, unused;
};
static_assert(sizeof(CorrectionRecord) == 24, "the record's layout is the file's");

std::atomic<uint64_t> g_stamp{1};
std::atomic<bool> g_roomGivenBack{false};
const char kRoomName[] = "journal.room";

// Not a defence against anyone (the files are the user's own): it tells a
// batch cut short or overwritten from one written whole.
uint64_t Check(const BatchHeader& header, const char* body, size_t size) {
  uint64_t h = 0xcbf29ce484222325ULL;
  const auto mix = [&h](uint64_t word) {
    h ^= word;
    h *= 0x100000001b3ULL;
    h ^= h >> 29;
  };
  mix(header.magic | (static_cast<uint64_t>(header.entries) << 32));
  mix(header.corrections | (static_cast<uint64_t>(header.bodyBytes) << 32));
  mix(header.stamp);
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    memcpy(&word, body + i, 8);
    mix(word);
  }
  uint64_t tail = 0;
  memcpy(&tail, body + i, size - i);
  mix(tail ^ (static_cast<uint64_t>(size - i) << 56));
  return h;
}

std::string FileStem(int64_t seq) { return kPrefix + std::to_string(seq) + "."; }

// The change a file name belongs to, or -1.
int64_t SeqOf(const char* name) {
  if (strncmp(name, kPrefix, sizeof(kPrefix) - 1) != 0) return -1;
  char* end = nullptr;
  const long long seq = strtoll(name + sizeof(kPrefix) - 1, &end, 10);
  return (end != nullptr && *end == '.' && end[1] >= '0' && end[1] <= '9' && seq >= 0) ? seq : -1;
}

bool FullRead(int fd, void* into, size_t size, off_t at) {
  char* p = static_cast<char*>(into);
  while (size > 0) {
    const ssize_t got = pread(fd, p, size, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    at += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// A file's batches, their headers read up to the first that is not whole:
// what its writer has on record, checks unread.
struct BatchSpan {
  off_t at;
  BatchHeader header;
  // The number of its first entry within the file, as its writer counted;
  // -1 after a damaged stretch whose length in entries is not known.
  int64_t firstN;
};

bool Plausible(const BatchHeader& header) {
  return header.magic == kMagic && static_cast<uint64_t>(header.entries) * sizeof(EntryRecord) +
                                           static_cast<uint64_t>(header.corrections) * sizeof(CorrectionRecord) <=
                                       header.bodyBytes;
}

std::vector<BatchSpan> IndexBatches(int fd) {
  std::vector<BatchSpan> batches;
  struct stat st;
  if (fstat(fd, &st) != 0) return batches;
  off_t at = 0;
  BatchHeader header;
  while (at + static_cast<off_t>(sizeof header) <= st.st_size && FullRead(fd, &header, sizeof header, at)) {
    const off_t end = at + static_cast<off_t>(sizeof header) + header.bodyBytes;
    if (!Plausible(header) || end > st.st_size) break;
    batches.push_back({at, header, -1});
    at = end;
  }
  return batches;
}

// The batch at `at` is whole and matches its check.
bool BatchReadsAt(int fd, off_t at, off_t size, BatchHeader* header, std::string* body) {
  if (at + static_cast<off_t>(sizeof *header) > size || !FullRead(fd, header, sizeof *header, at) ||
      !Plausible(*header) || at + static_cast<off_t>(sizeof *header) + header->bodyBytes > size) {
    return false;
  }
  body->resize(header->bodyBytes);
  return FullRead(fd, &(*body)[0], body->size(), at + static_cast<off_t>(sizeof *header)) &&
         Check(*header, body->data(), body->size()) == header->check;
}

// The first place after `from` where a batch reads whole, or -1: a damaged
// stretch ends where the writer's next batch begins.
off_t NextBatchThatReads(int fd, off_t from, off_t size, std::string* body) {
  const size_t kChunk = 1 << 20;
  std::string chunk;
  uint8_t magic[sizeof kMagic];
  memcpy(magic, &kMagic, sizeof magic);
  for (off_t at = from; at + static_cast<off_t>(sizeof(BatchHeader)) <= size;) {
    const size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(kChunk), size - at));
    chunk.resize(want);
    if (!FullRead(fd, &chunk[0], want, at)) return -1;
    for (size_t i = 0; i + sizeof magic <= want; ++i) {
      const void* found = memmem(chunk.data() + i, want - i, magic, sizeof magic);
      if (found == nullptr) break;
      i = static_cast<size_t>(static_cast<const char*>(found) - chunk.data());
      BatchHeader header;
      if (BatchReadsAt(fd, at + static_cast<off_t>(i), size, &header, body)) return at + static_cast<off_t>(i);
    }
    if (static_cast<off_t>(want) < static_cast<off_t>(kChunk)) break;
    at += static_cast<off_t>(want - sizeof magic + 1);
  }
  return -1;
}

// What a stretch that does not read holds, as far as its headers tell: a
// batch for each header that still says how long it was, and one for the
// rest. True when its headers account for all of it.
bool CountStretch(int fd, off_t at, off_t end, int64_t* batches, int64_t* entries) {
  while (at < end) {
    BatchHeader header;
    ++*batches;
    if (at + static_cast<off_t>(sizeof header) > end || !FullRead(fd, &header, sizeof header, at) ||
        !Plausible(header)) {
      return false;
    }
    *entries += header.entries;
    at += static_cast<off_t>(sizeof header) + header.bodyBytes;
  }
  return at == end;
}

// Every batch of a file that reads whole, in written order, and what does
// not: damage is stepped over to the next batch that reads.
std::vector<BatchSpan> ScanBatches(int fd, FileSurvey* survey) {
  std::vector<BatchSpan> batches;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ++survey->tailBatches;
    return batches;
  }
  std::string body;
  int64_t n = 0;
  bool numbered = true;
  for (off_t at = 0; at < st.st_size;) {
    BatchHeader header;
    if (BatchReadsAt(fd, at, st.st_size, &header, &body)) {
      batches.push_back({at, header, numbered ? n : -1});
      ++survey->batches;
      survey->entries += header.entries;
      n += header.entries;
      at += static_cast<off_t>(sizeof header) + header.bodyBytes;
      continue;
    }
    const off_t next = NextBatchThatReads(fd, at + 1, st.st_size, &body);
    if (next < 0) {
      CountStretch(fd, at, st.st_size, &survey->tailBatches, &survey->tailEntries);
      break;
    }
    const int64_t before = survey->damagedEntries;
    if (!CountStretch(fd, at, next, &survey->damagedBatches, &survey->damagedEntries)) numbered = false;
    n += survey->damagedEntries - before;
    at = next;
  }
  return batches;
}

// One file being read backwards: its batches, the one loaded, and the
// corrections met so far (they follow the entries they correct, and name
// them by their number within the file).
struct FileCursor {
  std::unique_ptr<Fd> fd;
  std::vector<BatchSpan> batches;                            // those that read whole, not visited yet
  std::vector<std::pair<int64_t, TarnJournalEntry>> loaded;  // the current batch, in written order
  std::unordered_map<int64_t, CorrectionRecord> corrections;
  bool done = false;
};

// Loads the newest batch not yet visited; false when there is none (the
// file is done) or it does not match its check: a batch written whole
// before it still is, since each was one write(2) at the end of the file.
bool LoadNewest(FileCursor& file) {
  file.loaded.clear();
  if (file.batches.empty()) {
    file.done = true;
    return false;
  }
  const BatchSpan span = file.batches.back();
  file.batches.pop_back();
  std::string body(span.header.bodyBytes, '\0');
  if (!FullRead(file.fd->fd, &body[0], body.size(), span.at + static_cast<off_t>(sizeof(BatchHeader))) ||
      Check(span.header, body.data(), body.size()) != span.header.check) {
    return false;
  }
  size_t at = 0;
  for (uint32_t i = 0; i < span.header.entries; ++i) {
    EntryRecord record;
    if (at + sizeof record > body.size()) break;
    memcpy(&record, body.data() + at, sizeof record);
    at += sizeof record;
    // No bound but the batch's own: the walk goes below PATH_MAX by handle,
    // so a path may be longer than any a call by name could take, and the
    // batch's check has already told it from damage.
    if (at + record.pathBytes > body.size()) {
      file.loaded.clear();
      return false;
    }
    TarnJournalEntry entry;
    entry.device = record.device;
    entry.inode = record.inode;
    entry.place = record.place;
    entry.path.assign(body.data() + at, record.pathBytes);
    at += record.pathBytes;
    entry.uid = record.uid;
    entry.gid = record.gid;
    entry.mode = record.mode;
    entry.newUid = record.newUid;
    entry.newGid = record.newGid;
    entry.newMode = record.newMode;
    file.loaded.emplace_back(span.firstN < 0 ? -1 : span.firstN + i, std::move(entry));
  }
  for (uint32_t i = 0; i < span.header.corrections && at + sizeof(CorrectionRecord) <= body.size(); ++i) {
    CorrectionRecord correction;
    memcpy(&correction, body.data() + at, sizeof correction);
    at += sizeof correction;
    file.corrections[correction.n] = correction;
  }
  return true;
}

}  // namespace

EntryWriter::~EntryWriter() {
  if (fd_ >= 0) close(fd_);
}

bool EntryWriter::Open(const std::string& folder, int64_t seq) {
  if (fd_ >= 0 && seq == seq_) return true;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  written_ = 0;
  size_ = 0;
  // One file per writer: the first number no other writer has taken.
  for (int k = 0; k < 100000; ++k) {
    const std::string file = folder + "/" + FileStem(seq) + std::to_string(k);
    fd_ = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      seq_ = seq;
      return true;
    }
    if (errno != EEXIST) break;
  }
  error_ = errno;
  return false;
}

bool EntryWriter::Append(const std::string& folder, int64_t seq, const std::vector<TarnJournalEntry>& entries,
                         const std::vector<TarnJournalCorrection>& corrections, int64_t* firstN) {
  if (g_roomGivenBack.load()) {
    error_ = ENOSPC;
    return false;
  }
  if (!Open(folder, seq)) return false;
  buffer_.clear();
  buffer_.resize(sizeof(BatchHeader));
  for (const TarnJournalEntry& e : entries) {
    EntryRecord record{e.device, e.inode,  e.place,  static_cast<uint32_t>(e.path.size()), e.uid, e.gid, e.mode,
                       e.newUid, e.newGid, e.newMode};
    buffer_.append(reinterpret_cast<const char*>(&record), sizeof record);
    buffer_.append(e.path);
  }
  for (const TarnJournalCorrection& c : corrections) {
    CorrectionRecord record{c.n, c.uid, c.gid, c.mode, 0};
    buffer_.append(reinterpret_cast<const char*>(&record), sizeof record);
  }
  BatchHeader header{kMagic,
                     static_cast<uint32_t>(entries.size()),
                     static_cast<uint32_t>(corrections.size()),
                     static_cast<uint32_t>(buffer_.size() - sizeof(BatchHeader)),
                     g_stamp.fetch_add(1),
                     0};
  header.check = Check(header, buffer_.data() + sizeof header, buffer_.size() - sizeof header);
  memcpy(&buffer_[0], &header, sizeof header);

  size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t put = write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      error_ = put < 0 ? errno : ENOSPC;
      // Nothing of a batch cut short counts; cut it off so that a later
      // batch is not hidden behind it.
      if (ftruncate(fd_, size_) != 0) {
        close(fd_);
        fd_ = -1;
        seq_ = -1;
      }
      return false;
    }
    done += static_cast<size_t>(put);
  }
  size_ += static_cast<off_t>(buffer_.size());
  if (firstN != nullptr) *firstN = written_;
  written_ += static_cast<int64_t>(entries.size());
  error_ = 0;
  return true;
}

std::vector<std::string> EntryFiles(const std::string& folder, int64_t seq) {
  std::vector<std::string> files;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return files;
  while (const dirent* d = readdir(dir)) {
    if (SeqOf(d->d_name) == seq) files.emplace_back(d->d_name);
  }
  closedir(dir);
  return files;
}

void CountWholeBatches(const std::string& folder, int64_t seq, int64_t* batches, int64_t* entries) {
  *batches = *entries = 0;
  for (const std::string& name : EntryFiles(folder, seq)) {
    Fd fd(open((folder + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) continue;
    for (const BatchSpan& span : IndexBatches(fd.fd)) {
      ++*batches;
      *entries += span.header.entries;
    }
  }
}

FileSurvey Survey(const std::string& folder, int64_t seq) {
  FileSurvey all;
  for (const std::string& name : EntryFiles(folder, seq)) {
    Fd fd(open((folder + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) {
      ++all.tailBatches;
      continue;
    }
    FileSurvey one;
    ScanBatches(fd.fd, &one);
    all.batches += one.batches;
    all.entries += one.entries;
    all.damagedBatches += one.damagedBatches;
    all.damagedEntries += one.damagedEntries;
    all.tailBatches += one.tailBatches;
    all.tailEntries += one.tailEntries;
  }
  return all;
}

std::map<int64_t, int64_t> EntryFileBytes(const std::string& folder) {
  std::map<int64_t, int64_t> bytes;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return bytes;
  while (const dirent* d = readdir(dir)) {
    const int64_t seq = SeqOf(d->d_name);
    struct stat st;
    if (seq >= 0 && fstatat(dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) bytes[seq] += st.st_size;
  }
  closedir(dir);
  return bytes;
}

void RemoveEntryFiles(const std::string& folder, int64_t seq) {
  for (const std::string& name : EntryFiles(folder, seq)) unlink((folder + "/" + name).c_str());
}

void KeepRoom(const std::string& folder) {
  const std::string file = folder + "/" + kRoomName;
  Fd fd(open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.fd < 0) return;
  if (fallocate(fd.fd, 0, 0, kRoomBytes) == 0) return;
  // Without fallocate, blocks written.
  static const char zeros[64 << 10] = {};
  bool made = true;
  for (off_t at = 0; made && at < kRoomBytes; at += static_cast<off_t>(sizeof zeros)) {
    made = write(fd.fd, zeros, sizeof zeros) == static_cast<ssize_t>(sizeof zeros);
  }
  if (!made || fsync(fd.fd) != 0) unlink(file.c_str());
}

void GiveRoomBack(const std::string& folder) {
  g_roomGivenBack.store(true);
  unlink((folder + "/" + kRoomName).c_str());
}

bool RoomGivenBack() { return g_roomGivenBack.load(); }

void MoveEntryFilesAside(const std::string& folder, const std::string& aside) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* d = readdir(dir)) {
    if (SeqOf(d->d_name) >= 0) names.emplace_back(d->d_name);
  }
  closedir(dir);
  for (const std::string& name : names) rename((folder + "/" + name).c_str(), (aside + "." + name).c_str());
}

bool VisitNewestFirst(const std::string& folder, const std::vector<std::string>& files, const EntryVisit& visit) {
  std::vector<FileCursor> cursors;
  for (const std::string& name : files) {
    FileCursor cursor;
    cursor.fd.reset(new Fd(open((folder + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)));
    if (cursor.fd->fd < 0) return false;
    FileSurvey ignored;
    cursor.batches = ScanBatches(cursor.fd->fd, &ignored);
    cursors.push_back(std::move(cursor));
  }
  for (;;) {
    // The file whose next batch is the newest of all.
    FileCursor* next = nullptr;
    for (FileCursor& cursor : cursors) {
      if (cursor.done || cursor.batches.empty()) continue;
      if (next == nullptr || cursor.batches.back().header.stamp > next->batches.back().header.stamp) next = &cursor;
    }
    if (next == nullptr) return true;
    if (!LoadNewest(*next)) continue;
    for (auto row = next->loaded.rbegin(); row != next->loaded.rend(); ++row) {
      // A row whose number is not known takes no correction: one meant for
      // another could make it look like what the change left.
      const auto corrected = row->first < 0 ? next->corrections.end() : next->corrections.find(row->first);
      if (corrected != next->corrections.end()) {
        row->second.newUid = corrected->second.uid;
        row->second.newGid = corrected->second.gid;
        row->second.newMode = corrected->second.mode;
        next->corrections.erase(corrected);
      }
      if (!visit(row->first, row->second)) return true;
    }
  }
}

}  // namespace TarnJournalFiles

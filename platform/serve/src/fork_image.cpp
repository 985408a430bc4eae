#include "tarn/fork_image.h"

#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tarn/owned_fd.h"

namespace {

// Larger areas are not the loader's: left as they are, and never copied.
constexpr size_t kLargestArea = size_t{64} << 20;

struct Area {
  uintptr_t start = 0;
  uintptr_t end = 0;
  char perms[5] = {};
  unsigned long inode = 0;
  char name[16] = {};  // the start of a file's or the kernel's name ("[heap]")
  size_t size() const { return end - start; }
};

bool ReadAreas(std::vector<Area>* areas) {
  areas->clear();
  FILE* maps = fopen("/proc/self/maps", "re");
  if (maps == nullptr) return false;
  char line[4096 + 256];
  while (fgets(line, sizeof line, maps) != nullptr) {
    Area area;
    unsigned long start = 0, end = 0, offset = 0;
    char device[32] = {};
    int nameAt = 0;
    if (sscanf(line, "%lx-%lx %4s %lx %31s %lu %n", &start, &end, area.perms, &offset, device, &area.inode, &nameAt) <
        6) {
      continue;
    }
    area.start = start;
    area.end = end;
    if (nameAt > 0) {
      snprintf(area.name, sizeof area.name, "%s", line + nameAt);
      area.name[strcspn(area.name, "\n")] = '\0';
    }
    areas->push_back(area);
  }
  fclose(maps);
  return !areas->empty();
}

bool Is(const Area& area, const char* perms) { return strcmp(area.perms, perms) == 0; }
bool Anonymous(const Area& area) { return area.inode == 0 && area.name[0] == '\0'; }

const Area* Containing(const std::vector<Area>& areas, uintptr_t address) {
  for (const Area& area : areas) {
    if (area.start <= address && address < area.end) return &area;
  }
  return nullptr;
}

// Copies through the kernel (/proc/self/mem): no instrumented load of ours
// touches the source, and no library code runs that could write to it.
bool CopyOut(int memory, uintptr_t from, void* to, size_t length) {
  size_t done = 0;
  while (done < length) {
    const long n =
        syscall(SYS_pread64, memory, static_cast<char*>(to) + done, length - done, static_cast<off_t>(from + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

struct Range {
  uintptr_t start;
  uintptr_t end;
  size_t size() const { return end - start; }
};

int CollectRelro(dl_phdr_info* info, size_t, void* data) {
  auto* ranges = static_cast<std::vector<Range>*>(data);
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_GNU_RELRO) continue;
    // Whole pages, rounded as the loader rounds when it protects them.
    const uintptr_t start = (info->dlpi_addr + header.p_vaddr) & ~(page - 1);
    const uintptr_t end = (info->dlpi_addr + header.p_vaddr + header.p_memsz) & ~(page - 1);
    if (end > start) ranges->push_back({start, end});
  }
  return 0;
}

// Each loaded object's relocated read-only data, already protected by the
// loader, onto one sealed memory file: the same bytes, mapped shared and read
// only, which no mprotect can make writable again.
int ShareRelro(const std::vector<Area>& areas, int memory) {
  std::vector<Range> relro;
  dl_iterate_phdr(CollectRelro, &relro);
  std::vector<Range> eligible;
  size_t total = 0;
  for (const Range& range : relro) {
    const Area* area = Containing(areas, range.start);
    if (area == nullptr || area->end < range.end || !Is(*area, "r--p") || area->inode == 0) continue;
    eligible.push_back(range);
    total += range.size();
  }
  if (eligible.empty()) return 0;

  OwnedFd file(memfd_create("tarn-relro", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (file.get() < 0 || ftruncate(file.get(), static_cast<off_t>(total)) != 0) return 0;
  void* staging = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
  if (staging == MAP_FAILED) return 0;
  bool copied = true;
  size_t offset = 0;
  for (const Range& range : eligible) {
    copied = copied && CopyOut(memory, range.start, static_cast<char*>(staging) + offset, range.size());
    offset += range.size();
  }
  munmap(staging, total);  // a writable mapping would stop the write seal
  if (!copied || fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return 0;
  }
  int shared = 0;
  offset = 0;
  for (const Range& range : eligible) {
    // The same bytes replace the same bytes in one step, so nothing can
    // see the area half done.
    if (mmap(reinterpret_cast<void*>(range.start), range.size(), PROT_READ, MAP_SHARED | MAP_FIXED, file.get(),
             static_cast<off_t>(offset)) != MAP_FAILED) {
      ++shared;
    }
    offset += range.size();
  }
  return shared;
}

// A loaded object's data and the anonymous areas right after it (its
// zero-filled part, often the loader's own memory too) become one private
// anonymous area with the same contents at the same addresses.
int MergeData(const std::vector<Area>& areas, int memory) {
  int merged = 0;
  for (size_t first = 0; first < areas.size(); ++first) {
    if (!Is(areas[first], "rw-p") || areas[first].inode == 0) continue;
    size_t last = first;
    while (last + 1 < areas.size() && Is(areas[last + 1], "rw-p") && Anonymous(areas[last + 1]) &&
           areas[last + 1].start == areas[last].end) {
      ++last;
    }
    const uintptr_t start = areas[first].start;
    const size_t length = areas[last].end - start;
    const bool worthIt = last > first && length <= kLargestArea;
    first = last;
    if (!worthIt) continue;
    void* fresh = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (fresh == MAP_FAILED) break;
    // From the copy to the move, nothing but these two system calls runs.
    if (!CopyOut(memory, start, fresh, length) ||
        syscall(SYS_mremap, fresh, length, length, MREMAP_MAYMOVE | MREMAP_FIXED, start) == -1) {
      munmap(fresh, length);
    } else {
      ++merged;
    }
  }
  return merged;
}

// Present private anonymous pages that hold only zeros, given back: the next
// touch maps a page of zeros again. The stack is left alone.
int DropZeroPages(const std::vector<Area>& areas, int memory) {
  OwnedFd pagemap(open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
  if (pagemap.get() < 0) return 0;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  std::vector<uint64_t> words(page / sizeof(uint64_t));
  int dropped = 0;
  for (const Area& area : areas) {
    if (!Is(area, "rw-p") || area.inode != 0 || area.size() > kLargestArea) continue;
    if (!Anonymous(area) && strcmp(area.name, "[heap]") != 0) continue;
    for (uintptr_t at = area.start; at < area.end; at += page) {
      uint64_t entry = 0;
      const off_t slot = static_cast<off_t>(at / page * sizeof entry);
      if (pread(pagemap.get(), &entry, sizeof entry, slot) != static_cast<ssize_t>(sizeof entry)) break;
      if ((entry >> 63) == 0) continue;  // not present: nothing to copy anyway
      if (!CopyOut(memory, at, words.data(), page)) break;
      bool zeros = true;
      for (uint64_t word : words) zeros = zeros && word == 0;
      if (zeros && madvise(reinterpret_cast<void*>(at), page, MADV_DONTNEED) == 0) ++dropped;
    }
  }
  return dropped;
}

}  // namespace

bool TarnShapeForForking(TarnForkImageReport* report) {
  *report = TarnForkImageReport();
  OwnedFd memory(open("/proc/self/mem", O_RDONLY | O_CLOEXEC));
  std::vector<Area> areas;
  if (memory.get() < 0 || !ReadAreas(&areas)) return false;
  report->relroShared = ShareRelro(areas, memory.get());
  if (!ReadAreas(&areas)) return true;
  report->dataMerged = MergeData(areas, memory.get());
  if (!ReadAreas(&areas)) return true;
  report->zeroPagesDropped = DropZeroPages(areas, memory.get());
  return true;
}

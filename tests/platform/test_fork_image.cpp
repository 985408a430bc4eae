// Shaping a process for forking changes how its memory is mapped, never what
// it holds: relocated read-only data stays byte for byte and can no longer be
// made writable, data and zero-filled memory keep their values, and the
// process goes on loading, allocating, throwing and forking. Each case runs in
// a child of its own, since the shaping is for the rest of a process's life.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarn/fork_image.h"
#include "test_support.h"

namespace {

// One of each kind of memory a loaded object has: relocated read-only data
// (a table of pointers, in a position-independent executable), initialised
// data and zero-filled memory.
const char* const kRelocatedTable[] = {"alpha", "beta", "gamma"};
int gInitialised[2048] = {7, 11, 13};
unsigned char gZeroFilled[16 * 4096];

struct Range {
  uintptr_t start;
  uintptr_t end;
};

int CollectRelro(dl_phdr_info* info, size_t, void* data) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_GNU_RELRO) continue;
    const uintptr_t start = (info->dlpi_addr + header.p_vaddr) & ~(page - 1);
    const uintptr_t end = (info->dlpi_addr + header.p_vaddr + header.p_memsz) & ~(page - 1);
    if (end > start) static_cast<std::vector<Range>*>(data)->push_back({start, end});
  }
  return 0;
}

std::vector<Range> RelroRanges() {
  std::vector<Range> ranges;
  dl_iterate_phdr(CollectRelro, &ranges);
  return ranges;
}

// Read through the kernel: instrumented builds keep poisoned bytes between
// variables, which a plain read of whole pages would trip over.
std::string Bytes(const Range& range) {
  std::string bytes(range.end - range.start, '\0');
  const int memory = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  const ssize_t n = pread(memory, bytes.data(), bytes.size(), static_cast<off_t>(range.start));
  close(memory);
  return n == static_cast<ssize_t>(bytes.size()) ? bytes : std::string("unreadable");
}

// The line of /proc/self/maps of the area holding address.
std::string AreaOf(uintptr_t address) {
  for (const std::string& line : tarntest::ReadLines("/proc/self/maps")) {
    unsigned long start = 0, end = 0;
    if (sscanf(line.c_str(), "%lx-%lx", &start, &end) == 2 && start <= address && address < end) return line;
  }
  return "";
}

TEST(ForkImage, MemoryKeepsItsContentsAndRelocatedDataCannotBeWrittenAgain) {
  EXPECT_EQ(tarntest::AnswerFromChild([] {
              std::ostringstream problems;
              memset(gZeroFilled, 0, sizeof gZeroFilled);  // present pages holding zeros
              gInitialised[2047] = 17;
              const std::vector<Range> relro = RelroRanges();
              std::vector<std::string> before;
              for (const Range& range : relro) before.push_back(Bytes(range));
              // Initialised data and the zero-filled memory after it: two areas.
              const uintptr_t data = reinterpret_cast<uintptr_t>(&gInitialised[0]);
              const uintptr_t zeroFilledEnd = reinterpret_cast<uintptr_t>(&gZeroFilled[sizeof gZeroFilled - 1]);
              if (AreaOf(data) == AreaOf(zeroFilledEnd))
                problems << "data and zero-filled memory in one area already; ";

              TarnForkImageReport report;
              if (!TarnShapeForForking(&report)) return std::string("shaping failed: ") + strerror(errno);
              // The executable, the C library, the loader and the platform at least.
              if (report.relroShared < 4) problems << "relocated data shared: " << report.relroShared << "; ";
              if (report.dataMerged < 2) problems << "data areas joined: " << report.dataMerged << "; ";
              if (report.zeroPagesDropped < 15) problems << "zero pages released: " << report.zeroPagesDropped << "; ";
              if (AreaOf(data) != AreaOf(zeroFilledEnd)) problems << "data not joined: " << AreaOf(data) << "; ";

              for (size_t i = 0; i < relro.size(); ++i) {
                if (Bytes(relro[i]) != before[i]) problems << "relocated data changed at " << relro[i].start << "; ";
                const std::string area = AreaOf(relro[i].start);
                if (area.find(" r--s ") == std::string::npos) problems << "not shared read-only: " << area << "; ";
                void* page = reinterpret_cast<void*>(relro[i].start);
                if (mprotect(page, 4096, PROT_READ | PROT_WRITE) == 0)
                  problems << "made writable again: " << area << "; ";
              }
              const char* const volatile* table = kRelocatedTable;
              if (std::string(table[1]) != "beta") problems << "relocated table lost; ";
              if (gInitialised[0] != 7 || gInitialised[2] != 13 || gInitialised[2047] != 17) problems << "data lost; ";
              for (unsigned char byte : gZeroFilled) {
                if (byte != 0) {
                  problems << "zero-filled memory not zero; ";
                  break;
                }
              }
              gZeroFilled[5 * 4096] = 1;  // a released page takes writes again
              if (gZeroFilled[5 * 4096] != 1 || gZeroFilled[5 * 4096 + 1] != 0) problems << "released page unusable; ";
              return problems.str();
            }),
            "");
}

TEST(ForkImage, TheProcessGoesOnLoadingAllocatingThrowingAndForking) {
  EXPECT_EQ(tarntest::AnswerFromChild([] {
              std::ostringstream problems;
              TarnForkImageReport report;
              if (!TarnShapeForForking(&report)) return std::string("shaping failed");
              TarnForkImageReport again;
              if (!TarnShapeForForking(&again) || again.relroShared != 0 || again.dataMerged != 0) {
                problems << "a second shaping found more to do; ";
              }
              std::vector<std::string> blocks;
              for (int i = 0; i < 5000; ++i) blocks.push_back(std::string(static_cast<size_t>(i % 300), 'x'));
              try {
                throw std::runtime_error("through the unwinder");
              } catch (const std::runtime_error& e) {
                if (std::string(e.what()) != "through the unwinder") problems << "exception garbled; ";
              }
              void* module = dlopen(TARN_TEST_MODULE_DIR "/probe_module.so", RTLD_NOW | RTLD_LOCAL);
              if (module == nullptr || dlsym(module, "GetAPITable") == nullptr)
                problems << "dlopen: " << dlerror() << "; ";
              if (module != nullptr) dlclose(module);
              const pid_t child = fork();
              if (child == 0) _exit(gInitialised[1] == 11 && std::string(kRelocatedTable[2]) == "gamma" ? 0 : 1);
              int status = -1;
              waitpid(child, &status, 0);
              if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) problems << "a forked child saw other memory; ";
              // Writing to relocated read-only data still faults.
              const pid_t writer = fork();
              if (writer == 0) {
                signal(SIGSEGV, SIG_DFL);  // not a sanitizer's report: the plain fault
                *const_cast<const char* volatile*>(&kRelocatedTable[0]) = "changed";
                _exit(0);
              }
              waitpid(writer, &status, 0);
              if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV)
                problems << "a write to relocated data did not fault; ";
              return problems.str();
            }),
            "");
}

}  // namespace

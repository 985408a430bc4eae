/*
 * Registers an SQLite VFS that wraps the standard "unix" one and passes its calls through, except
 * for the growth of the shared memory used by WAL. There it reserves disk blocks before SQLite
 * maps a region, so a full file system comes back as an error code. Each open file is a small
 * header followed by the real file object, and each wrapper steps from one to the other. The
 * descriptors used for reserving are shared by the whole process and dropped before a fork.
 */
#include "sqlite_shm_room.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

const char kName[] = "tarn-shm-room";

// Set once by TarnSqliteShmRoomVfs(), before SQLite can call any wrapper here; null means not
// registered yet.
sqlite3_vfs* g_real = nullptr;

// The wrapped file follows this header in the same allocation.
struct RoomFile {
  // Must stay the first member, because SQLite handles the whole object as an sqlite3_file.
  sqlite3_file base;
  std::string* shmPath;  // only for main databases
};

// Adding 1 to a RoomFile pointer skips exactly the header. The room behind it exists because
// szOsFile counts both sizes.
sqlite3_file* Real(sqlite3_file* file) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<RoomFile*>(file) + 1);
}

// One descriptor per -shm file for the life of the process (see the header).
// Connections of several threads (a change's workers, each with its own
// journal connection, and the task store's) grow their files at once.
std::mutex g_descriptorsLock;
// Callers hold g_descriptorsLock. Entries are not closed along with a connection: closing any
// descriptor of a file drops all POSIX locks the process has on it, including those of other
// connections.
std::map<std::string, int>& ShmDescriptors() {
  static std::map<std::string, int> open;
  return open;
}

// Compares device and inode, as a path can come to name another file. False as well when the path
// no longer exists.
bool SameFile(int fd, const std::string& path) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// A -shm file made anew under the same name (a database removed or moved
// aside) gets a descriptor of its own; the old one is left open, since
// SQLite may still hold locks on that file.
int ShmDescriptor(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_descriptorsLock);
  auto& open = ShmDescriptors();
  auto found = open.find(path);
  if (found != open.end() && SameFile(found->second, path)) return found->second;
  // No O_CREAT: SQLite has made the file by now. A failure is not remembered, so the next call
  // tries again.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) open[path] = fd;
  return fd;
}

// Frees the path even when the real close reports an error. The object itself belongs to SQLite,
// which allocated it.
int Close(sqlite3_file* f) {
  RoomFile* file = reinterpret_cast<RoomFile*>(f);
  const int rc = Real(f)->pMethods->xClose(Real(f));
  delete file->shmPath;
  file->shmPath = nullptr;
  return rc;
}
int Read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return Real(f)->pMethods->xRead(Real(f), b, n, o); }
int Write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return Real(f)->pMethods->xWrite(Real(f), b, n, o);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) { return Real(f)->pMethods->xTruncate(Real(f), size); }
int Sync(sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); }
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); }
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); }
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int deleteFlag) { return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag); }
int Fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return Real(f)->pMethods->xFetch(Real(f), o, n, p); }
int Unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return Real(f)->pMethods->xUnfetch(Real(f), o, p); }

// The first call without growing opens the -shm file (and lets the first
// connection truncate it); then the region gets its blocks, and SQLite,
// finding the file long enough, only maps it.
int ShmMap(sqlite3_file* f, int region, int regionSize, int extend, void volatile** out) {
  RoomFile* file = reinterpret_cast<RoomFile*>(f);
  sqlite3_file* real = Real(f);
  const int rc = real->pMethods->xShmMap(real, region, regionSize, 0, out);
  // Nothing to reserve if the call failed, the region is already mapped, SQLite did not ask to
  // grow, or this is not a main database.
  if (rc != SQLITE_OK || *out != nullptr || !extend || file->shmPath == nullptr) return rc;
  const int fd = ShmDescriptor(*file->shmPath);
  if (fd >= 0) {
    // Regions count from 0, so region 1 of 32768 bytes needs a file of 65536. The cast comes first
    // to keep the product out of int range.
    const off_t end = static_cast<off_t>(region + 1) * regionSize;
    // Mode 0 allocates the blocks and extends the file without changing existing data. Where the
    // file system lacks support, SQLite grows the file itself in the call below.
    if (fallocate(fd, 0, 0, end) != 0 && errno != EOPNOTSUPP) return SQLITE_IOERR_SHMSIZE;
  }
  return real->pMethods->xShmMap(real, region, regionSize, 1, out);
}

// Filled by position, so the order must follow sqlite3_io_methods. Version 3 promises the shared
// memory calls as well as Fetch and Unfetch.
sqlite3_io_methods g_methods = {
    3,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    FileSize,
    Lock,
    Unlock,
    CheckReservedLock,
    FileControl,
    SectorSize,
    DeviceCharacteristics,
    ShmMap,
    ShmLock,
    ShmBarrier,
    ShmUnmap,
    Fetch,
    Unfetch,
};

// SQLite calls xClose whenever pMethods is set, even after a failed open. So pMethods starts null
// and is set only if the real file has methods, which then get their close.
int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  RoomFile* file = reinterpret_cast<RoomFile*>(f);
  file->base.pMethods = nullptr;
  file->shmPath = nullptr;
  const int rc = g_real->xOpen(g_real, name, Real(f), flags, outFlags);
  if (Real(f)->pMethods == nullptr) return rc;
  // Only a main database has a "-shm" file; temporary files may arrive with a null name.
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr)
    file->shmPath = new std::string(std::string(name) + "-shm");
  file->base.pMethods = &g_methods;
  return rc;
}

// The calls from here on hand g_real to the real functions in place of the wrapper, since those
// expect their own VFS object.
int Delete(sqlite3_vfs*, const char* name, int syncDir) { return g_real->xDelete(g_real, name, syncDir); }
int Access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_real->xAccess(g_real, name, flags, out); }
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void DlError(sqlite3_vfs*, int n, char* out) { g_real->xDlError(g_real, n, out); }
void (*DlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) { return g_real->xDlSym(g_real, handle, symbol); }
void DlClose(sqlite3_vfs*, void* handle) { g_real->xDlClose(g_real, handle); }
int Randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int Sleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int CurrentTime(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int GetLastError(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return g_real->xCurrentTimeInt64(g_real, out); }

}  // namespace

// Registers on the first call and returns the name to pass to sqlite3_open_v2(). If "unix" is
// missing it returns null, which SQLite takes as its default VFS.
const char* TarnSqliteShmRoomVfs() {
  static sqlite3_vfs vfs;
  if (g_real == nullptr) {
    g_real = sqlite3_vfs_find("unix");
    if (g_real == nullptr) return nullptr;
    vfs.iVersion = 2;
    // SQLite allocates this many bytes per file: the header plus whatever the real VFS needs.
    vfs.szOsFile = static_cast<int>(sizeof(RoomFile)) + g_real->szOsFile;
    vfs.mxPathname = g_real->mxPathname;
    vfs.zName = kName;
    vfs.xOpen = Open;
    vfs.xDelete = Delete;
    vfs.xAccess = Access;
    vfs.xFullPathname = FullPathname;
    vfs.xDlOpen = DlOpen;
    vfs.xDlError = DlError;
    vfs.xDlSym = DlSym;
    vfs.xDlClose = DlClose;
    vfs.xRandomness = Randomness;
    vfs.xSleep = Sleep;
    vfs.xCurrentTime = CurrentTime;
    vfs.xGetLastError = GetLastError;
    vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    // The 0 keeps the default VFS as it is, so only connections that name this one use it. SQLite
    // keeps the pointer, which is why vfs is static.
    sqlite3_vfs_register(&vfs, 0);
  }
  return kName;
}

// Runs in the hook before a fork, after the process's connections are closed; earlier, closing
// these descriptors would drop locks still in use. Later calls open them afresh.
void TarnSqliteShmRoomForget() {
  std::lock_guard<std::mutex> lock(g_descriptorsLock);
  for (auto& entry : ShmDescriptors()) close(entry.second);
  ShmDescriptors().clear();
}

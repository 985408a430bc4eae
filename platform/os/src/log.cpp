/*
 * Formats log lines and sends them to syslog, or to the file named by TARN_LOG_FILE when that is
 * set and not empty. A line is expanded, formatted and escaped in the calling thread; a thread
 * that asked to keep its lines adds them to a shared list instead, which is written out later in
 * the order they were added.
 */
#include "tarn/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tarn/strings.h"

namespace {

// %m is a syslog extension; the capture file needs it expanded by hand, and
// expanding it here for both keeps the two outputs the same.
std::string ExpandErrnoText(const char* format, int savedErrno) {
  std::string out;
  for (const char* p = format; *p != '\0'; ++p) {
    // An escaped percent is copied as a pair, so "%%m" still prints as "%m" and its m is not taken
    // for the errno text.
    if (p[0] == '%' && p[1] == '%') {
      out += "%%";
      ++p;
    } else if (p[0] == '%' && p[1] == 'm') {
      for (const char* s = strerror(savedErrno); *s != '\0'; ++s) {
        // The result is used as a format again, so a percent in the error text must be doubled.
        if (*s == '%') out += '%';
        out += *s;
      }
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

void AppendToCaptureFile(const char* file, const std::string& line) {
  int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // Line and newline go out in one write, so that another appender cannot come between them.
  std::string whole = line + "\n";
  ssize_t ignored = write(fd, whole.data(), whole.size());
  (void)ignored;
  close(fd);
}

void WriteLine(int priority, const std::string& line) {
  const char* capture = getenv("TARN_LOG_FILE");
  if (capture != nullptr && *capture != '\0') {
    AppendToCaptureFile(capture, line);
  } else {
    syslog(priority, "%s", line.c_str());
  }
}

// Nothing clears this again: once set, it holds for the rest of the thread's life.
thread_local bool t_keep = false;
std::mutex g_keptLock;
std::vector<std::pair<int, std::string>> g_kept;

}  // namespace

void TarnLogKeepInThisThread(void) { t_keep = true; }

void TarnLogWriteKept(void) {
  std::vector<std::pair<int, std::string>> kept;
  {
    // The list is only swapped out under the lock, so other threads can go on logging during the
    // slow writes.
    std::lock_guard<std::mutex> lock(g_keptLock);
    kept.swap(g_kept);
  }
  for (const auto& line : kept) WriteLine(line.first, line.second);
}

void TarnLog(int priority, const char* format, ...) {
  // Taken before any other call can change errno: it feeds %m, and the caller gets it back at the
  // end.
  const int savedErrno = errno;
  const std::string expanded = ExpandErrnoText(format, savedErrno);

  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  // The first pass only measures, and it uses up args; the second pass needs the copy. A
  // formatting error or an empty result leaves an empty line.
  const int needed = vsnprintf(nullptr, 0, expanded.c_str(), args);
  va_end(args);
  std::vector<char> text(needed > 0 ? static_cast<size_t>(needed) + 1 : 1, '\0');
  if (needed > 0) vsnprintf(text.data(), text.size(), expanded.c_str(), again);
  va_end(again);

  std::string line = TarnEscapeForDisplay(text.data());
  if (t_keep) {
    std::lock_guard<std::mutex> lock(g_keptLock);
    g_kept.emplace_back(priority, std::move(line));
  } else {
    WriteLine(priority, line);
  }
  errno = savedErrno;
}

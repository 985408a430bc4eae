// The transfer-log receiver as serve runs it, `tarn-webapi xferlog`, for
// tests that make changes without a host: started on a test configuration
// whose state folder is dir/state, stopped (SIGTERM, then reaped) when it
// goes.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace tarntest {

class XferLogReceiver {
 public:
  // Waits (2 s at most) until the receiver's socket is there.
  XferLogReceiver(const TempDir& dir, const std::string& config) : log_(dir / "state/xferlog/xfer.log") {
    pid_ = fork();
    if (pid_ == 0) {
      execl(TARN_WEBAPI_BIN, TARN_WEBAPI_BIN, "xferlog", "--config", config.c_str(), nullptr);
      _exit(127);
    }
    const std::string socket = dir / "state/xferlog/socket";
    for (int i = 0; i < 200 && access(socket.c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~XferLogReceiver() { Stop(); }
  XferLogReceiver(const XferLogReceiver&) = delete;
  XferLogReceiver& operator=(const XferLogReceiver&) = delete;

  // The receiver writes in its own time: the log's lines once at least
  // count of them are there (5 s at most), read again 50 ms later so that
  // one more than expected would show.
  std::vector<std::string> LinesOnce(size_t count) const {
    std::vector<std::string> lines;
    for (int i = 0; i < 500 && lines.size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      lines = ReadLines(log_);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ReadLines(log_);
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

}  // namespace tarntest

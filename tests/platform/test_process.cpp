// A detached child keeps nothing of its parent's descriptors.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include "tarn/process.h"
#include "test_support.h"

namespace {

TEST(QLIBCProcForkEx, DetachedChildHasNewSessionNullStreamsAndNoInheritedDescriptor) {
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);  // like a client connection
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t pid = QLIBCProcForkEx(TARN_FORK_NEW_SESSION | TARN_FORK_DETACH);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The report pipe is gone too; the child answers through its exit code.
    int code = 0;
    if (getsid(0) != getpid()) code |= 1;
    if (fcntl(sockets[0], F_GETFD) != -1 || fcntl(sockets[1], F_GETFD) != -1) code |= 2;
    if (fcntl(report[1], F_GETFD) != -1) code |= 4;
    char target[64] = {};
    if (readlink("/proc/self/fd/1", target, sizeof target - 1) < 0 || std::string(target) != "/dev/null") code |= 8;
    int count = 0;
    if (DIR* fds = opendir("/proc/self/fd")) {
      while (dirent* e = readdir(fds)) count += e->d_name[0] != '.';
      closedir(fds);
    }
    if (count != 4) code |= 16;  // 0, 1, 2 and the listing itself
    _exit(code);
  }
  close(sockets[1]);
  // The peer sees end of stream at once: the child holds no copy of the socket.
  char byte;
  EXPECT_EQ(read(sockets[0], &byte, 1), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1 session, 2 socket, 4 pipe, 8 stdout, 16 descriptor count";
  close(sockets[0]);
  close(report[0]);
  close(report[1]);
}

}  // namespace

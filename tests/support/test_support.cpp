/*
 * Gives tests the fixture accounts, temporary folders, small file readers and ways to run code in
 * another process. Programs go through Run, which forks, optionally changes user, and collects
 * both outputs under a deadline; RunAccountTool, Call and the clean-up of TempDir are built on it.
 * InChild and AnswerFromChild instead fork without exec, so that a body may change its process for
 * good while the test's own stays as it was. Failures come back as values (-1, false, an empty
 * string, null JSON) for the test to check, except that a temporary folder that can't be made
 * aborts.
 */
#include "test_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <shadow.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace tarntest {

const char kAlice[] = "tarn_t_alice";
const char kBob[] = "tarn_t_bob";
const char kAdmin[] = "tarn_t_admin";
const char kAdminsGroup[] = "tarn_t_admins";
const char kStaffGroup[] = "tarn_t_staff";
const char kTestPassword[] = "tarn-T-pass-1";

bool IsRoot() { return geteuid() == 0; }

bool FindUser(const std::string& name, TestUser* out) {
  passwd* pw = getpwnam(name.c_str());
  if (pw == nullptr) return false;
  out->name = name;
  out->uid = pw->pw_uid;
  out->gid = pw->pw_gid;
  return true;
}

// Stops at the first account missing, so on false the earlier entries may already be filled in.
bool FindTestAccounts(std::initializer_list<std::pair<const char*, TestUser*>> accounts) {
  if (!IsRoot()) return false;
  for (const auto& account : accounts) {
    if (!FindUser(account.first, account.second)) return false;
  }
  return true;
}

const char kAccountsLock[] = "/run/tarn-test-accounts.lock";

// The time spent waiting for the lock counts against options.timeoutSeconds, since flock itself is
// the program Run starts.
RunResult RunAccountTool(const std::vector<std::string>& argv, const RunOptions& options) {
  std::vector<std::string> locked = {"/usr/bin/flock", kAccountsLock};
  locked.insert(locked.end(), argv.begin(), argv.end());
  return Run(locked, options);
}

namespace {

bool HoldsHash(const std::string& name, const std::string& hash) {
  const spwd* entry = getspnam(name.c_str());
  return entry != nullptr && entry->sp_pwdp != nullptr && hash == entry->sp_pwdp;
}

}  // namespace

bool SetTestPassword(const std::vector<std::string>& names) {
  // crypt(3) SHA-512 of "tarn-T-pass-1" with the salt "tarnfixture".
  const std::string hash =
      "$6$tarnfixture$7DQ9tdHKEBuVtdKgaeJpJvJ4IPcZesvIx6OqwbKEMPDNh8EavrGcVzSLqAcmLFQ658QLNlStw.u44m4dxLYLv/";
  std::string input;
  bool allSet = true;
  for (const std::string& name : names) {
    input += name + ":" + hash + "\n";
    allSet = allSet && HoldsHash(name, hash);
  }
  // Set already (by an earlier test): nothing to rewrite.
  if (allSet) return true;
  RunOptions options;
  // The hash contains dollar signs. Passed in a variable and expanded inside double quotes, its
  // value is not expanded again by the shell.
  options.environment = {"TARN_TEST_PASSWORDS=" + input};
  // chpasswd refuses while a tool outside the tests holds the shadow file.
  for (int attempt = 1; attempt <= 20; ++attempt) {
    if (RunAccountTool({"/bin/sh", "-c", "printf %s \"$TARN_TEST_PASSWORDS\" | /usr/sbin/chpasswd -e"}, options)
            .exitCode == 0) {
      return true;
    }
    // Between attempts only: 20 pauses of 300 ms make about 6 s, plus the time the tool itself
    // takes.
    usleep(300 * 1000);
  }
  return false;
}

TempDir::TempDir() {
  char pattern[] = "/tmp/tarn-test-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (made == nullptr) abort();
  path_ = made;
  // mkdtemp makes the folder 0700, which would keep out programs run as another account.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  // Tests take permissions away; give them back so the folder can go.
  nftw(
      path_.c_str(),
      [](const char* p, const struct stat* st, int type, FTW*) {
        // Adds the owner's bits and keeps the rest: 0055 becomes 0755. Returning 0 keeps the walk
        // going even when chmod fails.
        if (type == FTW_D || type == FTW_DNR) chmod(p, (st->st_mode & 07777) | 0700);
        return 0;
      },
      32, FTW_PHYS);
  // rm walks by handles, so it also removes trees deeper than PATH_MAX.
  Run({"/bin/rm", "-rf", "--one-file-system", path_});
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  // The unnamed stream is closed at the end of this statement, so the text is written before the
  // mode is set. The chmod makes the mode exact whatever the umask, and applies to a file that
  // existed before.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // When lstat fails, st stays zeroed and the answer is 0, the same as for a file without
  // permissions.
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

namespace {

void BecomeUser(const TestUser& user) {
  // The groups must change first: after setuid the process no longer has the right to change them.
  // Exit status 126 tells a refused switch from 127, a failed exec.
  if (initgroups(user.name.c_str(), user.gid) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(126);
}

}  // namespace

// Takes argv[0] as a path, since execv does not search PATH. The pipes are close-on-exec; the
// copies dup2 makes on 1 and 2 are not, so the program keeps just those.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) {
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return RunResult();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    if (options.as != nullptr) BecomeUser(*options.as);
    // putenv keeps the pointer it is given, hence the copy.
    for (const std::string& assignment : options.environment) putenv(strdup(assignment.c_str()));
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // While the parent held these write ends, its reads would never see the end of the output.
  close(outPipe[1]);
  close(errPipe[1]);

  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  bool timedOut = false;
  while (open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can still be served.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  // Must come before waitpid, which has no time limit.
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exitCode = !timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

int InChild(const std::function<int()>& body) {
  // fork copies unwritten stdio buffers; without this the child could print the parent's pending
  // text a second time.
  fflush(nullptr);
  const pid_t pid = fork();
  // _exit runs no destructors of the parent's objects, so the child does not delete a TempDir the
  // test still uses.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string AnswerFromChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return " [no pipe]";
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string answer = body();
    size_t done = 0;
    while (done < answer.size()) {
      const ssize_t n = write(fds[1], answer.data() + done, answer.size() - done);
      if (n <= 0) _exit(2);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string answer;
  char buffer[4096];
  // Reads to the end before waiting: a child whose answer overfills the pipe would block in write
  // while the parent blocked in waitpid.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // The status is shown undecoded: a child that left with _exit(2) reads as 512.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    answer += " [the child ended with status " + std::to_string(status) + "]";
  return answer;
}

Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return Json::Value();
  return value;
}

std::string JsonArray(const std::vector<std::string>& items) {
  Json::Value array(Json::arrayValue);
  for (const auto& item : items) array.append(item);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, array);
}

bool ProcessRunning(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may itself hold one, so the last is taken: in "12
  // (a) b) S 1" it is at 8 and the state at 10. A process that is gone gives empty text, thus
  // false.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::string WriteTestConfig(const TempDir& dir, const std::string& extra) {
  const std::string path = dir / "tarn.conf";
  // Since extra comes last, its lines continue [global] until it opens a section of its own.
  WriteFile(path, std::string("[global]\nmodule_dir = ") + TARN_MODULE_DIR + "\nadministrators = " + kAdminsGroup +
                      "\nstate_dir = " + dir.path() + "/state\n" + extra);
  return path;
}

CallResult Call(const std::string& config, const std::string& user, const std::vector<std::string>& request,
                const RunOptions& options) {
  std::vector<std::string> argv = {TARN_WEBAPI_BIN, "call", "--config", config, "--user", user};
  argv.insert(argv.end(), request.begin(), request.end());
  const RunResult run = Run(argv, options);
  CallResult result;
  result.exitCode = run.exitCode;
  result.out = run.out;
  result.err = run.err;
  // Null when the output is not JSON; out still has the text.
  result.reply = ParseJson(run.out);
  return result;
}

}  // namespace tarntest

// The browsing module's two speed targets, each against a reference in the
// same run (README.md has the figures):
//   list_bench folder [--entries N] [--dir D] [--rounds R]
//     pages of an N-entry folder through `tarn-webapi call`, against find
//     printing size, time, owner, group and mode of every entry;
//   list_bench accounts [--rounds R]
//     the user picker over every account the name service lists (run it
//     under tests/list/with_many_accounts.sh 10000).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>

#include "bench_support.h"
#include "ondel/account_match.h"
#include "tarn/account_list.h"

namespace {

using tarnbench::Clock;

// Runs argv with its output read to the end through a pipe (as a client
// reads a reply); the time from fork to exit in microseconds, -1 on failure.
double TimedRun(const std::vector<std::string>& argv, size_t* bytes) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  char buffer[1 << 16];
  *bytes = 0;
  for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) *bytes += static_cast<size_t>(got);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const double us = tarnbench::Since(start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? us : -1;
}

std::string Option(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs each named command once per round, the order rotating from round to
// round so that none always meets the warmest cache; one untimed round first.
std::map<std::string, std::vector<double>> Interleaved(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& commands, int rounds) {
  std::map<std::string, std::vector<double>> times;
  for (int round = -1; round < rounds; ++round) {
    for (size_t k = 0; k < commands.size(); ++k) {
      const auto& command = commands[(k + static_cast<size_t>(round + 1)) % commands.size()];
      size_t bytes = 0;
      const double us = TimedRun(command.second, &bytes);
      if (us < 0) {
        fprintf(stderr, "failed: %s\n", command.first.c_str());
        exit(1);
      }
      if (round >= 0) times[command.first].push_back(us);
    }
  }
  return times;
}

std::string WriteConfig(const std::string& dir, const std::string& extra) {
  const std::string config = dir + "/tarn.conf";
  std::ofstream(config) << "[global]\nmode = single-user\nmodule_dir = " << TARN_MODULE_DIR << "\nstate_dir = " << dir
                        << "/state\n"
                        << extra;
  return config;
}

int Folder(int argc, char** argv) {
  const int entries = std::stoi(Option(argc, argv, "--entries", "100000"));
  const int rounds = std::stoi(Option(argc, argv, "--rounds", "15"));
  std::string dir = Option(argc, argv, "--dir", "/var/tmp") + "/tarn-list-bench-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return perror("mkdtemp"), 1;
  const std::string share = dir + "/share";
  const std::string big = share + "/big";
  mkdir(share.c_str(), 0755);
  mkdir(big.c_str(), 0755);
  const int folder = open(big.c_str(), O_PATH | O_DIRECTORY);
  char name[32];
  for (int i = 0; i < entries; ++i) {
    snprintf(name, sizeof name, "file-%07d.dat", i);
    const int fd = openat(folder, name, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, name, static_cast<size_t>(i % 64)) < 0) return perror(name), 1;
    close(fd);
  }
  close(folder);
  const std::string user = TarnProcessUserName();
  const std::string config = WriteConfig(dir, "[share bench]\npath = " + share + "\nrw = " + user + "\n");
  const std::vector<std::string> call = {TARN_WEBAPI_BIN,   "call", "--config", config,           "--user", user,
                                         "TARN.Ondel.List", "1",    "folder",   "path=/bench/big"};
  auto with = [&](std::vector<std::string> fields) {
    std::vector<std::string> argv2 = call;
    argv2.insert(argv2.end(), fields.begin(), fields.end());
    return argv2;
  };
  const auto times = Interleaved(
      {
          {"find -printf", {"/usr/bin/find", big, "-maxdepth", "1", "-printf", "%s %T@ %u %g %m\n"}},
          // The same walk with ids for names: the cost of reading the folder
          // and every entry's status alone.
          {"find -printf (ids)", {"/usr/bin/find", big, "-maxdepth", "1", "-printf", "%s %T@ %U %G %m\n"}},
          {"first page (name)", with({})},
          {"last page (name)", with({"offset=" + std::to_string(entries - 500)})},
          {"first page (mtime)", with({"sort_by=mtime"})},
      },
      rounds);
  printf("%d entries, %d rounds\n", entries, rounds);
  for (const auto& t : times) tarnbench::Report(t.first.c_str(), t.second);
  const double reference = Median(times.at("find -printf"));
  const double ids = Median(times.at("find -printf (ids)"));
  for (const char* page : {"first page (name)", "last page (name)", "first page (mtime)"}) {
    printf("%-20s / find: %.3f   / find with ids: %.3f\n", page, Median(times.at(page)) / reference,
           Median(times.at(page)) / ids);
  }
  std::vector<std::string> remove = {"/bin/rm", "-rf", dir};
  size_t ignored = 0;
  TimedRun(remove, &ignored);
  return 0;
}

int Accounts(int argc, char** argv) {
  const int rounds = std::stoi(Option(argc, argv, "--rounds", "30"));
  size_t listed = 0;
  TarnForEachUser([&](const TarnListedUser&) { return ++listed, true; });
  printf("%zu accounts listed by the name service\n", listed);

  // In the process: enumerate, match and keep the best 50.
  for (const char* text : {"picker 0999", "tarn_p_", "zzz-none"}) {
    std::vector<double> us;
    for (int r = 0; r < rounds; ++r) {
      const Clock::time_point start = Clock::now();
      std::vector<Ondel::PickedAccount> picked;
      TarnForEachUser([&](const TarnListedUser& user) {
        const Ondel::AccountMatchRank rank = Ondel::MatchAccount(text, user.name, user.fullName);
        if (rank != Ondel::kAccountNoMatch) picked.push_back({user.name, user.fullName, user.uid, rank});
        return true;
      });
      Ondel::KeepBestAccounts(&picked, 50);
      us.push_back(tarnbench::Since(start));
    }
    tarnbench::Report((std::string("in process: ") + text).c_str(), us);
  }

  // The whole request as a client sees it: a process of its own that loads
  // the modules, switches identity and reads the account files.
  char dir[] = "/tmp/tarn-account-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return perror("mkdtemp"), 1;
  const std::string config = WriteConfig(dir, "");
  const std::string user = TarnProcessUserName();
  auto call = [&](const std::string& method, const std::string& field) {
    return std::vector<std::string>{TARN_WEBAPI_BIN,      "call", "--config", config, "--user", user,
                                    "TARN.Ondel.Account", "1",    method,     field};
  };
  const auto times = Interleaved(
      {
          {"call: users picker 0999", call("users", "query=picker 0999")},
          {"call: users tarn_p_", call("users", "query=tarn_p_")},
          {"call: groups pg_0999", call("groups", "query=pg_0999")},
          {"call: user_groups", call("user_groups", "user=" + user)},
      },
      rounds);
  for (const auto& t : times) tarnbench::Report(t.first.c_str(), t.second);
  std::vector<std::string> remove = {"/bin/rm", "-rf", dir};
  size_t ignored = 0;
  TimedRun(remove, &ignored);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "folder") == 0) return Folder(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "accounts") == 0) return Accounts(argc, argv);
  fprintf(stderr, "usage: list_bench folder [--entries N] [--dir D] [--rounds R] | accounts [--rounds R]\n");
  return 2;
}

// The browsing module's two speed targets, each against a reference in the
// same run (README.md has the figures):
//   list_bench folder [--entries N] [--dir D | --reuse D] [--keep] [--rounds R] [--against BUILD] [--no-find]
//     pages of an N-entry folder through `tarn-webapi call`, against find
//     printing size, time, owner, group and mode of every entry, and with
//     --against the same pages of another build tree's host and modules
//     (time and the request process's peak resident memory);
//   list_bench accounts [--rounds R]
//     the user picker over every account the name service lists (run it
//     under tests/list/with_many_accounts.sh 10000).
#include <fcntl.h>
#include <sys/resource.h>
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
// *peakKb: the largest resident set of the process and of any process it
// waited for (the request's), in KiB.
double TimedRun(const std::vector<std::string>& argv, size_t* bytes, long* peakKb = nullptr) {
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
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  const double us = tarnbench::Since(start);
  if (peakKb != nullptr) *peakKb = usage.ru_maxrss;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? us : -1;
}

bool HasFlag(int argc, char** argv, const char* name) {
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], name) == 0) return true;
  }
  return false;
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

struct Measured {
  std::vector<double> us;
  std::vector<double> peakMb;
};

// Runs each named command once per round, the order rotating from round to
// round so that none always meets the warmest cache; one untimed round first.
std::map<std::string, Measured> Interleaved(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& commands, int rounds) {
  std::map<std::string, Measured> measured;
  for (int round = -1; round < rounds; ++round) {
    for (size_t k = 0; k < commands.size(); ++k) {
      const auto& command = commands[(k + static_cast<size_t>(round + 1)) % commands.size()];
      size_t bytes = 0;
      long peakKb = 0;
      const double us = TimedRun(command.second, &bytes, &peakKb);
      if (us < 0) {
        fprintf(stderr, "failed: %s\n", command.first.c_str());
        exit(1);
      }
      if (round >= 0) {
        measured[command.first].us.push_back(us);
        measured[command.first].peakMb.push_back(static_cast<double>(peakKb) / 1024.0);
      }
    }
  }
  return measured;
}

void ReportPeak(const std::string& what, std::vector<double> mb) {
  std::sort(mb.begin(), mb.end());
  printf("%-34s peak RSS median %7.1f MB  min %7.1f MB  max %7.1f MB\n", what.c_str(), Median(mb), mb.front(),
         mb.back());
}

std::string WriteConfig(const std::string& dir, const std::string& extra, const std::string& name = "tarn.conf",
                        const std::string& moduleDir = TARN_MODULE_DIR) {
  const std::string config = dir + "/" + name;
  std::ofstream(config) << "[global]\nmode = single-user\nmodule_dir = " << moduleDir << "\nstate_dir = " << dir
                        << "/state\n"
                        << extra;
  return config;
}

int Folder(int argc, char** argv) {
  const int entries = std::stoi(Option(argc, argv, "--entries", "100000"));
  const int rounds = std::stoi(Option(argc, argv, "--rounds", "15"));
  // --keep leaves the folder for a later run's --reuse: making a million
  // files takes minutes on a busy disk.
  std::string dir = Option(argc, argv, "--reuse", "");
  const bool reuse = !dir.empty();
  if (!reuse) {
    dir = Option(argc, argv, "--dir", "/var/tmp") + "/tarn-list-bench-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) return perror("mkdtemp"), 1;
  }
  const std::string share = dir + "/share";
  const std::string big = share + "/big";
  mkdir(share.c_str(), 0755);
  mkdir(big.c_str(), 0755);
  const int folder = open(big.c_str(), O_PATH | O_DIRECTORY);
  char name[32];
  for (int i = 0; i < entries && !reuse; ++i) {
    snprintf(name, sizeof name, "file-%07d.dat", i);
    const int fd = openat(folder, name, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, name, static_cast<size_t>(i % 64)) < 0) return perror(name), 1;
    close(fd);
  }
  close(folder);
  const std::string user = TarnProcessUserName();
  const std::string shareConfig = "[share bench]\npath = " + share + "\nrw = " + user + "\n";
  const std::string config = WriteConfig(dir, shareConfig);
  auto call = [&](const std::string& webapi, const std::string& configFile, std::vector<std::string> fields) {
    std::vector<std::string> argv2 = {webapi, "call",   "--config",       configFile, "--user", user, "TARN.Ondel.List",
                                      "1",    "folder", "path=/bench/big"};
    argv2.insert(argv2.end(), fields.begin(), fields.end());
    return argv2;
  };
  const std::vector<std::pair<std::string, std::vector<std::string>>> pages = {
      {"first page (name)", {}},
      {"last page (name)", {"offset=" + std::to_string(std::max(entries - 500, 0))}},
      {"first page (mtime)", {"sort_by=mtime"}},
      // "99.dat" is in one name of every hundred (file-0000099.dat, ...).
      {"first page (filter 1%)", {"filter=99.dat"}},
  };
  std::vector<std::pair<std::string, std::vector<std::string>>> commands;
  if (!HasFlag(argc, argv, "--no-find")) {
    commands.push_back({"find -printf", {"/usr/bin/find", big, "-maxdepth", "1", "-printf", "%s %T@ %u %g %m\n"}});
    // The same walk with ids for names: the cost of reading the folder and
    // every entry's status alone.
    commands.push_back(
        {"find -printf (ids)", {"/usr/bin/find", big, "-maxdepth", "1", "-printf", "%s %T@ %U %G %m\n"}});
    // The reference of the filtered page: find matching the same names,
    // printing the same of each.
    commands.push_back({"find -name -printf",
                        {"/usr/bin/find", big, "-maxdepth", "1", "-name", "*99.dat*", "-printf", "%s %T@ %u %g %m\n"}});
  }
  for (const auto& page : pages) commands.push_back({page.first, call(TARN_WEBAPI_BIN, config, page.second)});
  // Another build tree (the version before a change): its host and modules
  // on the same folder, interleaved with this one's.
  const std::string against = Option(argc, argv, "--against", "");
  if (!against.empty()) {
    const std::string againstConfig = WriteConfig(dir, shareConfig, "against.conf", against + "/lib/tarn/modules");
    for (const auto& page : pages) {
      commands.push_back({page.first + " against", call(against + "/bin/tarn-webapi", againstConfig, page.second)});
    }
  }
  const auto measured = Interleaved(commands, rounds);
  printf("%d entries, %d rounds\n", entries, rounds);
  for (const auto& m : measured) tarnbench::Report(m.first.c_str(), m.second.us);
  for (const auto& m : measured) ReportPeak(m.first, m.second.peakMb);
  for (const auto& page : pages) {
    const double us = Median(measured.at(page.first).us);
    if (measured.count("find -printf") != 0) {
      printf("%-22s / find: %.3f   / find with ids: %.3f   / find -name: %.3f\n", page.first.c_str(),
             us / Median(measured.at("find -printf").us), us / Median(measured.at("find -printf (ids)").us),
             us / Median(measured.at("find -name -printf").us));
    }
    if (!against.empty()) {
      const Measured& other = measured.at(page.first + " against");
      printf("%-20s / against: time %.3f   peak RSS %.3f\n", page.first.c_str(), us / Median(other.us),
             Median(measured.at(page.first).peakMb) / Median(other.peakMb));
    }
  }
  if (HasFlag(argc, argv, "--keep") || reuse) {
    printf("kept: %s (list_bench folder --reuse %s --entries %d)\n", dir.c_str(), dir.c_str(), entries);
    return 0;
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
  const auto measured = Interleaved(
      {
          {"call: users picker 0999", call("users", "query=picker 0999")},
          {"call: users tarn_p_", call("users", "query=tarn_p_")},
          {"call: groups pg_0999", call("groups", "query=pg_0999")},
          {"call: user_groups", call("user_groups", "user=" + user)},
      },
      rounds);
  for (const auto& m : measured) tarnbench::Report(m.first.c_str(), m.second.us);
  std::vector<std::string> remove = {"/bin/rm", "-rf", dir};
  size_t ignored = 0;
  TimedRun(remove, &ignored);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "folder") == 0) return Folder(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "accounts") == 0) return Accounts(argc, argv);
  fprintf(stderr,
          "usage: list_bench folder [--entries N] [--dir D] [--rounds R] [--against BUILD] [--no-find] | accounts "
          "[--rounds R]\n");
  return 2;
}

/*
 * Builds a search database from one folder on behalf of a user and records it as a finished task.
 * Arguments, configuration, account, folder and share are checked first; then the process takes on
 * the user's identity, and only after that are the task and database made and filled. The task's
 * id also names the database, so the two are created, and on failure removed, as a pair. Errors go
 * to stderr and the id alone to stdout.
 */
#include "search_index_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "command_options.h"
#include "host_settings.h"
#include "tarn/dornlib.h"
#include "tarn/search.h"
#include "tarn/share.h"
#include "tarn/task.h"
#include "tarn/users.h"

namespace {

const char kUsage[] =
    "usage: tarn-webapi search-index [--config FILE] --user NAME [--share NAME] [--by owner|group|name]\n"
    "                                [--match TEXT] FOLDER\n";

int UsageError(const std::string& why) { return CommandUsageError("search-index", kUsage, why); }

int Failure(const std::string& why) {
  fprintf(stderr, "tarn-webapi search-index: %s\n", why.c_str());
  return 1;
}

// Leaves *out alone when the word is unknown. "all" is refused too: that mode is chosen by leaving
// --by out.
bool ParseBy(const std::string& text, TarnSearchBy* out) {
  if (text == "owner")
    *out = TarnSearchBy::kOwner;
  else if (text == "group")
    *out = TarnSearchBy::kGroup;
  else if (text == "name")
    *out = TarnSearchBy::kName;
  else
    return false;
  return true;
}

// Compares whole path components: root "/data/a" holds "/data/a/b" but not "/data/ab", where the
// character at index 7 is 'b' and not '/'. "/" needs its own case because it already ends in the
// separator. Both paths must be resolved, without a trailing slash.
bool Holds(const std::string& root, const std::string& path) {
  if (root.empty()) return false;
  if (root == "/") return true;
  return path.compare(0, root.size(), root) == 0 && (path.size() == root.size() || path[root.size()] == '/');
}

// The share whose real root holds folder most closely: the share a request
// for a path in it would name.
std::string ShareHolding(const std::string& folder) {
  std::string best;
  size_t bestLength = 0;
  for (const TarnShare& share : TarnShareList()) {
    char resolved[PATH_MAX];
    // A share whose path does not resolve is passed over, so one missing folder does not stop the
    // search.
    if (realpath(share.path.c_str(), resolved) == nullptr) continue;
    const std::string root = resolved;
    // The longest root wins: for "/data/a/b", a share at "/data/a" beats one at "/data". With
    // equal roots the first listed stays.
    if (Holds(root, folder) && (best.empty() || root.size() > bestLength)) {
      best = share.name;
      bestLength = root.size();
    }
  }
  return best;
}

}  // namespace

int SearchIndexCommand(int argc, char** argv) {
  std::string config;
  std::string user;
  std::string share;
  std::string byText;
  std::string match;
  int i = 0;
  const int status = ParseCommandOptions(
      argc, argv, "search-index", kUsage,
      {{"--config", &config}, {"--user", &user}, {"--share", &share}, {"--by", &byText}, {"--match", &match}}, &i);
  // A status of 0 or more ends the command with that exit status; a negative one means go on, with
  // i at the first operand.
  if (status >= 0) return status;
  if (user.empty()) return UsageError("--user is required");
  if (argc - i != 1) return UsageError("one FOLDER is required");
  TarnSearchBy by = TarnSearchBy::kAll;
  if (!byText.empty() && !ParseBy(byText, &by)) return UsageError("--by takes owner, group or name");
  // --by and --match are only accepted together, so neither is silently ignored.
  if (by != TarnSearchBy::kAll && match.empty()) return UsageError("--by needs --match");
  if (by == TarnSearchBy::kAll && !match.empty()) return UsageError("--match needs --by");

  std::string reason;
  if (!LoadHostConfig(config, &reason)) return Failure(reason);
  TarnAccount account;
  if (!TarnAccountByName(user, &account)) return Failure("no such user " + user);
  if (!TarnProcessIsRoot() && account.uid != getuid()) return Failure("only root may index for another user");

  char resolved[PATH_MAX];
  // Symbolic links are resolved so that the folder compares with the share roots, which
  // ShareHolding resolves the same way. This still runs under the identity the command was started
  // with.
  if (realpath(argv[i], resolved) == nullptr) return Failure(std::string(argv[i]) + ": " + strerror(errno));
  const std::string folder = resolved;
  struct stat st;
  if (stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) return Failure(folder + " is not a folder");
  if (share.empty()) share = ShareHolding(folder);
  if (share.empty()) return Failure("no share holds " + folder + "; name one with --share");
  // The share's name is the database's volume, so it must be a plain name.
  if (!TarnSearchDBNameIsPlain(share)) return Failure("the share name " + share + " cannot name a database");

  // Like a request: the task folder is made while the process may still be
  // root, then the process becomes the user for good, so the user indexes
  // only what they may read and owns every file made here.
  // A user who is not root cannot make their folder in root's state folder,
  // but may use one that a request made before; the task store checks it.
  if (TarnTaskStorePrepare(user.c_str()) != 0 && TarnProcessIsRoot()) {
    return Failure("cannot prepare the task folder of " + user);
  }
  if (DornLibUGIDSet(nullptr, user.c_str()) < 0) return Failure("cannot act as " + user);

  std::unique_ptr<VRK::Task> task(new VRK::Task(user.c_str(), nullptr));
  const std::string id = task->getTaskId();
  if (id.empty() || !task->exists()) return Failure("cannot create the search task in the task folder of " + user);
  FileSearch::DornSearchDBTaskMgr manager(user.c_str());
  std::unique_ptr<FileSearch::DornSearchDBTask> db(manager.createDBTask(share.c_str(), id.c_str()));
  if (!db) {
    task->remove();
    return Failure("cannot create the search database");
  }
  // These four entries repeat the request beside the records; the task's data below carries the
  // same values under its own keys.
  db->setInfo("folder", folder);
  db->setInfo("share", share);
  db->setInfo("by", byText.empty() ? "all" : byText);
  db->setInfo("match", match);
  const long long count = TarnSearchIndexFolder(db.get(), share, folder, by, match);
  if (count < 0) {
    // Kept at once, since the cleanup calls below may overwrite errno before the message is built.
    const int err = errno;
    // The database object is released before its database is removed, and the task goes last.
    db.reset();
    manager.removeDBTask(share.c_str(), id.c_str());
    task->remove();
    return Failure("cannot index " + folder + ": " + strerror(err));
  }

  Json::Value data;
  data["sdbvol"] = share;
  data["sdbid"] = id;
  data["folder"] = folder;
  data["by"] = byText.empty() ? "all" : byText;
  data["match"] = match;
  data["count"] = static_cast<Json::Int64>(count);
  // A result of 0 means failure, and the chain stops at the first one, so finish is reached only
  // once the data is stored. A failure here discards the filled database as well, leaving no
  // database without a task that names it.
  if (task->beginUpdate() == 0 || task->setProperty("data", data) == 0 || task->finish(true) == 0) {
    db.reset();
    manager.removeDBTask(share.c_str(), id.c_str());
    task->remove();
    return Failure("cannot record the search task");
  }
  // Only the id goes to stdout, so a script can capture it; the summary goes to stderr.
  printf("%s\n", id.c_str());
  fprintf(stderr, "tarn-webapi search-index: %lld records of %s in share %s\n", count, folder.c_str(), share.c_str());
  return 0;
}

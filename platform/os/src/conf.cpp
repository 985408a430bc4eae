/*
 * Parses INI text into named sections and serves the process's settings from it. A lookup resolves
 * the current path, loads that file on first use and then answers from the kept copy, so edits on
 * disk show only after TarnConfReload. TarnConf and the TarnSettings functions all read through
 * TarnConfGlobal, with a fallback for keys that are not set. The kept copies are shared and no
 * lock guards them here.
 */
#include "tarn/conf.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

std::string Trim(const std::string& text) {
  const char* space = " \t\r";
  const size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

std::string& ConfiguredPath() {
  static std::string path;
  return path;
}

}  // namespace

bool TarnIni::Load(const std::string& path, std::string* reason) {
  std::ifstream in(path);
  if (!in) {
    if (reason != nullptr) *reason = path + ": cannot be read";
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string why;
  if (!Parse(text.str(), &why)) {
    if (reason != nullptr) *reason = path + ":" + why;
    return false;
  }
  return true;
}

// Adds to what the object already holds and stops at the first bad line, so after a failure the
// sections read so far remain. Callers that need all or nothing parse into a fresh object.
bool TarnIni::Parse(const std::string& text, std::string* reason) {
  std::istringstream in(text);
  std::string raw;
  std::string section = "global";
  int number = 0;
  while (std::getline(in, raw)) {
    ++number;
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      // The shortest header accepted is three characters, such as "[a]".
      if (line.back() != ']' || line.size() < 3) {
        if (reason != nullptr) *reason = std::to_string(number) + ": malformed section header";
        return false;
      }
      section = Trim(line.substr(1, line.size() - 2));
      // The name must be looked up before sections_[section] creates it, or order_ would miss it.
      // A section that appears twice is listed once and its keys merge.
      if (sections_.find(section) == sections_.end()) order_.push_back(section);
      sections_[section];
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string::npos || Trim(line.substr(0, equals)).empty()) {
      if (reason != nullptr) *reason = std::to_string(number) + ": expected key = value";
      return false;
    }
    if (sections_.find(section) == sections_.end()) order_.push_back(section);
    // Only the first "=" splits, so "a = b=c" stores "b=c" under "a". A repeated key takes the
    // later value.
    sections_[section][Trim(line.substr(0, equals))] = Trim(line.substr(equals + 1));
  }
  return true;
}

const std::string* TarnIni::Get(const std::string& section, const std::string& key) const {
  auto s = sections_.find(section);
  if (s == sections_.end()) return nullptr;
  auto k = s->second.find(key);
  return k == s->second.end() ? nullptr : &k->second;
}

std::string TarnIni::GetOr(const std::string& section, const std::string& key, const std::string& fallback) const {
  const std::string* value = Get(section, key);
  return value != nullptr ? *value : fallback;
}

void TarnConfSetPath(const std::string& path) { ConfiguredPath() = path; }

// A path set by TarnConfSetPath wins over TARN_CONF, which wins over the built-in default.
std::string TarnConfPath() {
  if (!ConfiguredPath().empty()) return ConfiguredPath();
  const char* fromEnvironment = getenv("TARN_CONF");
  if (fromEnvironment != nullptr && *fromEnvironment != '\0') return fromEnvironment;
  return "/etc/tarn/tarn.conf";
}

namespace {
// One parsed file per path, kept for the process's life, so that a
// reference handed out stays valid when a test points the process at
// another file.
std::map<std::string, TarnIni>& LoadedFiles() {
  static std::map<std::string, TarnIni> loaded;
  return loaded;
}
}  // namespace

bool TarnConfReload(std::string* reason) {
  const std::string path = TarnConfPath();
  TarnIni fresh;
  // A file that does not exist counts as empty settings, while one that fails to load returns
  // here, before the kept copy is touched.
  if (access(path.c_str(), F_OK) == 0 && !fresh.Load(path, reason)) return false;
  TarnIni& kept = LoadedFiles()[path];
  // Assigned in place, so references from TarnConfGlobal see the new values; pointers to single
  // values must not be held across this.
  kept = fresh;
  return true;
}

const TarnIni& TarnConfGlobal() {
  std::map<std::string, TarnIni>& loaded = LoadedFiles();
  const std::string path = TarnConfPath();
  auto found = loaded.find(path);
  if (found == loaded.end()) {
    TarnIni ini;
    // Drops whatever was parsed before the failure. The empty result is kept too, so the load is
    // not tried again on the next call.
    if (!ini.Load(path, nullptr)) ini = TarnIni();
    found = loaded.emplace(path, ini).first;
  }
  return found->second;
}

TarnConf::TarnConf() : ini_(TarnConfGlobal()) {}

const char* TarnConf::Info(const char* key, const char* fallback) const {
  const std::string* value = ini_.Get("global", key != nullptr ? key : "");
  return value != nullptr ? value->c_str() : fallback;
}

namespace TarnSettings {
std::string AdministratorsGroup() { return TarnConfGlobal().GetOr("global", "administrators", "administrators"); }
std::string StateDir() { return TarnConfGlobal().GetOr("global", "state_dir", "/var/lib/tarn"); }
bool SingleUserMode() { return TarnConfGlobal().GetOr("global", "mode", "system") == "single-user"; }
}  // namespace TarnSettings

/*
 * Collects the methods that loadable modules offer and answers lookups by API, version and method
 * name. LoadFolder opens the files one by one and passes their two tables to AddTables, which
 * pairs methods with check functions in a local list and appends that list to rows_ only when all
 * of it is acceptable. Find then searches rows_, both for requests and for AddTables itself when
 * it looks for a method already served.
 */
#include "module_registry.h"

#include <cstring>

#include "modules.h"
#include "tarn/log.h"

namespace {

// A table without its zero row would be read past its end; no module of ours
// comes near this many rows.
const size_t kMaxRows = 4096;
const size_t kMaxName = 256;

// strnlen stops at kMaxName, so an unterminated name is not read further; the longest name
// accepted has 255 bytes.
bool UsableName(const char* name) { return name != nullptr && *name != '\0' && strnlen(name, kMaxName) < kMaxName; }

}  // namespace

bool ModuleRegistry::AddTables(const std::string& module, const TarnAPIEntry* table, const TarnAPICheckEntry* checks,
                               std::string* reason) {
  if (table == nullptr || checks == nullptr) {
    *reason = "GetAPITable or GetAPICheckTable returned null";
    return false;
  }
  std::vector<MethodRow> found;
  size_t n = 0;
  // Only a row with both pointers null ends the table; a row with just one of them null goes on to
  // the checks below and is refused.
  for (; n < kMaxRows && (table[n].api != nullptr || table[n].entry != nullptr); ++n) {
    const TarnAPIEntry& row = table[n];
    // The upper bound keeps the cast to int below from changing the version.
    if (!UsableName(row.api) || !UsableName(row.method) || row.entry == nullptr || row.version <= 0 ||
        row.version > 0x7fffffff) {
      *reason = "method table row " + std::to_string(n + 1) + " is malformed";
      return false;
    }
    MethodRow method;
    method.api = row.api;
    method.version = static_cast<int>(row.version);
    method.method = row.method;
    method.entry = row.entry;
    method.module = module;
    found.push_back(method);
  }
  if (n == kMaxRows) {
    *reason = "method table has no end row";
    return false;
  }

  size_t c = 0;
  for (; c < kMaxRows && (checks[c].api != nullptr || checks[c].check != nullptr); ++c) {
    const TarnAPICheckEntry& row = checks[c];
    if (!UsableName(row.api) || !UsableName(row.method) || row.check == nullptr) {
      *reason = "check table row " + std::to_string(c + 1) + " is malformed";
      return false;
    }
    bool matched = false;
    for (MethodRow& method : found) {
      if (method.api == row.api && method.version == row.version && method.method == row.method) {
        // A check already set means an earlier row named this method; without this test the later
        // row would silently replace it.
        if (method.check != nullptr) {
          *reason = "check table names " + method.api + " " + method.method + " twice";
          return false;
        }
        method.check = row.check;
        matched = true;
      }
    }
    if (!matched) {
      *reason = std::string("check table row ") + std::to_string(c + 1) + " has no method";
      return false;
    }
  }
  if (c == kMaxRows) {
    *reason = "check table has no end row";
    return false;
  }

  // RunRequest calls row->check without testing it for null, so a method lacking one must not
  // reach rows_.
  for (const MethodRow& method : found) {
    if (method.check == nullptr) {
      *reason = method.api + " " + method.method + " has no check function";
      return false;
    }
    const MethodRow* existing = nullptr;
    if (Find(method.api, method.version, method.method, &existing) == Lookup::kFound) {
      *reason = method.api + " " + method.method + " is already served by " + existing->module;
      return false;
    }
  }
  // This may move the rows in memory, so pointers handed out earlier by Find must not be used
  // afterwards.
  rows_.insert(rows_.end(), found.begin(), found.end());
  return true;
}

bool ModuleRegistry::LoadFolder(const std::string& dir, std::string* reason) {
  if (!TarnModuleDirTrusted(dir, reason)) return false;
  for (const std::string& file : TarnModuleDirList(dir)) {
    std::string why;
    void* handle = TarnModuleOpen(file, &why);
    if (handle != nullptr) {
      auto getTable = reinterpret_cast<TarnGetAPITableFunc>(TarnModuleSymbol(handle, "GetAPITable"));
      auto getChecks = reinterpret_cast<TarnGetAPICheckTableFunc>(TarnModuleSymbol(handle, "GetAPICheckTable"));
      if (getTable == nullptr || getChecks == nullptr) {
        why = "GetAPITable or GetAPICheckTable is not exported";
      } else if (AddTables(file, getTable(), getChecks(), &why)) {
        // The module stays open, since its rows hold pointers into its code.
        continue;
      }
      TarnModuleClose(handle);
    }
    TarnLog(LOG_ERR, "tarn-webapi: module %s refused: %s", file.c_str(), why.c_str());
    refusals_.push_back(file + ": " + why);
  }
  return true;
}

// Sets *row only on kFound. With only "A" version 1 "get" loaded, asking for version 2 gives
// kUnknownVersion, and version 1 "set" gives kUnknownMethod.
Lookup ModuleRegistry::Find(const std::string& api, int version, const std::string& method,
                            const MethodRow** row) const {
  bool apiKnown = false;
  bool versionKnown = false;
  for (const MethodRow& candidate : rows_) {
    if (candidate.api != api) continue;
    apiKnown = true;
    if (candidate.version != version) continue;
    versionKnown = true;
    if (candidate.method == method) {
      *row = &candidate;
      return Lookup::kFound;
    }
  }
  if (!apiKnown) return Lookup::kUnknownApi;
  return versionKnown ? Lookup::kUnknownMethod : Lookup::kUnknownVersion;
}

// The modules of the configured folder and the methods their tables offer.
#pragma once

#include <string>
#include <vector>

#include "tarn/api_table.h"

struct MethodRow {
  std::string api;
  int version = 0;
  std::string method;
  TarnAPIEntryFunc entry = nullptr;
  TarnAPICheckFunc check = nullptr;
  std::string module;  // the file that offers it
};

enum class Lookup { kFound, kUnknownApi, kUnknownVersion, kUnknownMethod };

class ModuleRegistry {
 public:
  // Loads every module of dir. A module whose tables are malformed is
  // refused: the reason goes to the log and to refusals, and the others load.
  // False (with the reason) only when the folder itself is not trusted.
  bool LoadFolder(const std::string& dir, std::string* reason);

  // Takes the rows of one module's tables; false with the reason when the
  // tables are malformed, and then nothing of them is kept.
  bool AddTables(const std::string& module, const TarnAPIEntry* table, const TarnAPICheckEntry* checks,
                 std::string* reason);

  Lookup Find(const std::string& api, int version, const std::string& method, const MethodRow** row) const;

  const std::vector<MethodRow>& Rows() const { return rows_; }
  const std::vector<std::string>& Refusals() const { return refusals_; }

 private:
  std::vector<MethodRow> rows_;
  std::vector<std::string> refusals_;
};

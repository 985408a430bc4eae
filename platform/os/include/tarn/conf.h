// tarn.conf: one INI file with host settings, the state folder, shares and the
// transfer-log switch. docs/config.md documents every key.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tarn/os_contract.h"

// An INI file: "[section]" headers, "key = value" lines, "#" or ";" comments.
// Keys before the first header belong to the section "global".
class TarnIni {
 public:
  // False with a reason (file and line) when the file cannot be read or a
  // line is neither a header, a setting, a comment nor blank.
  bool Load(const std::string& path, std::string* reason);
  bool Parse(const std::string& text, std::string* reason);

  // Null when absent.
  const std::string* Get(const std::string& section, const std::string& key) const;
  std::string GetOr(const std::string& section, const std::string& key, const std::string& fallback) const;
  // Section names in file order.
  const std::vector<std::string>& Sections() const { return order_; }

 private:
  std::map<std::string, std::map<std::string, std::string>> sections_;
  std::vector<std::string> order_;
};

// Where the process finds tarn.conf: the path given here, else the
// environment's TARN_CONF, else /etc/tarn/tarn.conf.
void TarnConfSetPath(const std::string& path);
std::string TarnConfPath();

// The process's configuration, read once from TarnConfPath(); an unreadable
// file reads as empty, so every setting takes its default. Reading it looks
// at nothing else on disk: the shares' roots are resolved by a step of its
// own (TarnSharePinRoots, share.h).
const TarnIni& TarnConfGlobal();

// Reads TarnConfPath() again into the configuration TarnConfGlobal hands
// out (references to it stay valid); the shares' roots are pinned anew by a
// step of their own (TarnShareRepinRoots, share.h). A file
// that cannot be read or parsed changes nothing: false with the reason.
// A missing file reads as empty, as at start.
bool TarnConfReload(std::string* reason);

// Settings read by more than one part of the platform and the host.
namespace TarnSettings {
std::string AdministratorsGroup();  // "administrators"
std::string StateDir();             // "/var/lib/tarn"
bool SingleUserMode();              // "mode = single-user"
}  // namespace TarnSettings

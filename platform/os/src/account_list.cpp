#include "tarn/account_list.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <vector>

namespace {

// getpwent_r and getgrent_r fill a caller's buffer; ERANGE asks for a bigger
// one for the same record. Enumeration keeps a cursor per process, so the
// set/end calls bracket each walk.
template <typename Record, typename Next>
void Enumerate(Next next, const std::function<bool(const Record&)>& visit) {
  std::vector<char> buffer(4096);
  while (true) {
    Record record{};
    Record* result = nullptr;
    const int rc = next(&record, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr || !visit(record)) return;
  }
}

}  // namespace

void TarnForEachUser(const std::function<bool(const TarnListedUser&)>& visit) {
  setpwent();
  Enumerate<passwd>(getpwent_r, [&](const passwd& pw) {
    TarnListedUser user;
    user.name = pw.pw_name;
    const std::string gecos = pw.pw_gecos != nullptr ? pw.pw_gecos : "";
    user.fullName = gecos.substr(0, gecos.find(','));
    user.uid = pw.pw_uid;
    user.gid = pw.pw_gid;
    return visit(user);
  });
  endpwent();
}

void TarnForEachGroup(const std::function<bool(const TarnListedGroup&)>& visit) {
  setgrent();
  Enumerate<group>(getgrent_r, [&](const group& gr) {
    TarnListedGroup listed;
    listed.name = gr.gr_name;
    listed.gid = gr.gr_gid;
    return visit(listed);
  });
  endgrent();
}

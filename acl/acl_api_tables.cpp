// The ACL module's two exported tables (ondel/module_tables.h says what the
// host sees of a module). Everything else is file-local.
#include "ondel/acl_checks.h"
#include "ondel/acl_handlers.h"
#include "ondel/module_tables.h"

extern "C" {

const TarnAPIEntry gTable[] = {
    {"TARN.Ondel.ACL", 1, "get", Ondel::ServeRequest<Ondel::OndelAclGetHandler>},
    {"TARN.Ondel.ACL", 1, "effective", Ondel::ServeRequest<Ondel::OndelAclEffectiveHandler>},
    {"TARN.Ondel.ACL", 1, "set", Ondel::ServeRequest<Ondel::OndelAclSetHandler>},
    {nullptr, 0, nullptr, nullptr},
};

const TarnAPICheckEntry gCheckTable[] = {
    {"TARN.Ondel.ACL", 1, "get", Ondel::CheckAclGet, 0, 0},
    {"TARN.Ondel.ACL", 1, "effective", Ondel::CheckAclEffective, 0, 0},
    {"TARN.Ondel.ACL", 1, "set", Ondel::CheckAclSet, 0, 0},
    {nullptr, 0, nullptr, nullptr, 0, 0},
};
}

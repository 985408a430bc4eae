// The ACL module's two exported tables (ondel/module_tables.h says what the
// host sees of a module). Everything else is file-local.
#include "ondel/acl_checks.h"
#include "ondel/acl_handlers.h"
#include "ondel/module_tables.h"
#include "ondel/param_checks.h"
#include "ondel/property_handler.h"

extern "C" {

const TarnAPIEntry gTable[] = {
    {"TARN.Ondel.ACL", 1, "get", Ondel::ServeRequest<Ondel::OndelAclGetHandler>},
    {"TARN.Ondel.ACL", 1, "effective", Ondel::ServeRequest<Ondel::OndelAclEffectiveHandler>},
    {"TARN.Ondel.ACL", 1, "set", Ondel::ServeRequest<Ondel::OndelAclSetHandler>},
    // A tree change's task is a task of the login user's like any of
    // "set": its progress and its stop are those of the property module.
    {"TARN.Ondel.ACL", 1, "undo", Ondel::ServeRequest<Ondel::OndelAclUndoHandler>},
    {"TARN.Ondel.ACL", 1, "status", Ondel::ServeRequest<Ondel::OndelPropertyHandler>},
    {"TARN.Ondel.ACL", 1, "stop", Ondel::ServeRequest<Ondel::OndelPropertyHandler>},
    {nullptr, 0, nullptr, nullptr},
};

const TarnAPICheckEntry gCheckTable[] = {
    {"TARN.Ondel.ACL", 1, "get", Ondel::CheckAclGet, 0, 0},
    {"TARN.Ondel.ACL", 1, "effective", Ondel::CheckAclEffective, 0, 0},
    {"TARN.Ondel.ACL", 1, "set", Ondel::CheckAclSet, 0, 0},
    {"TARN.Ondel.ACL", 1, "undo", Ondel::CheckAclUndo, 0, 0},
    {"TARN.Ondel.ACL", 1, "status", Ondel::CheckPropertyStatus, 0, 0},
    {"TARN.Ondel.ACL", 1, "stop", Ondel::CheckPropertyStop, 0, 0},
    {nullptr, 0, nullptr, nullptr, 0, 0},
};
}

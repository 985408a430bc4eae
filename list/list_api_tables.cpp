// The browsing module's two exported tables (ondel/module_tables.h says what
// the host sees of a module). Everything else is file-local.
#include "ondel/list_checks.h"
#include "ondel/list_handlers.h"
#include "ondel/module_tables.h"

extern "C" {

// The account rows share one handler type, which tells them apart by method name. A further method
// routed to it without its own branch in Process would run UserGroups.
const TarnAPIEntry gTable[] = {
    {"TARN.Ondel.List", 1, "shares", Ondel::ServeRequest<Ondel::OndelListSharesHandler>},
    {"TARN.Ondel.List", 1, "folder", Ondel::ServeRequest<Ondel::OndelListFolderHandler>},
    {"TARN.Ondel.Account", 1, "users", Ondel::ServeRequest<Ondel::OndelAccountPickerHandler>},
    {"TARN.Ondel.Account", 1, "groups", Ondel::ServeRequest<Ondel::OndelAccountPickerHandler>},
    {"TARN.Ondel.Account", 1, "user_groups", Ondel::ServeRequest<Ondel::OndelAccountPickerHandler>},
    {nullptr, 0, nullptr, nullptr},
};

// Keep a row here for each method in gTable: the handlers read their parameters without reporting
// bad ones, as CountFrom does when it falls back to its default.
const TarnAPICheckEntry gCheckTable[] = {
    {"TARN.Ondel.List", 1, "shares", Ondel::CheckListShares, 0, 0},
    {"TARN.Ondel.List", 1, "folder", Ondel::CheckListFolder, 0, 0},
    {"TARN.Ondel.Account", 1, "users", Ondel::CheckAccountQuery, 0, 0},
    {"TARN.Ondel.Account", 1, "groups", Ondel::CheckAccountQuery, 0, 0},
    {"TARN.Ondel.Account", 1, "user_groups", Ondel::CheckAccountUserGroups, 0, 0},
    {nullptr, 0, nullptr, nullptr, 0, 0},
};
}

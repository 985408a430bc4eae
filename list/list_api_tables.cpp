// The browsing module's whole boundary towards the host: two exported tables
// and the two functions that return them. Everything else is file-local.
#include "ondel/list_checks.h"
#include "ondel/list_handlers.h"
#include "tarn/api_table.h"

extern "C" {

// A const object at namespace scope is file-local in C++ unless declared extern first, so without
// these two lines the tables could not be exported.
TARN_EXPORT extern const TarnAPIEntry gTable[];
TARN_EXPORT extern const TarnAPICheckEntry gCheckTable[];

// The three account methods name one handler type, which has to tell them apart itself. The row of
// nulls stays last; new methods go above it.
const TarnAPIEntry gTable[] = {
    {"TARN.Ondel.List", 1, "shares", Ondel::ServeRequest<Ondel::OndelListSharesHandler>},
    {"TARN.Ondel.List", 1, "folder", Ondel::ServeRequest<Ondel::OndelListFolderHandler>},
    {"TARN.Ondel.Account", 1, "users", Ondel::ServeRequest<Ondel::OndelAccountPickerHandler>},
    {"TARN.Ondel.Account", 1, "groups", Ondel::ServeRequest<Ondel::OndelAccountPickerHandler>},
    {"TARN.Ondel.Account", 1, "user_groups", Ondel::ServeRequest<Ondel::OndelAccountPickerHandler>},
    {nullptr, 0, nullptr, nullptr},
};

// Pairs with gTable row by row, so a method added there needs its row here for its parameters to
// be checked.
const TarnAPICheckEntry gCheckTable[] = {
    {"TARN.Ondel.List", 1, "shares", Ondel::CheckListShares, 0, 0},
    {"TARN.Ondel.List", 1, "folder", Ondel::CheckListFolder, 0, 0},
    {"TARN.Ondel.Account", 1, "users", Ondel::CheckAccountQuery, 0, 0},
    {"TARN.Ondel.Account", 1, "groups", Ondel::CheckAccountQuery, 0, 0},
    {"TARN.Ondel.Account", 1, "user_groups", Ondel::CheckAccountUserGroups, 0, 0},
    {nullptr, 0, nullptr, nullptr, 0, 0},
};

TARN_EXPORT const TarnAPIEntry* GetAPITable(void) { return gTable; }
TARN_EXPORT const TarnAPICheckEntry* GetAPICheckTable(void) { return gCheckTable; }
}

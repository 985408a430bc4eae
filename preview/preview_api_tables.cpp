// The preview module's whole boundary towards the host: two exported tables
// and the two functions that return them. Its parameters are those of
// "set", checked by the same function.
#include "ondel/param_checks.h"
#include "ondel/preview_handler.h"
#include "tarn/api_table.h"

extern "C" {

TARN_EXPORT extern const TarnAPIEntry gTable[];
TARN_EXPORT extern const TarnAPICheckEntry gCheckTable[];

const TarnAPIEntry gTable[] = {
    {"TARN.Ondel.Preview", 1, "start", Ondel::ServeRequest<Ondel::OndelPreviewHandler>},
    {nullptr, 0, nullptr, nullptr},
};

const TarnAPICheckEntry gCheckTable[] = {
    {"TARN.Ondel.Preview", 1, "start", Ondel::CheckPropertySet, 0, 0},
    {nullptr, 0, nullptr, nullptr, 0, 0},
};

TARN_EXPORT const TarnAPIEntry* GetAPITable(void) { return gTable; }
TARN_EXPORT const TarnAPICheckEntry* GetAPICheckTable(void) { return gCheckTable; }
}

// The preview module's two exported tables (ondel/module_tables.h says what
// the host sees of a module). Its parameters are those of "set", checked by
// the same function.
#include "ondel/module_tables.h"
#include "ondel/param_checks.h"
#include "ondel/preview_handler.h"

extern "C" {

const TarnAPIEntry gTable[] = {
    {"TARN.Ondel.Preview", 1, "start", Ondel::ServeRequest<Ondel::OndelPreviewHandler>},
    {nullptr, 0, nullptr, nullptr},
};

const TarnAPICheckEntry gCheckTable[] = {
    {"TARN.Ondel.Preview", 1, "start", Ondel::CheckPropertySet, 0, 0},
    {nullptr, 0, nullptr, nullptr, 0, 0},
};
}

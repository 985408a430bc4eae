// A module's whole boundary towards the host: two exported tables and the
// two functions that return them (frame/module_tables.cpp, built into every
// module). A module defines gTable and gCheckTable, each ended by a row of
// nulls; everything else of it stays hidden.
#pragma once

#include "tarn/api_table.h"

extern "C" {

TARN_EXPORT extern const TarnAPIEntry gTable[];
TARN_EXPORT extern const TarnAPICheckEntry gCheckTable[];

TARN_EXPORT const TarnAPIEntry* GetAPITable(void);
TARN_EXPORT const TarnAPICheckEntry* GetAPICheckTable(void);
}

// The two entry functions the host looks up in every module; the module's
// own source defines the tables they return.
#include "ondel/module_tables.h"

extern "C" {

const TarnAPIEntry* GetAPITable(void) { return gTable; }
const TarnAPICheckEntry* GetAPICheckTable(void) { return gCheckTable; }
}

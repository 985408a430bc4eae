// The journal module's whole boundary towards the host: two exported tables
// and the two functions that return them.
#include "ondel/journal_handler.h"
#include "ondel/param_refusal.h"
#include "tarn/api_table.h"

namespace {

int CheckJournalList(TARN::APIRequest* request, TARN::APIResponse* response) {
  (void)request;
  (void)response;
  return 1;
}

int CheckJournalUndo(TARN::APIRequest* request, TARN::APIResponse* response) {
  const auto taskId = request->GetAndCheckString("taskid", TARN::PARAM_REQUIRED, nullptr);
  if (taskId.IsInvalid()) return Ondel::RefuseParameter(response, "taskid", taskId.IsSet() ? "type" : "required");
  const auto dryRun = request->GetAndCheckBool("dry_run", TARN::PARAM_OPTIONAL, nullptr);
  if (dryRun.IsInvalid()) return Ondel::RefuseParameter(response, "dry_run", "type");
  return 1;
}

}  // namespace

extern "C" {

TARN_EXPORT extern const TarnAPIEntry gTable[];
TARN_EXPORT extern const TarnAPICheckEntry gCheckTable[];

const TarnAPIEntry gTable[] = {
    {"TARN.Ondel.Journal", 1, "list", Ondel::ServeRequest<Ondel::OndelJournalHandler>},
    {"TARN.Ondel.Journal", 1, "undo", Ondel::ServeRequest<Ondel::OndelJournalHandler>},
    {nullptr, 0, nullptr, nullptr},
};

const TarnAPICheckEntry gCheckTable[] = {
    {"TARN.Ondel.Journal", 1, "list", CheckJournalList, 0, 0},
    {"TARN.Ondel.Journal", 1, "undo", CheckJournalUndo, 0, 0},
    {nullptr, 0, nullptr, nullptr, 0, 0},
};

TARN_EXPORT const TarnAPIEntry* GetAPITable(void) { return gTable; }
TARN_EXPORT const TarnAPICheckEntry* GetAPICheckTable(void) { return gCheckTable; }
}

// The journal module's two exported tables (ondel/module_tables.h says what
// the host sees of a module) and its checks.
#include "ondel/journal_handler.h"
#include "ondel/module_tables.h"
#include "ondel/param_refusal.h"

namespace {

int CheckJournalList(TARN::APIRequest* request, TARN::APIResponse* response) {
  (void)request;
  (void)response;
  return 1;
}

int CheckJournalUndo(TARN::APIRequest* request, TARN::APIResponse* response) {
  const auto taskId = request->GetAndCheckString("taskid", TARN::PARAM_REQUIRED, nullptr);
  // IsSet separates the two refusals: a taskid that came but is unusable is answered with "type",
  // one that never came with "required".
  if (taskId.IsInvalid()) return Ondel::RefuseParameter(response, "taskid", taskId.IsSet() ? "type" : "required");
  const auto dryRun = request->GetAndCheckBool("dry_run", TARN::PARAM_OPTIONAL, nullptr);
  // HandleUndo reads a missing dry_run as false, so a request without it starts the real undo, not
  // a preview.
  if (dryRun.IsInvalid()) return Ondel::RefuseParameter(response, "dry_run", "type");
  return 1;
}

}  // namespace

extern "C" {

// Both methods enter through the same handler, whose Process picks the work by method name, so a
// method added here needs a branch there too.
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
}

// "list": the login user's most recent journaled changes, newest first, for
// a "Recent changes" view with an undo for each.
#include <unistd.h>

#include "ondel/journal_handler.h"
#include "ondel/module_errors.h"

namespace Ondel {

namespace {

const int kListed = 50;

// Text that does not parse becomes null, so one damaged field leaves the rest of the list intact.
// The failure path returns a fresh value because the parser may have filled part of the first.
Json::Value Parsed(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return Json::Value();
  return value;
}

}  // namespace

// Null stands for a change without unreadable parts, which lets callers leave the key out. The
// undo relies on the same test: a non-null answer there makes it count as incomplete.
Json::Value UnreadableOf(const TarnJournalChange& change) {
  if (change.unreadableBatches == 0 && change.unreadableEntries == 0) return Json::Value();
  Json::Value unreadable(Json::objectValue);
  unreadable["batches"] = static_cast<Json::Int64>(change.unreadableBatches);
  unreadable["entries"] = static_cast<Json::Int64>(change.unreadableEntries);
  return unreadable;
}

void OndelJournalHandler::Process() {
  if (Request()->GetAPIMethod() == "list") {
    HandleList();
  } else if (Request()->GetAPIMethod() == "undo") {
    HandleUndo();
  } else {
    SetError(kErrorNoSuchMethod);
  }
}

void OndelJournalHandler::HandleList() {
  // Under the login user's identity: the journal is that user's alone.
  TarnJournal journal(geteuid());
  // Typed as an array from the start, so a user without changes gets an empty list instead of
  // null.
  Json::Value changes(Json::arrayValue);
  for (const TarnJournalChange& change : journal.Recent(kListed)) {
    Json::Value item(Json::objectValue);
    item["taskid"] = change.task;
    item["when"] = static_cast<Json::Int64>(change.started);
    item["folders"] = Parsed(change.folders);
    item["items"] = Parsed(change.items);
    item["asked"] = Parsed(change.asked);
    item["entries"] = static_cast<Json::Int64>(change.entries);
    item["ended"] = change.ended;
    item["undone"] = !change.undoneBy.empty();
    // The flag above is in each item, the id only where an undo was recorded. undoOf is the
    // opposite link, present when this change is itself an undo.
    if (!change.undoneBy.empty()) item["undoneBy"] = change.undoneBy;
    if (!change.undoOf.empty()) item["undoOf"] = change.undoOf;
    const Json::Value unreadable = UnreadableOf(change);
    if (!unreadable.isNull()) item["unreadable"] = unreadable;
    changes.append(item);
  }
  Json::Value reply(Json::objectValue);
  reply["changes"] = changes;
  SetResponse(reply);
}

}  // namespace Ondel

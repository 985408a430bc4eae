/*
 * Writes JSON values as one line of text, either with strings as they are or, for replies, with
 * invalid UTF-8 escaped. A reply is first scanned by NeedsEscaping, and Escaped rebuilds the tree
 * only when the scan finds something. Both finish in TarnJsonCompact.
 */
#include "tarn/json_text.h"

#include "tarn/strings.h"

namespace {

std::string ForReply(const std::string& text) { return TarnIsValidUtf8(text) ? text : TarnEscapeForDisplay(text); }

// Stops at the first invalid string or member name, at any depth.
bool NeedsEscaping(const Json::Value& value) {
  if (value.isString()) return !TarnIsValidUtf8(value.asString());
  if (value.isArray()) {
    for (const Json::Value& item : value)
      if (NeedsEscaping(item)) return true;
  } else if (value.isObject()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      if (!TarnIsValidUtf8(it.name()) || NeedsEscaping(*it)) return true;
  }
  return false;
}

Json::Value Escaped(const Json::Value& value) {
  if (value.isString()) return Json::Value(ForReply(value.asString()));
  if (value.isArray()) {
    Json::Value out(Json::arrayValue);
    for (const Json::Value& item : value) out.append(Escaped(item));
    return out;
  }
  if (value.isObject()) {
    Json::Value out(Json::objectValue);
    for (auto it = value.begin(); it != value.end(); ++it) out[ForReply(it.name())] = Escaped(*it);
    return out;
  }
  // Numbers, booleans and null hold no text to escape.
  return value;
}

}  // namespace

std::string TarnJsonCompact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  // An empty indentation makes JsonCpp put everything on one line.
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// Most replies hold nothing to escape; they are written without a copy.
std::string TarnJsonReplyText(const Json::Value& value) {
  return TarnJsonCompact(NeedsEscaping(value) ? Escaped(value) : value);
}

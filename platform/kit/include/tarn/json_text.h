// JSON text on one line, the one writer of the host's replies and of the
// stores' records.
#pragma once

#include <json/json.h>

#include <string>

// Compact JSON of value, strings as they are (bytes outside valid UTF-8
// included): for records that must read back exactly as written.
std::string TarnJsonCompact(const Json::Value& value);

// Compact JSON of value for a reply, which is UTF-8: a string or member name
// that is not valid UTF-8 is written as TarnEscapeForDisplay gives it
// (control characters, "\" and the invalid bytes as \xNN); valid ones are
// written as they are.
std::string TarnJsonReplyText(const Json::Value& value);

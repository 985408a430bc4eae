// The body of POST /webapi/entry as a request: a JSON object keeps its
// native types; form fields (application/x-www-form-urlencoded) are text.
#pragma once

#include <string>

#include "request_runner.h"

enum class BodyKind { kJson, kForm, kUnsupported };

// From the Content-Type header, parameters such as charset ignored.
BodyKind BodyKindOf(const std::string& contentType);

// Fills api, version, method and the parameters (without those three) of
// spec; false with the reason when the body is malformed or lacks one of them.
bool DecodeEntryBody(BodyKind kind, const std::string& body, RequestSpec* spec, std::string* reason);

// Percent-decoded form fields in order; false on a malformed escape or a
// field named twice.
bool DecodeFormFields(const std::string& body, Json::Value* fields, std::string* reason);

// The reply envelope every request ends in.
#pragma once

#include <json/json.h>

#include <string>

struct Reply {
  int error = 0;
  Json::Value value;  // data on success, detail on error
  bool ok() const { return error == 0; }
};

Reply HostErrorReply(int error, const std::string& reason);

// {"success":true,"data":...} or {"success":false,"error":{"code":N,"detail":...}},
// on one line; a null member is left out, and strings that are not valid
// UTF-8 are escaped (TarnJsonReplyText).
std::string EncodeEnvelope(const Reply& reply);

#include "envelope.h"

#include "tarn/json_text.h"

Reply HostErrorReply(int error, const std::string& reason) {
  Reply reply;
  reply.error = error;
  reply.value["reason"] = reason;
  return reply;
}

// Written by hand so that "success" leads: readers of the CLI's output and of
// logs see the outcome first. Replies are UTF-8: parameters echoed in them
// (an unknown API name, a path) may be any bytes, so the reply writer
// escapes what is not valid UTF-8.
std::string EncodeEnvelope(const Reply& reply) {
  if (reply.ok()) {
    if (reply.value.isNull()) return "{\"success\":true}";
    return "{\"success\":true,\"data\":" + TarnJsonReplyText(reply.value) + "}";
  }
  std::string error = "{\"code\":" + std::to_string(reply.error);
  if (!reply.value.isNull()) error += ",\"detail\":" + TarnJsonReplyText(reply.value);
  error += "}";
  return "{\"success\":false,\"error\":" + error + "}";
}

#include "envelope.h"

Reply HostErrorReply(int error, const std::string& reason) {
  Reply reply;
  reply.error = error;
  reply.value["reason"] = reason;
  return reply;
}

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// Written by hand so that "success" leads: readers of the CLI's output and of
// logs see the outcome first.
std::string EncodeEnvelope(const Reply& reply) {
  if (reply.ok()) {
    if (reply.value.isNull()) return "{\"success\":true}";
    return "{\"success\":true,\"data\":" + CompactJson(reply.value) + "}";
  }
  std::string error = "{\"code\":" + std::to_string(reply.error);
  if (!reply.value.isNull()) error += ",\"detail\":" + CompactJson(reply.value);
  error += "}";
  return "{\"success\":false,\"error\":" + error + "}";
}

#include "request_runner.h"

#include "host_errors.h"

Reply RunRequest(const ModuleRegistry& registry, const RequestSpec& spec) {
  const MethodRow* row = nullptr;
  switch (registry.Find(spec.api, spec.version, spec.method, &row)) {
    case Lookup::kUnknownApi:
      return HostErrorReply(kHostUnknownApi, "unknown API " + spec.api);
    case Lookup::kUnknownVersion:
      return HostErrorReply(kHostUnknownVersion,
                            spec.api + " has no version " + std::to_string(spec.version));
    case Lookup::kUnknownMethod:
      return HostErrorReply(kHostUnknownMethod, spec.api + " has no method " + spec.method);
    case Lookup::kFound:
      break;
  }

  TARN::APIRequest request(spec.api, spec.version, spec.method, spec.params, spec.textFields, spec.identity);
  TARN::APIResponse response;
  if (row->check(&request, &response) != 0) row->entry(&request, &response);
  if (!response.IsSet()) return HostErrorReply(kHostNoReply, spec.api + " " + spec.method + " gave no reply");

  Reply reply;
  reply.error = response.GetError();
  reply.value = response.GetValue();
  return reply;
}

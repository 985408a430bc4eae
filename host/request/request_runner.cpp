#include "request_runner.h"

#include "host_errors.h"
#include "tarn/task.h"
#include "tarn/xferlog.h"

Reply RunRequest(const ModuleRegistry& registry, const RequestSpec& spec) {
  const MethodRow* row = nullptr;
  switch (registry.Find(spec.api, spec.version, spec.method, &row)) {
    case Lookup::kUnknownApi:
      return HostErrorReply(kHostUnknownApi, "unknown API " + spec.api);
    case Lookup::kUnknownVersion:
      return HostErrorReply(kHostUnknownVersion, spec.api + " has no version " + std::to_string(spec.version));
    case Lookup::kUnknownMethod:
      return HostErrorReply(kHostUnknownMethod, spec.api + " has no method " + spec.method);
    case Lookup::kFound:
      break;
  }

  TARN::APIRequest request(spec.api, spec.version, spec.method, spec.params, spec.textFields, spec.identity);
  TARN::APIResponse response;
  // The user's task folder is made here, while the process may still be
  // root: after the handler's identity switch nobody could create it. A
  // failure is logged by the store and leaves the request to run without it.
  TarnTaskStorePrepare(spec.identity.loginUser.c_str());
  // The transfer log takes records only from processes that could connect
  // as the host: once switched, the handler and its background child send
  // on this connection. Without a receiver now they log to the system log.
  TarnXferLogConnect();
  if (row->check(&request, &response) != 0) row->entry(&request, &response);
  if (!response.IsSet()) return HostErrorReply(kHostNoReply, spec.api + " " + spec.method + " gave no reply");

  Reply reply;
  reply.error = response.GetError();
  reply.value = response.GetValue();
  return reply;
}

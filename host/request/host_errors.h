// Error numbers of the host itself, kept apart from every module's numbers
// (docs/api.md lists them), with the HTTP status and meaning of each.
#pragma once

#include <cstddef>

enum HostError {
  kHostUnknownApi = 9001,
  kHostUnknownVersion = 9002,
  kHostUnknownMethod = 9003,
  kHostBadParameters = 9004,
  kHostNotPermitted = 9005,
  kHostNoReply = 9006,
  // The HTTP host (`tarn-webapi serve`).
  kHostNoSession = 9010,         // no session, or it expired or was ended
  kHostBadToken = 9011,          // the session's token header is missing or wrong
  kHostParamsInUrl = 9012,       // the URL carries a query: secrets and parameters go in the body
  kHostMalformedRequest = 9013,  // not HTTP, or a body without api, version and method
  kHostHeaderTooLarge = 9014,
  kHostBodyTooLarge = 9015,
  kHostReadTimeout = 9016,
  kHostLoginFailed = 9017,
  kHostNotFound = 9018,            // no such address
  kHostMethodNotAllowed = 9019,    // the address does not take this HTTP method
  kHostUnavailable = 9020,         // the host could not keep the session or reach PAM
  kHostLoginNotOffered = 9021,     // password login in single-user mode
  kHostUnsupportedBody = 9022,     // a body that is neither JSON nor form fields
  kHostForeignOrigin = 9023,       // a browser request that did not come from our own page
  kHostTooManyFromAddress = 9024,  // the client's address has max_per_address requests running
  kHostLoginBackingOff = 9025,     // a login for an account (from that address) still inside its back-off
  kHostForeignHostName = 9026,     // the Host header names neither this host nor a host_names entry
};

struct HostErrorRow {
  HostError code;
  int httpStatus;  // of the reply over HTTP
  const char* text;
};

// Every host error, once.
extern const HostErrorRow kHostErrorTable[];
extern const size_t kHostErrorCount;

// The row of a host error; nullptr for any other number (a module's).
const HostErrorRow* FindHostError(int code);

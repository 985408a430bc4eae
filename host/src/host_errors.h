// Error numbers of the host itself, kept apart from every module's numbers
// (docs/api.md lists them).
#pragma once

enum HostError {
  kHostUnknownApi = 9001,
  kHostUnknownVersion = 9002,
  kHostUnknownMethod = 9003,
  kHostBadParameters = 9004,
  kHostNotPermitted = 9005,
  kHostNoReply = 9006,
};

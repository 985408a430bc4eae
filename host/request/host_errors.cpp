/*
 * Pairs the host's own error numbers with an HTTP status and a text, and finds a row by number.
 * The table is constant static data, so a returned pointer stays usable for as long as the process
 * runs.
 */
#include "host_errors.h"

// Each HostError value has one row, so a new value in the enum needs a row here too. Statuses
// repeat: 9024 and 9025 both give 429, and only the code tells them apart.
const HostErrorRow kHostErrorTable[] = {
    {kHostUnknownApi, 404, "unknown API"},
    {kHostUnknownVersion, 404, "the API has no such version"},
    {kHostUnknownMethod, 404, "the API has no such method"},
    {kHostBadParameters, 400, "malformed request parameters"},
    {kHostNotPermitted, 403, "not permitted to act as that user"},
    {kHostNoReply, 500, "the module wrote no reply"},
    {kHostNoSession, 401, "no session, or it expired or was ended"},
    {kHostBadToken, 403, "the session's token header is missing or wrong"},
    {kHostParamsInUrl, 400, "the URL carries a query: parameters and secrets go in the body"},
    {kHostMalformedRequest, 400, "not HTTP, or a body without api, version and method"},
    {kHostHeaderTooLarge, 431, "the header is larger than header_limit"},
    {kHostBodyTooLarge, 413, "the body is larger than body_limit"},
    {kHostReadTimeout, 408, "the request did not arrive within read_timeout"},
    {kHostLoginFailed, 401, "login refused"},
    {kHostNotFound, 404, "no such address"},
    {kHostMethodNotAllowed, 405, "the address does not take this HTTP method"},
    {kHostUnavailable, 503, "the host could not keep the session or reach PAM"},
    {kHostLoginNotOffered, 403, "password login asked of a single-user host"},
    {kHostUnsupportedBody, 415, "a body that is neither JSON nor form fields"},
    {kHostForeignOrigin, 403, "a browser request that did not come from the host's own page"},
    {kHostTooManyFromAddress, 429, "the client's address has max_per_address requests running"},
    {kHostLoginBackingOff, 429, "logins for the account are backing off after failures"},
    {kHostForeignHostName, 421, "the Host header names neither this host nor a host_names entry"},
};
// The division works here because the array's size is known; the header declares the array without
// a bound, so other files need this count.
const size_t kHostErrorCount = sizeof kHostErrorTable / sizeof kHostErrorTable[0];

// A plain scan: 9016 gives the row with status 408.
const HostErrorRow* FindHostError(int code) {
  for (const HostErrorRow& row : kHostErrorTable) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

// The tables through which a module offers its methods to the host. Every
// field is one machine word; each table ends with a row of zero words.
#pragma once

#include <cstdint>

namespace TARN {
class APIRequest;
class APIResponse;
}  // namespace TARN

extern "C" {

typedef void (*TarnAPIEntryFunc)(TARN::APIRequest* request, TARN::APIResponse* response);
typedef int (*TarnAPICheckFunc)(TARN::APIRequest* request, TARN::APIResponse* response);

struct TarnAPIEntry {
  const char* api;
  intptr_t version;
  const char* method;
  TarnAPIEntryFunc entry;
};

struct TarnAPICheckEntry {
  const char* api;
  intptr_t version;
  const char* method;
  TarnAPICheckFunc check;
  intptr_t reserved1;
  intptr_t reserved2;
};

// The names a module exports.
typedef const TarnAPIEntry* (*TarnGetAPITableFunc)(void);
typedef const TarnAPICheckEntry* (*TarnGetAPICheckTableFunc)(void);
}

#define TARN_EXPORT __attribute__((visibility("default")))

// The property module's check functions (its check table): each validates
// the presence and JSON type of its method's parameters before the entry
// function runs. On the first failure it writes error 120 with {"name",
// "reason"} into the response and returns 0; otherwise it returns 1.
#pragma once

#include <string>

#include "ondel/param_refusal.h"
#include "tarn/webapi.h"

namespace Ondel {

int CheckPropertyStatus(TARN::APIRequest* request, TARN::APIResponse* response);
int CheckPropertySet(TARN::APIRequest* request, TARN::APIResponse* response);
int CheckPropertyStop(TARN::APIRequest* request, TARN::APIResponse* response);
int CheckMtimeGet(TARN::APIRequest* request, TARN::APIResponse* response);
int CheckACLOwnerGet(TARN::APIRequest* request, TARN::APIResponse* response);
int CheckCompressSizeGet(TARN::APIRequest* request, TARN::APIResponse* response);

// True for a single-form mode that the change engine reads as meant: a
// negative decimal number (no change; "-0" and "-00" are zero, not negative),
// or an octal number of at most 07777, each after optional leading white
// space and with nothing after the digits.
bool IsUsableSingleMode(const std::string& text);
// True for the form several items take: nine values "1", "0" or "-1"
// (set, clear, keep) separated by ":", nothing else around them.
bool IsUsableNinePartMode(const std::string& text);

}  // namespace Ondel

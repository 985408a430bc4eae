#pragma once

#include <string>
#include <vector>

#include "tarn/os_contract.h"

// Whether text is valid UTF-8 (no overlong forms, surrogates or values
// beyond Unicode).
bool TarnIsValidUtf8(const std::string& text);

// text for display in a JSON reply or a one-line record: valid UTF-8 stays
// as it is; control characters, "\" and bytes that are not part of valid
// UTF-8 become \xNN, so names, which are bytes, can neither break the JSON
// nor split a line, and no two names read the same.
std::string TarnEscapeForDisplay(const std::string& text);

// text for a one-line record of bytes (logs): control characters, DEL and
// "\" become \xNN; everything else stays as it is.
std::string TarnEscapeBytes(const std::string& text);

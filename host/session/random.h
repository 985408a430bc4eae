// Randomness from the kernel, for secrets and identifiers.
#pragma once

#include <cstddef>
#include <string>

// Fills buffer with size random bytes from getrandom(); false when the kernel
// could not give them (the caller must then not make a secret).
bool TarnRandomBytes(void* buffer, size_t size);

// size random bytes as lower-case hex (2 * size characters); "" on failure.
std::string TarnRandomHex(size_t size);

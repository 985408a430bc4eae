// Hashing and comparing secrets: the host keeps only SHA-256 hashes of
// session secrets and tokens, and compares them in constant time.
#pragma once

#include <string>

// Lower-case hex of the SHA-256 of text; empty when the hashing library
// cannot be loaded (logged).
std::string Sha256Hex(const std::string& text);

// Equal strings, compared in time that depends only on their length; false
// when the hashing library cannot be loaded.
bool SameSecret(const std::string& a, const std::string& b);

// Unloads the hashing library (the next call loads it again). The parent of
// `serve` calls this before it starts forking, so that no request process
// inherits the mappings.
void ReleaseSecretHashing();

// Exactly length lower-case hex digits: the form of every secret we hand out.
bool IsHexOfLength(const std::string& text, size_t length);

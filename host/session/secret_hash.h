// Hashing and comparing secrets: the host keeps only SHA-256 hashes of
// session secrets and tokens, and compares them in constant time.
#pragma once

#include <string>

// Lower-case hex of the SHA-256 of text.
std::string Sha256Hex(const std::string& text);

// Equal strings, compared in time that depends only on their length.
bool SameSecret(const std::string& a, const std::string& b);

// Exactly length lower-case hex digits: the form of every secret we hand out.
bool IsHexOfLength(const std::string& text, size_t length);

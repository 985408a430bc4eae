#pragma once

#include <string>
#include <vector>

// Splits text at every occurrence of separator. Two separators in a row give
// an empty part; an empty text gives one empty part. out is replaced.
void StringExplode(std::vector<std::string>& out, const std::string& text, const char* separator);

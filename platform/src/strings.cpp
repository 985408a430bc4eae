/*
 * Splits text at each separator and keeps empty pieces, so "a,,b" at "," gives "a", "" and "b".
 */
#include "tarn/strings.h"

#include <cstring>

void StringExplode(std::vector<std::string>& out, const std::string& text, const char* separator) {
  out.clear();
  const size_t width = separator != nullptr ? strlen(separator) : 0;
  // A null or empty separator yields the whole text.
  if (width == 0) {
    out.push_back(text);
    return;
  }
  size_t start = 0;
  for (size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, start)) {
    out.push_back(text.substr(start, at - start));
    start = at + width;
  }
  out.push_back(text.substr(start));
}

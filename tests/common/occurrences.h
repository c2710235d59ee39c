// How often a text stands in another (log lines counted in a captured
// standard error).
#pragma once

#include <cstddef>
#include <string>

// Count of `needle` in `hay`, overlapping ones included.
inline std::size_t occurrences(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

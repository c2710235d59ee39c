/*
 * Screens the variable's first character, then checks where strtoll stopped and the range.
 */
#include "engine/env_setting.h"

#include <cerrno>
#include <cstdlib>

namespace quib_rev {

std::int64_t positive_env_setting(const char* name, std::int64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v < '0' || *v > '9') return fallback;  // also no sign, no blank
  char* end = nullptr;
  // strtoll never clears errno, so a stale ERANGE would reject a good value.
  errno = 0;
  const long long n = std::strtoll(v, &end, 10);
  if (*end != '\0' || errno == ERANGE || n < 1) return fallback;
  return static_cast<std::int64_t>(n);
}

}  // namespace quib_rev

// Numeric settings of the engine read from the environment when they are
// used, so a changed value takes effect at the next operation.
#pragma once

#include <cstdint>

namespace quib_rev {

// The value of the environment variable 'name' when it is a whole decimal
// number of at least 1 (digits only, nothing after them); 'fallback' when it
// is unset, empty, anything else, or beyond the range of a 64-bit integer.
std::int64_t positive_env_setting(const char* name, std::int64_t fallback);

}  // namespace quib_rev

// The ABI trace switch: while the environment variable SAPRFC_TRACE_ABI is
// present (any value, also empty), the accessors and the dispatcher write
// trace lines to standard error. The variable is looked up at each event.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quib_proto {

bool trace_enabled() noexcept;

// Writes `line` plus a line feed to standard error in one piece.
void trace_line(std::string_view line) noexcept;

// "ABI DISPATCH: NAME requested=["A", "B"]" with " and \ escaped in names.
std::string dispatch_trace_text(std::string_view function_name,
                                const std::vector<std::string>& requested);

// The start of a UTF-8 text of at most `max_bytes` bytes, cut back to the end
// of the last whole character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept;

}  // namespace quib_proto

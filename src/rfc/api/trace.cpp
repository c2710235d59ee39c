/*
 * Builds the dispatcher's trace text, shortens texts at character borders and writes finished
 * lines straight to the standard error descriptor.
 */
#include "rfc/api/trace.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quib_proto {

bool trace_enabled() noexcept { return std::getenv("SAPRFC_TRACE_ABI") != nullptr; }

void trace_line(std::string_view line) noexcept {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  const char* p = whole.data();
  std::size_t left = whole.size();
  while (left > 0) {
    // A write may take only part of the line; the loop then goes on with the rest. An interrupted
    // call is repeated, and any other failure drops what is left.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string dispatch_trace_text(std::string_view function_name,
                                const std::vector<std::string>& requested) {
  std::string out = "ABI DISPATCH: ";
  out.append(function_name);
  out.append(" requested=[");
  for (std::size_t i = 0; i < requested.size(); ++i) {
    if (i > 0) out.append(", ");
    out.push_back('"');
    for (char c : requested[i]) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back(']');
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text;
  // text[end] exists because the text is longer than max_bytes. With bytes 61 C3 A9 and max_bytes
  // 2, text[2] is a continuation byte, so end steps back to 1 and only 61 remains.
  std::size_t end = max_bytes;
  // Step back while the byte at `end` continues a character started before it.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace quib_proto

/*
 * Finds the local host name by trying environment variables, then a file, then a fixed name, and
 * takes the first usable one. A source that is missing, empty or unreadable falls through to the
 * next, so the result is never empty.
 */
#include "rfc/api/local_host.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "rfc/api/sapuc_text.h"

namespace quib_proto {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trim(std::string text) {
  // b and e enclose the text to keep: " host\n" ends with b = 1 and e = 5. Blank text ends with b
  // == e and gives an empty string.
  std::size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

// Well-formed UTF-8 is what "readable as text" means here.
bool is_utf8(const std::string& bytes) { return sapuc_to_utf8(utf8_to_sapuc(bytes)) == bytes; }

}  // namespace

std::string local_host_name_from(const char* hostname_file) {
  for (const char* var : {"HOSTNAME", "COMPUTERNAME"}) {
    const char* value = std::getenv(var);
    // The variable's value is returned as it stands; only the file's contents are trimmed and
    // checked as UTF-8.
    if (value != nullptr && *value != '\0') return value;
  }
  std::ifstream in(hostname_file, std::ios::binary);
  if (in) {
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (is_utf8(contents)) {
      std::string name = trim(std::move(contents));
      if (!name.empty()) return name;
    }
  }
  return "quib-proto";
}

std::string local_host_name() { return local_host_name_from("/proc/sys/kernel/hostname"); }

}  // namespace quib_proto

// ABAP field names for DuckDB result columns.
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/reading/cursor.h"

namespace quib_rev {

namespace {
constexpr std::size_t kAbapNameMax = 30;
}

std::string abap_column_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 1);
  for (char c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_';
    out.push_back(keep ? c : '_');
  }
  std::size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) {
    out.clear();
  } else {
    out = out.substr(first, out.find_last_not_of('_') - first + 1);
  }
  if (out.empty()) out = "COL";
  if (out[0] < 'A' || out[0] > 'Z') out.insert(out.begin(), 'C');
  if (out.size() > kAbapNameMax) out.resize(kAbapNameMax);
  return out;
}

// The n-th occurrence of a base name gets "_n" (the base cut so that the
// whole stays within 30 bytes). A candidate that is already taken, by an
// earlier column's own name or a generated one, moves on to the next n, so
// the names of one cursor are always distinct.
std::vector<std::string> unique_abap_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  std::unordered_map<std::string, int> seen;  // base name -> last n used
  std::unordered_set<std::string> taken;
  for (const std::string& raw : names) {
    std::string base = abap_column_name(raw);
    int& n = seen[base];
    ++n;
    std::string name = base;
    if (n > 1 || taken.count(base) != 0) {
      if (n < 2) n = 2;
      while (true) {
        std::string suffix = "_" + std::to_string(n);
        name = base.substr(0, kAbapNameMax - suffix.size()) + suffix;
        if (taken.count(name) == 0) break;
        ++n;
      }
    }
    taken.insert(name);
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace quib_rev

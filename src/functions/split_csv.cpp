// Key lists of the ingest, merge and CDC modules.
#include <string>
#include <string_view>
#include <vector>

#include "functions/functions.h"

namespace quib_rev {

namespace {

bool is_blank_or_tab(char c) { return c == ' ' || c == '\t'; }

// 'item' without leading and trailing blanks and tabs.
std::string_view trim_blanks_tabs(std::string_view item) {
  while (!item.empty() && is_blank_or_tab(item.front())) item.remove_prefix(1);
  while (!item.empty() && is_blank_or_tab(item.back())) item.remove_suffix(1);
  return item;
}

}  // namespace

std::vector<std::string> split_csv(std::string_view text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = trim_blanks_tabs(text.substr(start, comma - start));
    if (!item.empty()) items.emplace_back(item);
    start = comma + 1;
  }
  return items;
}

}  // namespace quib_rev

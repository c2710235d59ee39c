// A large text written in place: std::string's resize_and_overwrite (C++23,
// so this file alone is built as C++23) sizes it without zeroing its bytes
// first, so that the threads that write it are the first to touch its pages.
#include <cstddef>
#include <functional>
#include <string>

#include "engine/reading/large_buffer.h"

namespace quib_rev {

std::string text_written_by(std::size_t n, const std::function<void(char*)>& fill) {
  std::string text;
  text.reserve(n);
  prefer_huge_pages(text.data(), text.capacity());
  text.resize_and_overwrite(n, [&fill](char* p, std::size_t size) {
    fill(p);
    return size;
  });
  return text;
}

}  // namespace quib_rev

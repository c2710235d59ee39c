// InflateBuffer: one anonymous mapping that grows in place. mremap moves the
// pages to a larger range without copying them, so growing never holds the
// old and the new block at once, and nothing is zero-filled by us: a page
// costs memory only once the inflater writes it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <utility>

#include "engine/formats/formats.h"

namespace quib_rev {

namespace {

std::size_t page_size() {
  static const std::size_t size = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
  }();
  return size;
}

// 'n' rounded up to whole pages; 0 when that does not fit.
std::size_t whole_pages(std::size_t n) {
  const std::size_t page = page_size();
  if (n > ~std::size_t{0} - (page - 1)) return 0;
  return (n + page - 1) / page * page;
}

}  // namespace

InflateBuffer::~InflateBuffer() { release(); }

InflateBuffer::InflateBuffer(InflateBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)) {}

InflateBuffer& InflateBuffer::operator=(InflateBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

bool InflateBuffer::reserve(std::size_t n) {
  if (n <= capacity_) return true;
  const std::size_t size = whole_pages(n);
  if (size == 0) return false;
  void* p = data_ == nullptr
                ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                : ::mremap(data_, capacity_, size, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) return false;
  data_ = static_cast<char*>(p);
  capacity_ = size;
  return true;
}

void InflateBuffer::trim(std::size_t keep) {
  if (capacity_ <= keep) return;
  const std::size_t size = whole_pages(keep);
  if (size == 0 || size >= capacity_) {
    if (size == 0) release();
    return;
  }
  // Shrinking in place never moves the mapping.
  if (::mremap(data_, capacity_, size, 0) != MAP_FAILED) {
    capacity_ = size;
  } else {
    release();
  }
}

void InflateBuffer::release() noexcept {
  if (data_ != nullptr) ::munmap(data_, capacity_);
  data_ = nullptr;
  capacity_ = 0;
}

}  // namespace quib_rev

// The compressed payload envelope of ingest packages: "QUBZ" followed by a
// raw deflate stream, a gzip stream, or the plain bytes.
//
// Two inflaters give the same bytes and the same error texts. The whole-buffer
// one (libdeflate) is the fast path; whenever it cannot finish (corrupt or
// truncated input, an output larger than it guessed), the streaming one
// (zlib) inflates the payload again and its outcome, result or error text,
// is the answer. So every error text comes from one place. Both write into
// the caller's InflateBuffer, which only ever grows in place.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/formats/formats.h"

namespace quib_rev {

namespace {

constexpr std::string_view kEnvelopeMagic = "QUBZ";
constexpr std::size_t kStep = std::size_t{1} << 20;          // least growth of the output
constexpr std::size_t kMaxReserve = std::size_t{256} << 20;  // cap of the first guess
constexpr std::size_t kMaxDeflateRatio = 1032;               // deflate expands at most this

[[noreturn]] void fail(const std::string& detail) {
  throw std::runtime_error("payload inflate failed: " + detail);
}

// The deflate data of a compressed payload and whether it is gzip-wrapped.
struct Stream {
  const unsigned char* data;
  std::size_t size;
  bool gzip;
};

Stream stream_of(std::string_view payload) {
  const bool envelope = has_envelope_magic(payload);
  const std::size_t skip = envelope ? kEnvelopeMagic.size() : 0;
  return {reinterpret_cast<const unsigned char*>(payload.data()) + skip, payload.size() - skip,
          !envelope};
}

// Owns a zlib inflater for the duration of one payload.
class ZInflater {
 public:
  explicit ZInflater(bool gzip) {
    std::memset(&z_, 0, sizeof z_);
    if (inflateInit2(&z_, gzip ? 31 : -15) != Z_OK) {
      fail("could not initialise zlib");
    }
  }
  ~ZInflater() { inflateEnd(&z_); }
  ZInflater(const ZInflater&) = delete;
  ZInflater& operator=(const ZInflater&) = delete;
  z_stream* operator->() { return &z_; }
  z_stream* get() { return &z_; }

 private:
  z_stream z_;
};

}  // namespace

bool has_envelope_magic(std::string_view payload) {
  return payload.size() >= kEnvelopeMagic.size() &&
         payload.substr(0, kEnvelopeMagic.size()) == kEnvelopeMagic;
}

bool is_compressed_payload(std::string_view payload) {
  return has_envelope_magic(payload) ||
         (payload.size() >= 2 && static_cast<unsigned char>(payload[0]) == 0x1F &&
          static_cast<unsigned char>(payload[1]) == 0x8B);
}

namespace {

// Room for the output: at least 'n' bytes (but never more than 'ceiling'),
// or "out of memory".
void reserve_output(InflateBuffer& out, std::size_t n) {
  if (!out.reserve(n)) fail("out of memory");
}

[[noreturn]] void fail_budget(const InflateLease& lease) {
  const std::size_t others = lease.budget().in_use() - std::min(lease.budget().in_use(), lease.held());
  throw std::runtime_error("inflate budget exceeded: the " + std::to_string(lease.capacity()) +
                           " bytes that packages may inflate to at once are taken (" +
                           std::to_string(lease.held()) + " by this package, " +
                           std::to_string(others) +
                           " by others); send it again when fewer packages are loading");
}

// Where the room offered to the inflater may end: 'end' (the buffer's room
// within the limit), cut to what the lease holds. A lease that holds no room
// past the 'len' bytes produced grows by as much again (a step at least)
// first, after the budget's unused buffers gave way (rules.reclaim) when it
// has no room left; when the budget gives it nothing more, the room ends at
// 'len' (the stream may still end without another byte). The one byte past
// the limit that shows a package to be over it is not held: such a package
// fails with the limit's text, also when the budget is full.
std::size_t room_end(const InflateRules& rules, std::size_t len, std::size_t end) {
  if (rules.lease == nullptr) return end;
  InflateLease& lease = *rules.lease;
  if (lease.held() <= len) {
    const std::size_t want = std::min(end, len + std::max(len, kStep));
    if (lease.hold_up_to(want) <= len && rules.reclaim && rules.reclaim()) lease.hold_up_to(want);
    if (lease.held() <= len && len == rules.limit) return std::min(end, len + 1);
  }
  return std::min(end, std::max(len, lease.held()));
}

// With rules.bxml: the first four bytes of the stream, inflated on their
// own, must be the binary sXML magic. A zero bomb is thus refused having
// produced four bytes. A stream that fails or ends before four bytes is left
// to the inflater proper, which reports it.
void check_bxml_magic(const Stream& in) {
  ZInflater z(in.gzip);
  unsigned char head[kBxmlMagic.size()];
  z->next_in = const_cast<unsigned char*>(in.data);
  z->avail_in = static_cast<uInt>(std::min<std::size_t>(in.size, 0xFFFFFFFFu));
  z->next_out = head;
  z->avail_out = sizeof head;
  while (z->avail_out > 0) {
    const uInt avail_in_before = z->avail_in;
    const uInt avail_out_before = z->avail_out;
    if (inflate(z.get(), Z_NO_FLUSH) != Z_OK) break;
    if (z->avail_in == avail_in_before && z->avail_out == avail_out_before) break;
  }
  if (z->avail_out == 0 && std::memcmp(head, kBxmlMagic.data(), sizeof head) != 0) {
    throw std::runtime_error(kMissingBxmlMagic);
  }
}

// Invariant of the loop: the first 'len' bytes of 'out' are every byte
// produced so far, and zlib is never offered room past 'ceiling' (limit + 1
// bytes: one byte past the limit shows that the output exceeds it) nor past
// what the lease holds; z.next_in/avail_in is the piece handed to zlib and
// 'rest' the input not yet handed over.
std::string_view inflate_zlib(std::string_view payload, const InflateRules& rules,
                              InflateBuffer& out) {
  const std::size_t limit = rules.limit;
  const Stream in = stream_of(payload);
  ZInflater z(in.gzip);
  const std::size_t ceiling = limit == ~std::size_t{0} ? limit : limit + 1;
  // The first room: eight times the input (at most 256 MiB), or what 'out'
  // already has.
  reserve_output(out, std::min(ceiling, std::max(out.capacity(), std::min(in.size * 8, kMaxReserve))));
  std::size_t len = 0;
  const unsigned char* rest = in.data;
  std::size_t rest_size = in.size;
  while (true) {
    if (z->avail_in == 0 && rest_size > 0) {
      const std::size_t piece = std::min<std::size_t>(rest_size, 0xFFFFFFFFu);
      z->next_in = const_cast<unsigned char*>(rest);
      z->avail_in = static_cast<uInt>(piece);
      rest += piece;
      rest_size -= piece;
    }
    if (len == std::min(out.capacity(), ceiling)) {
      // Full: grow geometrically, by one step at least, up to the ceiling.
      const std::size_t cap = out.capacity();
      reserve_output(out, std::min(ceiling, std::max(cap + kStep, cap * 2)));
    }
    const std::size_t end = room_end(rules, len, std::min(out.capacity(), ceiling));
    const std::size_t room = std::min<std::size_t>(end - len, 0xFFFFFFFFu);
    z->next_out = reinterpret_cast<unsigned char*>(out.data() + len);
    z->avail_out = static_cast<uInt>(room);
    const uInt avail_in_before = z->avail_in;
    const int rc = inflate(z.get(), Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      fail(z->msg != nullptr ? z->msg : "corrupt or truncated stream");
    }
    const std::size_t produced = room - z->avail_out;
    len += produced;
    if (len > limit) fail("inflated size exceeds the limit");
    if (rc == Z_STREAM_END) break;
    const bool progress = produced > 0 || z->avail_in != avail_in_before;
    // Without room (the budget has none left), the stream did not end.
    if (room == 0 && !progress) fail_budget(*rules.lease);
    if (!progress && z->avail_in == 0 && rest_size == 0) fail("truncated stream");
  }
  if (z->avail_in > 0 || rest_size > 0) fail("trailing data after the compressed stream");
  if (rules.lease != nullptr) rules.lease->hold_up_to(std::max(len, rules.written));
  return std::string_view(out.data(), len);
}

// The whole-buffer inflater gets one try, with room for the first guess of
// the output size (the gzip trailer's size, else eight times the input) or
// the room 'out' already has, whichever is larger, within the most the input
// can give, the limit and what the lease can hold. When that room is too
// small, or the input does not decode, the streaming inflater decides,
// growing the same buffer.
std::string_view inflate_whole(std::string_view payload, const InflateRules& rules,
                               InflateBuffer& out) {
  const std::size_t limit = rules.limit;
  const Stream in = stream_of(payload);
  const std::size_t most = std::min(limit, in.size * kMaxDeflateRatio + 1024);
  std::size_t size = std::min(most, std::max({in.size * 8, std::size_t{4096}, out.capacity()}));
  if (in.gzip && in.size >= 18) {
    // The gzip trailer's size (modulo 2^32) is a good first guess.
    const unsigned char* t = in.data + in.size - 4;
    const std::size_t isize = t[0] | t[1] << 8 | t[2] << 16 | std::size_t{t[3]} << 24;
    size = std::min(most, std::max(size, isize));
  }
  struct Free {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
  };
  // A gzip header with its own checksum (FHCRC) is left to zlib, which checks
  // it.
  const bool header_crc = in.gzip && in.size > 3 && (in.data[3] & 0x02) != 0;
  std::unique_ptr<libdeflate_decompressor, Free> d(
      header_crc ? nullptr : libdeflate_alloc_decompressor());
  // The bytes written before are held already, and stay held.
  if (rules.lease != nullptr) {
    size = std::min(size, rules.lease->hold_up_to(std::max(size, rules.written)));
  }
  if (d && size > 0 && out.reserve(size)) {
    std::size_t used_in = 0, made = 0;
    const libdeflate_result rc =
        in.gzip ? libdeflate_gzip_decompress_ex(d.get(), in.data, in.size, out.data(), size,
                                                &used_in, &made)
                : libdeflate_deflate_decompress_ex(d.get(), in.data, in.size, out.data(), size,
                                                   &used_in, &made);
    if (rc == LIBDEFLATE_SUCCESS && used_in == in.size) {
      if (rules.lease != nullptr) {
        // Having succeeded, it wrote no byte past 'made' (and the room held
        // for its guess was never touched).
        rules.lease->hold_up_to(std::max(made, rules.written));
        rules.lease->forget_most_held();
      }
      return std::string_view(out.data(), made);
    }
  }
  return inflate_zlib(payload, rules, out);
}

}  // namespace

std::string_view inflate_payload_zlib(std::string_view payload, std::size_t limit,
                                      InflateBuffer& out) {
  if (!is_compressed_payload(payload)) return payload;
  return inflate_zlib(payload, InflateRules{limit, false, nullptr}, out);
}

std::string_view inflate_payload(std::string_view payload, std::size_t limit, InflateBuffer& out) {
  if (!is_compressed_payload(payload)) return payload;
  return inflate_whole(payload, InflateRules{limit, false, nullptr}, out);
}

std::string_view inflate_package(std::string_view payload, const InflateRules& rules,
                                 InflateBuffer& out) {
  if (!is_compressed_payload(payload)) return payload;
  if (rules.bxml) check_bxml_magic(stream_of(payload));
  return inflate_whole(payload, rules, out);
}

}  // namespace quib_rev

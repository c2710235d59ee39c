/*
 * Turns integers, text, tagged fields and records into bytes and back, and moves length-prefixed
 * frames over a socket. Outgoing messages are built by appending to a byte vector, which is then
 * framed and sent. Incoming bytes collect in one buffer per connection: fill adds to it,
 * recv_frame_view cuts a frame out of it, and the field readers walk a message by offset. Bad text
 * or hex is reported through the return value, while framing, field and socket faults throw
 * ProtocolError.
 */
#include "proto.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace gwsim {

void put_be16(Bytes& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
void put_be32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}
// Neither reader checks bounds, so the caller must know that two or four bytes are there.
uint16_t get_be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
// The bytes are widened before shifting because p[0] << 24 as a plain int could run into the sign
// bit.
uint32_t get_be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

std::string hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}
std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

// All or nothing: an odd length or one non-hex character gives nullopt, and empty text gives an
// empty vector. "4a" becomes 4 * 16 + 10 = 74.
std::optional<Bytes> unhex(const std::string& text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2) return std::nullopt;
  Bytes out;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(uint8_t(hi * 16 + lo));
  }
  return out;
}

// Decodes one UTF-8 sequence at b[i]; returns the code point or -1.
static long next_utf8(const Bytes& b, size_t& i) {
  // Needs i < b.size(). On success i moves past the sequence; on failure it stays put, so the
  // caller decides how to go on.
  uint8_t c = b[i];
  int len;
  long cp;
  if (c < 0x80) { ++i; return c; }
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
  else return -1;
  if (i + len > b.size()) return -1;
  for (int k = 1; k < len; ++k) {
    if ((b[i + k] & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b[i + k] & 0x3F);
  }
  // Indexed by sequence length, this rejects overlong forms: C0 80 decodes to 0, below the 0x80
  // that two bytes must reach. Surrogates and values above 0x10FFFF fail here too.
  static const long min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return -1;
  i += len;
  return cp;
}

bool valid_utf8(const Bytes& b) {
  for (size_t i = 0; i < b.size();) {
    if (b[i] < 0x80) {  // ASCII needs no decoding
      ++i;
      continue;
    }
    if (next_utf8(b, i) < 0) return false;
  }
  return true;
}

Bytes utf16le(const std::string& utf8) {
  Bytes in(utf8.begin(), utf8.end()), out;
  auto unit = [&](unsigned u) {
    out.push_back(uint8_t(u));
    out.push_back(uint8_t(u >> 8));
  };
  for (size_t i = 0; i < in.size();) {
    long cp = next_utf8(in, i);
    // A byte that does not decode becomes U+FFFD. Stepping over it here is what keeps the loop
    // moving, since next_utf8 left i alone.
    if (cp < 0) { cp = 0xFFFD; ++i; }
    if (cp >= 0x10000) {
      // Splits the code point into a surrogate pair: U+1F600 leaves 0xF600, giving 0xD800 + 0x3D =
      // 0xD83D and 0xDC00 + 0x200 = 0xDE00.
      cp -= 0x10000;
      unit(0xD800 + unsigned(cp >> 10));
      unit(0xDC00 + unsigned(cp & 0x3FF));
    } else {
      unit(unsigned(cp));
    }
  }
  return out;
}

std::optional<std::string> from_utf16le(const Bytes& b) {
  if (b.size() % 2) return std::nullopt;
  std::string out;
  auto put = [&](unsigned long cp) {
    if (cp < 0x80) out += char(cp);
    else if (cp < 0x800) { out += char(0xC0 | (cp >> 6)); out += char(0x80 | (cp & 0x3F)); }
    else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12)); out += char(0x80 | ((cp >> 6) & 0x3F)); out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18)); out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F)); out += char(0x80 | (cp & 0x3F));
    }
  };
  for (size_t i = 0; i < b.size(); i += 2) {
    unsigned u = b[i] | (b[i + 1] << 8);
    if (u >= 0xD800 && u < 0xDC00) {
      // A high surrogate as the last unit has no partner to read.
      if (i + 3 >= b.size()) return std::nullopt;
      unsigned low = b[i + 2] | (b[i + 3] << 8);
      if (low < 0xDC00 || low >= 0xE000) return std::nullopt;
      put(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      // Skips the low half as well; the loop's own step covers the high half.
      i += 2;
    } else if (u >= 0xDC00 && u < 0xE000) {
      return std::nullopt;
    } else {
      put(u);
    }
  }
  return out;
}

Bytes gateway_header(uint8_t type, const std::string& conv_id, uint32_t payload_len, bool last) {
  Bytes h(kHeaderSize, 0);
  h[0] = 0x06;
  h[1] = type;
  // A longer ID is cut to eight bytes, and a shorter one keeps the zero padding from the initial
  // fill.
  for (size_t i = 0; i < 8 && i < conv_id.size(); ++i) h[40 + i] = uint8_t(conv_id[i]);
  // Big-endian: 28000 is 0x6D60 and is stored as 00 00 6D 60.
  for (int k = 0; k < 4; ++k) h[56 + k] = uint8_t(payload_len >> (24 - 8 * k));
  if (last) h[63] = 1;
  return h;
}

void put_field(Bytes& out, uint16_t tag, const Bytes& value) {
  put_be16(out, tag);
  // 0xFFFF in the short length announces a four-byte length, so a value of exactly 65535 bytes
  // must already use the long form; 65534 is the largest short one.
  if (value.size() < 0xFFFF) {
    put_be16(out, uint16_t(value.size()));
  } else {
    put_be16(out, 0xFFFF);
    put_be32(out, uint32_t(value.size()));
  }
  out.insert(out.end(), value.begin(), value.end());
  put_be16(out, tag);
}
void put_field(Bytes& out, uint16_t tag, const std::string& value) {
  put_field(out, tag, Bytes(value.begin(), value.end()));
}
// An empty field with tag 0xFFFF, six bytes in all: FF FF 00 00 FF FF.
void put_end(Bytes& out) { put_field(out, 0xFFFF, Bytes{}); }

std::vector<Field> read_fields(const Bytes& m) {
  std::vector<Field> fields;
  for (const FieldView& v : read_field_views(m)) {
    fields.push_back(Field{v.tag, Bytes(m.begin() + long(v.at), m.begin() + long(v.at + v.len))});
  }
  return fields;
}

// Each length is checked against the message before anything behind it is read. The views hold
// offsets, so they are only meaningful together with the same unchanged message.
std::vector<FieldView> read_field_views(const Bytes& m) {
  std::vector<FieldView> fields;
  size_t p = 0;
  auto bad = [&](const std::string& why) {
    return ProtocolError{"reply message: " + why + " at offset " + std::to_string(p)};
  };
  while (true) {
    if (p + 4 > m.size()) throw bad("missing end marker or truncated field");
    uint16_t tag = get_be16(&m[p]);
    size_t len = get_be16(&m[p + 2]);
    size_t start = p + 4;
    if (len == 0xFFFF) {
      if (p + 8 > m.size()) throw bad("truncated long length");
      len = get_be32(&m[p + 4]);
      start = p + 8;
    }
    if (start + len + 2 > m.size()) throw bad("truncated field");
    if (get_be16(&m[start + len]) != tag) throw bad("closing tag differs");
    // The end marker is parsed like other fields, closing tag included, but is not returned. It
    // must finish exactly at the end of the message.
    if (tag == 0xFFFF) {
      if (start + len + 2 != m.size()) throw bad("bytes after the end marker");
      return fields;
    }
    fields.push_back(FieldView{tag, start, len});
    p = start + len + 2;
  }
}

// The length prefix counts the payload only, not its own four bytes.
void append_frame(Bytes& out, const Bytes& payload) {
  put_be32(out, uint32_t(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

Conn::~Conn() { close_now(); }

// Resetting fd_ makes a second call, such as the destructor's, do nothing.
void Conn::close_now() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
  }
}

void Conn::send_all(const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process. The call may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw ProtocolError{std::string("send failed: ") + std::strerror(errno)};
    done += size_t(n);
  }
}

void Conn::send_pieces(const std::vector<std::pair<const uint8_t*, size_t>>& pieces) {
  constexpr size_t kBatch = 512;  // below IOV_MAX
  std::vector<iovec> iov;
  iov.reserve(std::min(pieces.size(), kBatch));
  for (size_t at = 0; at < pieces.size();) {
    iov.clear();
    for (; at < pieces.size() && iov.size() < kBatch; ++at) {
      // Empty pieces are left out, so a batch of nothing else makes no system call.
      if (pieces[at].second > 0)
        iov.push_back(iovec{const_cast<uint8_t*>(pieces[at].first), pieces[at].second});
    }
    size_t first = 0;  // iov[first] is the next one with bytes left
    while (first < iov.size()) {
      msghdr m{};
      m.msg_iov = iov.data() + first;
      m.msg_iovlen = iov.size() - first;
      ssize_t n = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw ProtocolError{std::string("send failed: ") + std::strerror(errno)};
      // Steps over what a partial send took: with pieces of 10 and 20 bytes and n = 15, the first
      // is done and the second moves on by 5 with 15 left. Testing left first keeps iov[first]
      // from being read past the end once everything is sent.
      size_t left = size_t(n);
      while (left > 0 && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (left > 0) {
        iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
  }
}

bool Conn::readable(int ms) {
  // Bytes already buffered are invisible to poll, so they must be checked first.
  if (pos_ < end_) return true;
  pollfd pfd{fd_, POLLIN, 0};
  int r = ::poll(&pfd, 1, ms);
  return r > 0;
}

void Conn::fill(Clock::time_point deadline, const std::string& what) {
  // Receives straight into the buffer after the bytes it holds; the buffer
  // keeps its size between calls, so it is zeroed only when it grows.
  constexpr size_t kChunk = 1024 * 1024;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw ProtocolError{"timed out waiting for " + what};
    pollfd pfd{fd_, POLLIN, 0};
    // Waits in slices of at most a second, which also keeps the value within int; the deadline is
    // checked again on each round.
    int r = ::poll(&pfd, 1, int(left > 1000 ? 1000 : left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    // This move invalidates any pointer from recv_frame_view, as can the resize below.
    if (pos_ > 0) {  // drop what was handed out
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (buf_.size() < end_ + kChunk) buf_.resize(end_ + kChunk);
    ssize_t n = ::recv(fd_, buf_.data() + end_, kChunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) throw ProtocolError{"closed"};
    if (n < 0) throw ProtocolError{std::string("recv failed: ") + std::strerror(errno)};
    end_ += size_t(n);
    return;
  }
}

Bytes Conn::recv_frame(Clock::time_point deadline, const std::string& what) {
  Bytes payload;
  recv_frame_into(payload, deadline, what);
  return payload;
}

void Conn::recv_frame_into(Bytes& payload, Clock::time_point deadline, const std::string& what) {
  size_t len = 0;
  const uint8_t* p = recv_frame_view(len, deadline, what);
  payload.assign(p, p + len);
}

// Fill returns after one successful receive, so both the prefix and the payload are awaited in
// loops. The payload pointer is taken only after the second loop, because fill may move the
// buffer.
const uint8_t* Conn::recv_frame_view(size_t& size, Clock::time_point deadline, const std::string& what) {
  while (end_ - pos_ < 4) fill(deadline, what);
  uint32_t len = get_be32(&buf_[pos_]);
  // Checked before waiting for the payload, so a wild length cannot make the buffer grow beyond
  // reason. The limit is 256 MiB.
  if (len > 0x10000000) throw ProtocolError{what + ": NI length " + std::to_string(len) + " is too large"};
  while (end_ - pos_ < 4 + size_t(len)) fill(deadline, what);
  // The frame stays where it is until the next fill moves or overwrites it.
  const uint8_t* p = buf_.data() + pos_ + 4;
  size = len;
  // Bytes of a following frame stay buffered: a 100-byte payload with 30 bytes behind it leaves
  // pos_ at 104 and end_ at 134.
  pos_ += 4 + len;
  // Resetting an empty buffer spares the next fill its memmove and leaves the returned bytes
  // untouched.
  if (pos_ == end_) pos_ = end_ = 0;
  return p;
}

}  // namespace gwsim

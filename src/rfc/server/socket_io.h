// Thin helpers over BSD sockets for the gateway connection. Every function
// retries EINTR and reports failures as IoError values.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "rfc/server/config.h"
#include "rfc/server/error.h"
#include "rfc/wire/expected.h"

namespace quib_proto {

// Resolves host:port (first address only) and connects within `timeout`
// through a non-blocking connect and poll. The socket returned is blocking.
Expected<int, IoError> connect_with_timeout(const std::string& host, std::uint16_t port,
                                            Duration timeout);

// Sets SO_RCVTIMEO (read) or SO_SNDTIMEO (write) to `timeout`.
Expected<std::monostate, IoError> set_read_timeout(int fd, Duration timeout);
Expected<std::monostate, IoError> set_write_timeout(int fd, Duration timeout);
Expected<std::monostate, IoError> set_no_delay(int fd);

// The socket's local IPv4 address as a number (0 for IPv6).
Expected<std::uint32_t, IoError> local_ipv4(int fd);

// One read of up to `size` bytes; 0 means the peer closed.
Expected<std::size_t, IoError> read_some(int fd, std::uint8_t* data, std::size_t size);

// Writes every byte of the buffers, repeating partial writes; a write that
// accepts no bytes is an error. `iov` is modified.
Expected<std::monostate, IoError> write_all(int fd, struct iovec* iov, std::size_t count);

}  // namespace quib_proto

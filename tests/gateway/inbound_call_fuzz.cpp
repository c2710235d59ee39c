// Feeds arbitrary bytes to the inbound call reader through a socket pair,
// reading calls until the connection fails, and answers each call read.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>

#include "rfc/server/server.h"

using namespace quib_proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1 << 20)) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  timeval tv{0, 1000};
  setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fds[0], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The writer runs beside the reader so that inputs larger than the socket
  // buffer do not block; it ends the stream when done. The reader may stop
  // and close its end first: the writer then gets EPIPE, not SIGPIPE.
  std::thread writer([&] {
    for (std::size_t done = 0; done < size;) {
      ssize_t n = send(fds[1], data + done, size - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += std::size_t(n);
    }
    shutdown(fds[1], SHUT_WR);
  });
  {
    GatewayConnection conn(fds[0], "FUZZ");
    for (int calls = 0; calls < 64; ++calls) {
      auto call = read_inbound_call(conn, CallReadLimits{nullptr, std::chrono::milliseconds(5)});
      if (!call) {
        if (call.error().is_timeout()) continue;
        break;
      }
      (void)decode_request_parameter(*call, "IV_SQL", AbapType::String);
      (void)send_server_reply(conn, call->requested, {{"EV", RfcValue::make_text(call->function_name)}}, {});
    }
  }  // closes fds[0], which also ends a writer blocked on a full socket (EPIPE)
  writer.join();
  close(fds[1]);
  return 0;
}

// ProtoError: the error of the server layer (registration, connection, call
// exchange), with the texts that reach the RFC API caller.
#pragma once

#include <cstdint>
#include <string>

#include "rfc/wire/cpic.h"
#include "rfc/wire/ni.h"

namespace quib_proto {

// An operating-system or I/O error: errno (0 when there is none) and text.
struct IoError {
  int code = 0;
  std::string text;

  static IoError from_errno(int code);
};

// True for a time-out or would-block condition: the two ways a socket read
// time-out shows.
bool is_timeout(const IoError& error);

// A reply table whose row width or row count does not fit 32 bits.
struct TableHeaderOverflow {
  std::string field;  // "row width" or "row count"
  std::uint64_t value = 0;

  // "table row width of <value> does not fit the wire header's u32"
  std::string message() const;
};

struct ProtoError {
  enum class Kind : std::uint8_t {
    Io,                // "I/O error: " + io.text
    Ni,                // the NiError's text
    RfcPro,            // the RfcProError's text
    TableHeader,       // the overflow's text
    ConnectionClosed,  // "connection closed by peer during " + context
    UnexpectedRecord,  // "unexpected record during " + context + ": " + detail
    GatewayRefused,    // "the gateway refused program ID " + program_id + ": " + detail + hint
    // "request of " + size + " bytes exceeds the limit of " + limit + " bytes".
    // The call's records were all read (and dropped), so the connection can
    // answer it and go on.
    RequestTooLarge,
  };
  Kind kind = Kind::Io;
  IoError io;
  NiError ni;
  RfcProError rfcpro;
  TableHeaderOverflow table;
  std::string context;     // ConnectionClosed, UnexpectedRecord
  std::string detail;      // UnexpectedRecord; the refusal text for GatewayRefused
  std::string program_id;  // GatewayRefused
  std::uint64_t size = 0;   // RequestTooLarge: the request's bytes
  std::uint64_t limit = 0;  // RequestTooLarge: the most accepted
  std::string function_name;  // RequestTooLarge: as the request names it; empty when not seen

  static ProtoError from_io(IoError e);
  static ProtoError from_ni(NiError e);
  static ProtoError from_rfcpro(RfcProError e);
  static ProtoError from_table(TableHeaderOverflow e);
  static ProtoError connection_closed(std::string context);
  static ProtoError unexpected_record(std::string context, std::string detail);
  static ProtoError gateway_refused(std::string program_id, std::string refusal);
  static ProtoError request_too_large(std::uint64_t size, std::uint64_t limit,
                                      std::string function_name = {});

  // True for an I/O error that is a read time-out (see is_timeout).
  bool is_timeout() const;
  std::string message() const;
};

}  // namespace quib_proto

/*
 * Builds the server layer's errors and renders them as text. Each factory starts from a default
 * ProtoError, sets `kind` and fills just the members that kind uses, so `kind` must be checked
 * before the others are read. message() switches on `kind` in the same way, so a new kind needs a
 * case there too.
 */
#include "rfc/server/error.h"

#include <cerrno>
#include <cstring>

namespace quib_proto {

// The text is copied into the error's own string, so a later strerror call cannot change it.
IoError IoError::from_errno(int code) { return IoError{code, std::strerror(code)}; }

bool is_timeout(const IoError& error) {
  // EAGAIN and EWOULDBLOCK are one value on some platforms and two on others, so both are tested.
  return error.code == EAGAIN || error.code == EWOULDBLOCK || error.code == ETIMEDOUT;
}

std::string TableHeaderOverflow::message() const {
  return "table " + field + " of " + std::to_string(value) + " does not fit the wire header's u32";
}

ProtoError ProtoError::from_io(IoError e) {
  ProtoError p;
  p.kind = Kind::Io;
  p.io = std::move(e);
  return p;
}
ProtoError ProtoError::from_ni(NiError e) {
  ProtoError p;
  p.kind = Kind::Ni;
  p.ni = e;
  return p;
}
ProtoError ProtoError::from_rfcpro(RfcProError e) {
  ProtoError p;
  p.kind = Kind::RfcPro;
  p.rfcpro = e;
  return p;
}
ProtoError ProtoError::from_table(TableHeaderOverflow e) {
  ProtoError p;
  p.kind = Kind::TableHeader;
  p.table = std::move(e);
  return p;
}
ProtoError ProtoError::connection_closed(std::string context) {
  ProtoError p;
  p.kind = Kind::ConnectionClosed;
  p.context = std::move(context);
  return p;
}
ProtoError ProtoError::unexpected_record(std::string context, std::string detail) {
  ProtoError p;
  p.kind = Kind::UnexpectedRecord;
  p.context = std::move(context);
  p.detail = std::move(detail);
  return p;
}
ProtoError ProtoError::gateway_refused(std::string program_id, std::string refusal) {
  ProtoError p;
  p.kind = Kind::GatewayRefused;
  p.program_id = std::move(program_id);
  p.detail = std::move(refusal);
  return p;
}

// `size` counts dropped bytes too: with a limit of 100, a 150-byte request reports 150, not the
// 100 kept.
ProtoError ProtoError::request_too_large(std::uint64_t size, std::uint64_t limit,
                                         std::string function_name) {
  ProtoError p;
  p.kind = Kind::RequestTooLarge;
  p.size = size;
  p.limit = limit;
  p.function_name = std::move(function_name);
  return p;
}

// The qualified name is needed because this member hides the free function. recv_in_call reads on
// when this is true and returns the error otherwise.
bool ProtoError::is_timeout() const { return kind == Kind::Io && quib_proto::is_timeout(io); }

std::string ProtoError::message() const {
  switch (kind) {
    case Kind::Io: return "I/O error: " + io.text;
    case Kind::Ni: return ni.message();
    case Kind::RfcPro: return rfcpro.message();
    case Kind::TableHeader: return table.message();
    case Kind::ConnectionClosed: return "connection closed by peer during " + context;
    case Kind::UnexpectedRecord: return "unexpected record during " + context + ": " + detail;
    case Kind::GatewayRefused:
      return "the gateway refused program ID " + program_id + ": " + detail +
             " (usually a missing reginfo entry)";
    case Kind::RequestTooLarge:
      return "request of " + std::to_string(size) + " bytes exceeds the limit of " +
             std::to_string(limit) + " bytes";
  }
  // Reached only when `kind` holds none of the enumerators.
  return {};
}

}  // namespace quib_proto

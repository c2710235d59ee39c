// The inbound call dispatcher: the call handler of every server launched
// through the API. It runs the installed server function of the called name
// on a fresh per-call parameter container and turns its return code and
// error record into the call's outcome.
#pragma once

#include "rfc/api/registries.h"
#include "rfc/server/server.h"

namespace quib_proto {

// Never fails: every problem becomes an ABAP message (class "SR", number
// "023", type "E"). Safe to run on several worker threads at once; holds no
// registry lock while the handler runs.
CallOutcome dispatch_call(const InboundCall& call);
// The same for a call whose parameters are not needed afterwards: the bytes
// of Byte and XString parameters are moved into the call's container instead
// of being copied (the server's call handler).
CallOutcome dispatch_call_moving(InboundCall& call);

// The value a described parameter has when the request carries none, or one
// that does not decode: Float 0.0, Int 0 for the integer types, empty Bytes
// for Byte and XString, the empty Text for every other type.
RfcValue default_value(AbapType type);

// The ABAP message "SR"/"023"/"E" with the given variables.
AbapMessage system_failure_message(std::vector<std::string> variables);

}  // namespace quib_proto

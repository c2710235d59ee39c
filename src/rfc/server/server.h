// Public interface of the gateway side of the RFC protocol library:
// registration at the gateway (connection.h), the inbound call exchange
// (exchange.h) and the server runtime with its registration workers
// (runtime.h). Errors are values (ProtoError); nothing here throws.
#pragma once

#include "rfc/server/config.h"
#include "rfc/server/connection.h"
#include "rfc/server/error.h"
#include "rfc/server/exchange.h"
#include "rfc/server/registration_records.h"
#include "rfc/server/runtime.h"

// Internal: insertion order for one connection's own session.
#pragma once

#include "duckdb.hpp"

namespace quib_rev {

// What 'con' runs from now on keeps insertion order, whatever the server's
// global setting says, as "SET SESSION preserve_insertion_order = true"
// would; set in the session's own settings, so that boot SQL that locks the
// configuration does not refuse it.
inline void keep_insertion_order(duckdb::Connection& con) {
  duckdb::ClientConfig::GetConfig(*con.context).set_variables["preserve_insertion_order"] =
      duckdb::Value::BOOLEAN(true);
}

// Back to the server's setting, as "RESET SESSION preserve_insertion_order".
inline void reset_insertion_order(duckdb::Connection& con) {
  duckdb::ClientConfig::GetConfig(*con.context).set_variables.erase("preserve_insertion_order");
}

}  // namespace quib_rev

// Internal: the SQL of the quack start and stop calls and the logged form of
// the start call's answer.
#pragma once

#include <string>

#include "engine/engine.h"

namespace quib_rev {

// "CALL quack_serve('<listen>'[, allow_other_hostname => true][, token => '<token>'])".
std::string quack_serve_sql(const std::string& listen, bool allow_other_hostname,
                            const std::string& token);
// "CALL quack_stop('<listen>')".
std::string quack_stop_sql(const std::string& listen);

// Renders the rows of a quack start call as "[row,row,...]" with the token
// values removed: every occurrence of 'token' (when not empty) and of any
// non-empty value of a column whose name contains "token" (any case) becomes
// "<redacted>".
std::string render_quack_connect(const JsonQueryResult& result, const std::string& token);

}  // namespace quib_rev

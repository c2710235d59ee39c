// The SQL a caller hands over, as the request lines log it, and the check
// that refuses SQL holding a NUL byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quib_rev {

// The most bytes of a statement a request line carries.
inline constexpr std::size_t kLoggedSqlBytes = 1000;

// `sql` for the log, without the credentials it may carry: a statement that
// creates or alters a secret is cut after the secret's name (" (options not
// logged)" follows), a SET or PRAGMA of a secret setting (its name holds
// secret, password, token, key, credential or connection_string) after its
// "=" or TO (" (value not logged)"), and in strings the passwords of
// connection strings (password=..., passwd=..., ODBC's PWD=..., whose value
// runs to the next ';' or the closing brace of {...};
// scheme://user:password@host) read "<redacted>", and
// so do the values of URL query parameters whose names hold token, sig,
// signature, secret, key, password or credential (?token=, &sig=,
// X-Amz-Signature=). Strings, names and comments are told apart by DuckDB's rules
// (dollar quoting, E'' strings, nested comments). The text is cut to at most
// kLoggedSqlBytes bytes, stepping back at most 3 bytes so no UTF-8 character
// is split.
std::string sql_for_log(std::string_view sql);

// `text` (an error that may quote the statement) with the same credentials
// redacted as sql_for_log redacts in strings: connection-string (PWD=
// included) and URI passwords and the values of URL query parameters with
// secret names (token, sig, signature, secret, key, password, credential in
// the name).
std::string redact_secrets_in_text(std::string_view text);

// Logs the request line `message` at info, component "rfc", with the fields
// `sql` (sql_for_log) and `sql_bytes` (the full length).
void log_sql_request(const char* message, std::string_view sql);

// Throws std::runtime_error "<field> holds a NUL byte (at byte <n>); <what>
// may not contain one" when `text` holds one: DuckDB reads the SQL it is
// handed only up to the first NUL byte, so a statement, name or path with
// one would run less than was sent, or act on another object.
void refuse_nul(const char* field, std::string_view text, const char* what);

// refuse_nul for IV_SQL, whose text is "SQL text".
void refuse_nul_in_sql(std::string_view sql);

}  // namespace quib_rev

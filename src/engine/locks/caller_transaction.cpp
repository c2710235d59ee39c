// Whether a caller's text would leave its transaction open, read from
// DuckDB's parse of it, and the end of a transaction after a failure (see
// caller_transaction.h).
#include "engine/locks/caller_transaction.h"

#include <stdexcept>
#include <string>
#include <string_view>

#include "duckdb/parser/statement/explain_statement.hpp"
#include "duckdb/parser/statement/transaction_statement.hpp"

namespace quib_rev {

const char* const kOpenTransactionRefused =
    "the SQL text leaves a transaction open (BEGIN without COMMIT or ROLLBACK); it was not run, "
    "so nothing of it is kept: a transaction cannot span calls, end it in the same text";

void rollback_quietly(duckdb::Connection& con) noexcept {
  try {
    con.Query("ROLLBACK");
  } catch (...) {
  }
}

namespace {

// Whether 'sql' may begin a transaction at all: every statement that does
// holds the keyword BEGIN or START, which DuckDB reads in any case and never
// from an escape. Texts without either (nearly all) are not parsed for the
// check.
bool may_begin_transaction(std::string_view sql) {
  const auto upper = [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  };
  const auto holds = [&](std::string_view word) {
    for (std::size_t i = 0; i + word.size() <= sql.size(); ++i) {
      std::size_t k = 0;
      while (k < word.size() && upper(sql[i + k]) == word[k]) ++k;
      if (k == word.size()) return true;
    }
    return false;
  };
  return holds("BEGIN") || holds("START");
}

// The transaction statement that 'statement' runs, if any: its own, or that
// of the statement an EXPLAIN ANALYZE runs (a plain EXPLAIN runs nothing).
const duckdb::TransactionStatement* transaction_run_by(const duckdb::SQLStatement& statement) {
  if (statement.type == duckdb::StatementType::TRANSACTION_STATEMENT) {
    return &statement.Cast<duckdb::TransactionStatement>();
  }
  if (statement.type == duckdb::StatementType::EXPLAIN_STATEMENT) {
    const auto& explain = statement.Cast<duckdb::ExplainStatement>();
    if (explain.explain_type == duckdb::ExplainType::EXPLAIN_ANALYZE && explain.stmt) {
      return transaction_run_by(*explain.stmt);
    }
  }
  return nullptr;
}

}  // namespace

// Follows the statements in order: a BEGIN opens the transaction, a COMMIT
// or ROLLBACK ends it. A text that fails on the way (a second BEGIN, a
// COMMIT without a transaction) fails when it runs, whatever this says.
bool leaves_transaction_open(duckdb::Connection& con, const std::string& sql) {
  if (!may_begin_transaction(sql)) return false;
  duckdb::vector<duckdb::unique_ptr<duckdb::SQLStatement>> statements;
  try {
    statements = con.ExtractStatements(sql);
  } catch (const std::exception&) {
    return false;  // does not parse: DuckDB runs none of it
  }
  bool open = false;
  for (const auto& statement : statements) {
    const duckdb::TransactionStatement* transaction = transaction_run_by(*statement);
    if (transaction == nullptr) continue;
    switch (transaction->info->type) {
      case duckdb::TransactionType::BEGIN_TRANSACTION:
        open = true;
        break;
      case duckdb::TransactionType::COMMIT:
      case duckdb::TransactionType::ROLLBACK:
        open = false;
        break;
      case duckdb::TransactionType::INVALID:
        break;
    }
  }
  return open;
}

void refuse_open_transaction(duckdb::Connection& con, const std::string& sql, const char* prefix) {
  if (leaves_transaction_open(con, sql)) {
    throw std::runtime_error(std::string(prefix) + kOpenTransactionRefused);
  }
}

}  // namespace quib_rev

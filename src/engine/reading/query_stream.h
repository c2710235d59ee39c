// Internal: fetching the chunks of a (streamed) DuckDB result.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "duckdb.hpp"

namespace quib_rev {

// The next chunk of 'result', or null at its end. A result that ends because
// its query failed throws "DuckDB query failed: <error>": rows read before a
// failure never pass for a complete answer.
inline std::unique_ptr<duckdb::DataChunk> fetch_chunk(duckdb::QueryResult& result) {
  std::unique_ptr<duckdb::DataChunk> chunk;
  try {
    chunk = result.Fetch();
  } catch (const std::exception& e) {
    // DuckDB's exception texts carry structured data; ErrorData gives the message.
    throw std::runtime_error("DuckDB query failed: " + duckdb::ErrorData(e).Message());
  }
  if (!chunk || chunk->size() == 0) {
    if (result.HasError()) throw std::runtime_error("DuckDB query failed: " + result.GetError());
    return nullptr;
  }
  return chunk;
}

}  // namespace quib_rev

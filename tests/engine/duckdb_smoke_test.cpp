// Proves the DuckDB dependency path: headers from the source package, the
// shared library found through the rpath, the C++ API usable.
#include <gtest/gtest.h>

#include "duckdb.hpp"

TEST(DuckDbSmoke, InMemoryDatabaseAnswersVersion) {
  duckdb::DuckDB db(nullptr);
  duckdb::Connection con(db);
  auto result = con.Query("SELECT version()");
  ASSERT_FALSE(result->HasError()) << result->GetError();
  EXPECT_EQ(result->GetValue(0, 0).ToString(), "v1.4.4");
}

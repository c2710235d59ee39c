// A caller's transaction ends with its call, end to end: the real server
// behind the gateway simulator. A text that leaves its transaction open is
// refused and writes nothing, a cursor over one holds no lock that another
// registration's write would wait for, also once the opener's connection is
// gone, and BEGIN ... COMMIT inside one call works.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "serve/json_lite.h"
#include "serve/served.h"

namespace serve_test {
namespace {

const std::string kRefused =
    "the SQL text leaves a transaction open (BEGIN without COMMIT or ROLLBACK); it was rolled back "
    "and nothing it wrote is kept: a transaction cannot span calls, end it in the same text";

std::string query_call(const std::string& sql) {
  return call_json("Z_DUCKDB_QUERY", {{"IV_SQL", sql}}, {"EV_ROWS", "EV_ROW_COUNT", "EV_ERROR"});
}

// EV_ROWS of a query that must succeed.
std::string rows_of(Served& s, const std::string& sql) {
  const Json a = s.call(query_call(sql));
  EXPECT_EQ(a["exports"]["EV_ERROR"].text, "") << sql;
  return a["exports"]["EV_ROWS"].text;
}

// Z_DUCKDB_QUERY of a text that leaves its transaction open answers an
// error instead of a success whose writes vanish; a COMMIT sent next finds
// no transaction, and a transaction the text ends itself commits. The same
// for an ingest's boot SQL: the package is not applied.
TEST(CallTransactions, ATextThatLeavesItsTransactionOpenIsRefusedAndWritesNothing) {
  Served s(1);
  ASSERT_TRUE(s.listening()) << s.server().stderr_text();
  rows_of(s, "CREATE TABLE a (i INTEGER)");

  for (const char* sql : {"BEGIN; INSERT INTO a VALUES (1)", "BEGIN; INSERT INTO a VALUES (1); SELECT * FROM a"}) {
    const Json a = s.call(query_call(sql));
    EXPECT_EQ(a["exports"]["EV_ERROR"].text, "DuckDB query failed: " + kRefused) << sql;
    EXPECT_EQ(a["exports"]["EV_ROWS"].text, "") << sql;
  }
  EXPECT_EQ(rows_of(s, "SELECT count(*) AS n FROM a"), "[{\"n\":0}]");
  EXPECT_NE(s.call(query_call("COMMIT"))["exports"]["EV_ERROR"].text.find("no transaction is active"),
            std::string::npos);

  const Json ingest = s.call(call_json(
      "Z_DUCKDB_INGEST",
      {{"IV_TARGET", "a"}, {"IV_DATA", "[{\"i\":4}]"}, {"IV_INIT_SQL", "BEGIN; INSERT INTO a VALUES (3)"}},
      {"EV_ROWS_AFFECTED", "EV_ERROR"}));
  EXPECT_EQ(ingest["exports"]["EV_ERROR"].text, "DuckDB execute failed: " + kRefused);
  EXPECT_EQ(rows_of(s, "SELECT count(*) AS n FROM a"), "[{\"n\":0}]");

  EXPECT_EQ(rows_of(s, "BEGIN; INSERT INTO a VALUES (2); COMMIT"), "[]");
  EXPECT_EQ(rows_of(s, "SELECT list(i) AS i FROM a"), "[{\"i\":\"[2]\"}]");
}

// Z_DUCKDB_OPEN of a text that leaves its transaction open is refused
// before it streams and holds nothing: the next write of its table, from
// another registration, from the opener's own and after the opener's
// connection dropped, goes ahead, and so do writes that take the
// engine-wide gate. Its UPDATE never lands. A cursor whose text ends its
// transaction itself reads as any other.
TEST(CallTransactions, ACursorOverAnOpenTransactionIsRefusedAndHoldsUpNoWrite) {
  // Calls alternate between the two registrations; the opener's connection
  // (call 2's) is dropped in the middle of call 8. The simulator's time-out
  // is a guard against hanging, not a timing check: a write held up by the
  // cursor would wait for it until the cursor's idle close (30 minutes).
  Served s(2, {}, {}, {}, {"--drop-after", "8", "--timeout", "120"});
  ASSERT_TRUE(s.listening()) << s.server().stderr_text();
  rows_of(s, "CREATE TABLE w AS SELECT range::INTEGER AS k, 0 AS a FROM range(10)");  // 1

  const Json opened = s.call(call_json("Z_DUCKDB_OPEN",  // 2
                                       {{"IV_SQL", "BEGIN; UPDATE w SET a = a + 1; SELECT * FROM w"}},
                                       {"EV_HANDLE", "EV_ERROR"}));
  EXPECT_EQ(opened["exports"]["EV_ERROR"].text, "DuckDB query failed: " + kRefused);
  EXPECT_EQ(opened["exports"]["EV_HANDLE"].text, "");

  const std::vector<std::string> writes = {
      "UPDATE w SET a = a + 10",                                   // 3: the other registration
      "UPDATE w SET a = a + 100",                                  // 4: the opener's
      "CREATE VIEW wv AS SELECT * FROM w",                         // 5: the gate
      "CREATE TABLE t (i INTEGER); INSERT INTO t VALUES (1)",      // 6: the gate
      "UPDATE w SET a = a + 1000 WHERE k < 5 RETURNING k",         // 7
  };
  for (const std::string& sql : writes) rows_of(s, sql);
  EXPECT_TRUE(s.call(call_json("STFC_CONNECTION", {{"REQUTEXT", "x"}}, {}))["dropped"].b);  // 8
  rows_of(s, "UPDATE w SET a = a + 1000 WHERE k >= 5");                                   // 9

  // BEGIN ... COMMIT inside the cursor's own text.
  const Json ended = s.call(call_json(
      "Z_DUCKDB_OPEN", {{"IV_SQL", "BEGIN; UPDATE w SET a = a + 1 WHERE k = 0; SELECT * FROM w; COMMIT"}},
      {"EV_HANDLE", "EV_ERROR"}));
  ASSERT_EQ(ended["exports"]["EV_ERROR"].text, "");
  const std::string handle = ended["exports"]["EV_HANDLE"].text;
  const Json page = s.call(
      call_json("Z_DUCKDB_FETCH", {{"IV_HANDLE", handle}}, {"EV_FETCHED", "EV_DONE", "EV_ERROR"}));
  EXPECT_EQ(page["exports"]["EV_ERROR"].text, "");
  EXPECT_EQ(page["exports"]["EV_FETCHED"].text, "10");
  s.call(call_json("Z_DUCKDB_CLOSE", {{"IV_HANDLE", handle}}, {"EV_ERROR"}));

  EXPECT_EQ(rows_of(s, "SELECT sum(a) AS s, count(*) AS n, (SELECT count(*) FROM t) AS t FROM w"),
            "[{\"s\":11101,\"n\":10,\"t\":1}]");
}

}  // namespace
}  // namespace serve_test

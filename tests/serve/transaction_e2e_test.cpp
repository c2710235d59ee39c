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
    "the SQL text leaves a transaction open (BEGIN without COMMIT or ROLLBACK); it was not run, so "
    "nothing of it is kept: a transaction cannot span calls, end it in the same text";

std::string query_call(const std::string& sql) {
  return call_json("Z_DUCKDB_QUERY", {{"IV_SQL", sql}}, {"EV_ROWS", "EV_ROW_COUNT", "EV_ERROR"});
}

// EV_ROWS of a query that must succeed.
std::string rows_of(Served& s, const std::string& sql) {
  const Json a = s.call(query_call(sql));
  EXPECT_EQ(a["exports"]["EV_ERROR"].text, "") << sql;
  return a["exports"]["EV_ROWS"].text;
}

// A text that would leave its transaction open is refused before any of it
// runs, so what the answer says is what the table holds: nothing of it,
// also not the INSERT before its BEGIN, and a caller who ends the
// transaction and sends the text again writes each row once. The same for
// Z_DUCKDB_OPEN and an ingest's boot SQL and DDL (the package is not
// applied either); a COMMIT sent next finds no transaction.
TEST(CallTransactions, ATextThatLeavesItsTransactionOpenIsRefusedAndWritesNothing) {
  Served s(1);
  ASSERT_TRUE(s.listening()) << s.server().stderr_text();
  rows_of(s, "CREATE TABLE a (i INTEGER)");
  const std::string open_text = "INSERT INTO a VALUES (1); BEGIN; INSERT INTO a VALUES (2)";

  for (const std::string& sql : {open_text, open_text + "; SELECT * FROM a"}) {
    const Json a = s.call(query_call(sql));
    EXPECT_EQ(a["exports"]["EV_ERROR"].text, "DuckDB query failed: " + kRefused) << sql;
    EXPECT_EQ(a["exports"]["EV_ROWS"].text, "") << sql;
  }
  const Json opened = s.call(call_json("Z_DUCKDB_OPEN", {{"IV_SQL", open_text + "; SELECT * FROM a"}},
                                       {"EV_HANDLE", "EV_ERROR"}));
  EXPECT_EQ(opened["exports"]["EV_ERROR"].text, "DuckDB query failed: " + kRefused);
  EXPECT_EQ(opened["exports"]["EV_HANDLE"].text, "");
  for (const char* field : {"IV_INIT_SQL", "IV_DDL"}) {
    const Json ingest = s.call(call_json(
        "Z_DUCKDB_INGEST", {{"IV_TARGET", "a"}, {"IV_DATA", "[{\"i\":4}]"}, {field, open_text}},
        {"EV_ROWS_AFFECTED", "EV_ERROR"}));
    EXPECT_EQ(ingest["exports"]["EV_ERROR"].text, "DuckDB execute failed: " + kRefused) << field;
  }
  EXPECT_EQ(rows_of(s, "SELECT count(*) AS n FROM a"), "[{\"n\":0}]");
  EXPECT_NE(s.call(query_call("COMMIT"))["exports"]["EV_ERROR"].text.find("no transaction is active"),
            std::string::npos);

  EXPECT_EQ(rows_of(s, open_text + "; COMMIT"), "[]");
  EXPECT_EQ(rows_of(s, "SELECT list(i ORDER BY i) AS i FROM a"), "[{\"i\":\"[1, 2]\"}]");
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

// A SET of a setting DuckDB keeps for the whole database (most of them) is
// the server's from then on, for every caller: one caller's
// default_collation makes another caller's keyed package match 'a' to
// 'A', and its memory_limit is everyone's. SET SESSION, and a setting
// DuckDB keeps per connection (search_path), last to the end of the text
// only: every call runs on a connection of its own, so the next call, on
// the same registration or another, has the server's setting again.
TEST(CallSettings, ASetIsEveryCallersAndASessionSettingEndsWithItsText) {
  Served s(2);  // calls go round-robin over the two registrations
  ASSERT_TRUE(s.listening()) << s.server().stderr_text();
  const std::string settings =
      "SELECT current_setting('default_collation') AS c, current_setting('memory_limit') AS m, "
      "current_setting('TimeZone') AS z, current_setting('search_path') AS p";
  const std::string before = rows_of(s, settings);                        // 1
  rows_of(s, "CREATE TABLE t (k VARCHAR, v INTEGER); INSERT INTO t VALUES ('a', 1)");  // 2
  const std::string in_text =
      rows_of(s, "SET SESSION TimeZone = 'Asia/Tokyo'; SET search_path = 'main'; " + settings);  // 3
  EXPECT_NE(in_text.find("\"z\":\"Asia/Tokyo\",\"p\":\"main\""), std::string::npos) << in_text;
  EXPECT_EQ(rows_of(s, settings), before);  // 4: the other registration
  EXPECT_EQ(rows_of(s, settings), before);  // 5: the same registration as 3

  rows_of(s, "SET default_collation = 'nocase'; SET memory_limit = '1GB'");  // 6
  const Json upsert = s.call(call_json(                                        // 7
      "Z_DUCKDB_INGEST",
      {{"IV_TARGET", "t"}, {"IV_DATA", "[{\"k\":\"A\",\"v\":2}]"}, {"IV_MODE", "UPSERT"}, {"IV_KEYS", "k"}},
      {"EV_ROWS_AFFECTED", "EV_ERROR"}));
  EXPECT_EQ(upsert["exports"]["EV_ERROR"].text, "");
  EXPECT_EQ(rows_of(s, "SELECT k, v FROM t"), "[{\"k\":\"a\",\"v\":2}]");  // 8
  for (int call = 9; call <= 10; ++call) {  // both registrations
    EXPECT_EQ(rows_of(s, "SELECT current_setting('default_collation') AS c, "
                         "current_setting('memory_limit') AS m"),
              "[{\"c\":\"nocase\",\"m\":\"953.6 MiB\"}]");
  }
}

}  // namespace
}  // namespace serve_test

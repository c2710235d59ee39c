// The ingest's input decoders without a database: the compressed payload
// envelope (both inflaters) and the JSON rows reader.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/formats.h"
#include "ingest/ingest_test_util.h"

namespace quib_rev {
namespace {

using ingest_test::bxml;
using ingest_test::gzip;
using ingest_test::qubz;

std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

// A table large enough for several 1 MiB inflate steps.
std::string big_table() {
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < 40000; ++i) {
    rows.push_back({std::to_string(i), "material " + std::to_string(i * 7919), "2024-02-29"});
  }
  return bxml({"ID", "MAKTX", "DATUM"}, rows);
}

TEST(PayloadEnvelope, RecognisesTheThreeForms) {
  EXPECT_TRUE(has_envelope_magic("QUBZ"));
  EXPECT_FALSE(has_envelope_magic("QUB"));
  EXPECT_FALSE(has_envelope_magic("qubz...."));
  EXPECT_TRUE(is_compressed_payload("QUBZ"));
  EXPECT_TRUE(is_compressed_payload(std::string("\x1f\x8b", 2)));
  EXPECT_FALSE(is_compressed_payload(std::string("\x1f", 1)));
  EXPECT_FALSE(is_compressed_payload("BXML"));
  EXPECT_FALSE(is_compressed_payload(""));
}

// Every case goes through both inflaters: the fast one must give the same
// bytes and the same texts as the streaming one it falls back to.
TEST(PayloadEnvelope, InflatesOrFailsWithTheExactText) {
  const std::string table = bxml({"A", "B"}, {{"1", "x"}, {"2", "y"}});
  const std::string big = big_table();
  const std::string zeros(5 << 20, '\0');  // far above the first size guess
  const std::string gz = gzip(table);
  const std::string gz_big = gzip(big);
  const std::string prefix = "payload inflate failed: ";
  struct Case {
    const char* name;
    std::string input;
    std::size_t limit;
    std::string want;   // inflated bytes when 'error' is empty
    std::string error;
  };
  const std::vector<Case> cases = {
      {"plain", table, 10, table, ""},
      {"qubz", qubz(table), 1 << 20, table, ""},
      {"gzip", gz, 1 << 20, table, ""},
      {"qubz, several steps", qubz(big), std::size_t{1} << 30, big, ""},
      {"gzip, several steps", gz_big, std::size_t{1} << 30, big, ""},
      {"qubz, ratio above the guess", qubz(zeros), std::size_t{1} << 30, zeros, ""},
      {"qubz of nothing", qubz(""), 10, "", ""},
      {"exactly the limit", qubz(big), big.size(), big, ""},
      {"one byte over the limit", qubz(big), big.size() - 1, "",
       prefix + "inflated size exceeds the limit"},
      {"gzip over a small limit", gz, 10, "", prefix + "inflated size exceeds the limit"},
      {"corrupt deflate", std::string("QUBZ\xff\xff\xff\xff", 8), 1 << 20, "",
       prefix + "invalid block type"},
      {"corrupt gzip header", std::string("\x1f\x8b\x07\x00", 4) + std::string(20, 'x'), 1 << 20,
       "", prefix + "unknown compression method"},
      {"gzip cut short", gz.substr(0, gz.size() / 2), 1 << 20, "", prefix + "truncated stream"},
      {"gzip without its trailer", gz.substr(0, gz.size() - 4), 1 << 20, "",
       prefix + "truncated stream"},
      {"magic alone", "QUBZ", 1 << 20, "", prefix + "truncated stream"},
      {"gzip and a stray byte", gz + "x", 1 << 20, "",
       prefix + "trailing data after the compressed stream"},
      {"qubz and a stray byte", qubz(table) + "x", 1 << 20, "",
       prefix + "trailing data after the compressed stream"},
      {"two gzip members", gz + gz, 1 << 20, "",
       prefix + "trailing data after the compressed stream"},
  };
  for (const Case& c : cases) {
    for (auto* inflate : {&inflate_payload, &inflate_payload_zlib}) {
      const char* which = inflate == &inflate_payload ? "inflate_payload" : "zlib";
      InflateBuffer buffer;
      if (c.error.empty()) {
        std::string_view out;
        ASSERT_NO_THROW(out = inflate(c.input, c.limit, buffer)) << c.name << " " << which;
        EXPECT_TRUE(out == c.want) << c.name << " " << which << ": " << out.size() << " bytes";
      } else {
        EXPECT_EQ(error_of([&] { inflate(c.input, c.limit, buffer); }), c.error)
            << c.name << " " << which;
      }
    }
  }
}

// Whatever a package inflates to, the output buffer grows to the limit plus
// one byte (in whole pages) at most before the package is refused; and one
// buffer serves package after package, keeping its memory: a package that
// fits is inflated where the one before was, without growing the buffer.
TEST(PayloadEnvelope, OutputStaysWithinTheLimitAndIsReused) {
  const std::size_t page = 4096;
  const std::string zeros(8 << 20, '\0');  // deflate packs it about 1000 to 1
  const std::string big = big_table();
  struct Case {
    const char* name;
    std::string input;
    std::size_t limit;
  };
  const std::vector<Case> over = {
      {"qubz of zeros", qubz(zeros), 1 << 20},
      {"gzip of zeros", gzip(zeros), 1 << 20},
      {"qubz of a table", qubz(big), 100000},
      {"gzip of a table", gzip(big), 100000},
      {"a tiny limit", qubz(big), 10},
  };
  for (const Case& c : over) {
    for (auto* inflate : {&inflate_payload, &inflate_payload_zlib}) {
      InflateBuffer buffer;
      EXPECT_EQ(error_of([&] { inflate(c.input, c.limit, buffer); }),
                "payload inflate failed: inflated size exceeds the limit")
          << c.name;
      EXPECT_LE(buffer.capacity(), c.limit + 1 + page) << c.name;
    }
  }

  InflateBuffer buffer;
  const std::string packed = qubz(big);
  const std::string_view first = inflate_payload(packed, std::size_t{1} << 30, buffer);
  ASSERT_EQ(first, big);
  const char* at = buffer.data();
  const std::size_t capacity = buffer.capacity();
  for (const std::string& next : {qubz(big), gzip(big), qubz(big.substr(0, big.size() / 2))}) {
    const std::string_view out = inflate_payload(next, std::size_t{1} << 30, buffer);
    EXPECT_EQ(out.data(), at);
    EXPECT_EQ(buffer.capacity(), capacity);
    EXPECT_TRUE(out == big || out == big.substr(0, big.size() / 2));
  }
  // A plain package is read where it is.
  EXPECT_EQ(inflate_payload(big, 10, buffer).data(), big.data());
  buffer.trim(page);
  EXPECT_EQ(buffer.capacity(), page);
  buffer.trim(0);
  EXPECT_EQ(buffer.capacity(), 0u);
  EXPECT_EQ(buffer.data(), nullptr);
}

// The reader then sees the inflated table, and a plain package that is no
// table fails with the text the ABAP client looks for.
TEST(PayloadEnvelope, InflatedPackagesReadAsTables) {
  const std::string table = bxml({"A", "B"}, {{"1", "x"}, {"2", ""}});
  for (const std::string& package : {table, qubz(table), gzip(table)}) {
    std::vector<std::string> cols;
    std::vector<std::string> cells;
    InflateBuffer buffer;
    read_bxml_table(
        inflate_payload(package, 1 << 20, buffer), [&](const std::vector<std::string>& c) { cols = c; },
        [&](const std::vector<BxmlCell>& row) {
          for (const BxmlCell& cell : row) cells.push_back(cell ? std::string(*cell) : "<none>");
        });
    EXPECT_EQ(cols, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(cells, (std::vector<std::string>{"1", "x", "2", "<none>"}));
  }
  EXPECT_EQ(error_of([] { read_bxml_table("XXXXXX", nullptr, nullptr); }),
            "sXML: missing BXML magic");
}

// A package held to be binary sXML ends as soon as its first four inflated
// bytes are not the magic: a 1 MB bomb of a gigabyte of zeros is refused
// with the reader's text having taken no room for its output (nothing
// reserved, nothing held against a budget), in either form. Tables, and
// outputs too short for the check, inflate as before.
TEST(PayloadEnvelope, ABombEndsAtItsFirstBytes) {
  for (bool gz : {false, true}) {
    const std::string bomb = ingest_test::zero_bomb(1024, gz);
    EXPECT_LT(bomb.size(), std::size_t{1100} << 10);
    InflateBudget budget;
    InflateLease lease(budget, std::size_t{8} << 30);
    InflateBuffer buffer;
    EXPECT_EQ(error_of([&] {
                inflate_package(bomb, InflateRules{std::size_t{8} << 30, true, &lease}, buffer);
              }),
              "sXML: missing BXML magic")
        << gz;
    EXPECT_EQ(buffer.capacity(), 0u) << gz;
    EXPECT_EQ(budget.peak(), 0u) << gz;
  }
  const std::string table = big_table();
  for (const std::string& package : {qubz(table), gzip(table)}) {
    InflateBuffer buffer;
    EXPECT_TRUE(inflate_package(package, InflateRules{1 << 30, true, nullptr}, buffer) == table);
  }
  for (const std::string& text : {std::string(), std::string("BX"), std::string("XML")}) {
    InflateBuffer buffer;
    EXPECT_EQ(inflate_package(qubz(text), InflateRules{1 << 30, true, nullptr}, buffer), text);
  }
  // Not compressed: the reader's own check stands.
  InflateBuffer buffer;
  EXPECT_EQ(inflate_package("XXXXXX", InflateRules{1 << 30, true, nullptr}, buffer), "XXXXXX");
}

// Packages inflating at once share one budget: while one package holds its
// inflated bytes, another that does not fit beside it is refused with the
// budget's own text (not one the ABAP client answers with an uncompressed
// resend), and nothing is ever held past the budget; once the first package
// is done, the second fits. A budget of exactly a package's size holds it;
// a package over the per-package limit still fails with the limit's text
// when the budget is no larger than the limit.
TEST(PayloadEnvelope, PackagesAtOnceShareOneBudget) {
  const std::string table = big_table();
  const std::size_t budget_bytes = table.size() * 3 / 2;
  for (const std::string& package : {qubz(table), gzip(table)}) {
    InflateBudget budget;
    InflateBuffer first_buffer, second_buffer;
    auto first = std::make_unique<InflateLease>(budget, budget_bytes);
    EXPECT_TRUE(inflate_package(package, InflateRules{1 << 30, true, first.get()}, first_buffer) ==
                table);
    EXPECT_EQ(first->held(), table.size());
    InflateLease second(budget, budget_bytes);
    const std::string refused = error_of(
        [&] { inflate_package(package, InflateRules{1 << 30, true, &second}, second_buffer); });
    EXPECT_EQ(refused.rfind("inflate budget exceeded: the " + std::to_string(budget_bytes) +
                                " bytes that packages may inflate to at once are taken (",
                            0),
              0u)
        << refused;
    EXPECT_EQ(refused.find("payload inflate failed"), std::string::npos);
    EXPECT_EQ(refused.find("missing BXML magic"), std::string::npos);
    EXPECT_LE(budget.peak(), budget_bytes);
    first.reset();
    EXPECT_EQ(budget.in_use(), second.held());
    EXPECT_TRUE(inflate_package(package, InflateRules{1 << 30, true, &second}, second_buffer) ==
                table);
    EXPECT_LE(budget.peak(), budget_bytes);

    InflateBudget own;
    InflateLease alone(own, table.size() - 1);
    InflateBuffer buffer;
    EXPECT_EQ(error_of([&] {
                inflate_package(package, InflateRules{table.size() - 1, true, &alone}, buffer);
              }),
              "payload inflate failed: inflated size exceeds the limit");
  }
  // A budget of exactly a package's size is enough for it, also where the
  // streaming inflater decides (a package that packs far better than 8:1).
  const std::string repetitive = bxml({"A"}, std::vector<std::vector<std::string>>(
                                                 20000, {std::string(50, 'x')}));
  for (const std::string& t : {table, repetitive}) {
    for (const std::string& package : {qubz(t), gzip(t)}) {
      InflateBudget budget;
      InflateLease exact(budget, t.size());
      InflateBuffer buffer;
      EXPECT_TRUE(inflate_package(package, InflateRules{1 << 30, true, &exact}, buffer) == t);
    }
  }
}

// The pool's buffers stay counted in the budget while they are kept between
// packages (the bytes written into them, at most 'keep' each), and give way
// when a package needs their room; released, they hold nothing.
TEST(InflatePool, KeptBuffersCountInTheBudgetAndGiveWayToPackages) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // 2 MiB of zeros after an empty table: 2 MiB and a few bytes inflated.
  const std::string package = ingest_test::zero_bomb(2, false, bxml({"A"}, {}));
  InflateBudget budget;
  InflatePool pool(budget, kMiB);
  {
    InflatePool::Use a = pool.take(8 * kMiB);
    InflatePool::Use b = pool.take(8 * kMiB);
    for (InflatePool::Use* u : {&a, &b}) {
      EXPECT_GT(inflate_package(package, u->rules(1 << 30), u->buffer()).size(), 2 * kMiB);
    }
  }
  EXPECT_EQ(pool.kept(), 2 * kMiB);  // cut to 'keep' each
  EXPECT_EQ(budget.in_use(), 2 * kMiB);

  // Another package holds 2.5 MiB of a 5 MiB budget; one that takes a kept
  // buffer (1 MiB held) needs the other kept buffer's room to inflate.
  InflateLease other(budget, 5 * kMiB);
  ASSERT_EQ(other.hold_up_to(5 * kMiB / 2), 5 * kMiB / 2);
  {
    InflatePool::Use c = pool.take(5 * kMiB);
    EXPECT_EQ(c.lease().held(), kMiB);
    EXPECT_GT(inflate_package(package, c.rules(1 << 30), c.buffer()).size(), 2 * kMiB);
    EXPECT_EQ(pool.kept(), 0u);
    EXPECT_LE(budget.peak(), 5 * kMiB);
  }
  EXPECT_EQ(pool.kept(), kMiB);
  EXPECT_EQ(budget.in_use(), kMiB + 5 * kMiB / 2);
  EXPECT_EQ(pool.release_unused(), kMiB);
  EXPECT_EQ(budget.in_use(), 5 * kMiB / 2);
  EXPECT_EQ(pool.kept(), 0u);
}

// ---------------------------------------------------------------------------
// JSON rows

std::string describe(const std::vector<JsonRow>& rows) {
  std::string out;
  for (const JsonRow& row : rows) {
    out += "{";
    for (const JsonField& f : row) {
      out += f.key + "=" + (f.is_null ? "null" : f.is_string ? "'" + f.value + "'" : f.value) + ";";
    }
    out += "}";
  }
  return out;
}

TEST(JsonRows, ReadsRowsOfFlatObjects) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"[]", ""},
      {" [ ] ", ""},
      {"[{}]", "{}"},
      {"[{\"a\":1,\"b\":\"x\",\"c\":null,\"d\":true,\"e\":false}]",
       "{a=1;b='x';c=null;d=true;e=false;}"},
      {"\n[ {\"a\" : -0.5 } ,\t{\"a\":1e5},{\"a\":0},{\"a\":12.25E-3}]xyz",
       "{a=-0.5;}{a=1e5;}{a=0;}{a=12.25E-3;}"},
      {"[{\"a\":1,\"a\":2}]", "{a=1;a=2;}"},
      {"[{\"s\":\"O'Brien \\\"q\\\" \\\\ \\/ \\b\\f\\n\\r\\t\"}]",
       "{s='O'Brien \"q\" \\ / \b\f\n\r\t';}"},
      {"[{\"u\":\"\\u0041\\u00e9\\u20AC\\ud83d\\ude00\"}]",
       "{u='A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80';}"},
      // Characters outside the BMP: a surrogate pair is one character of
      // four UTF-8 bytes, the lowest and the highest of them too.
      {"[{\"\\uD83D\\uDE00k\":\"x\\ud800\\udc00y\\udbff\\udfff\"}]",
       "{\xf0\x9f\x98\x80k='x\xf0\x90\x80\x80y\xf4\x8f\xbf\xbf';}"},
      {"[{\"raw\":\"\xc3\xa9\x01\"}]", "{raw='\xc3\xa9\x01';}"},
  };
  for (const auto& c : cases) {
    std::vector<JsonRow> rows;
    ASSERT_NO_THROW(rows = parse_json_rows(c.text)) << c.text;
    EXPECT_EQ(describe(rows), c.want) << c.text;
  }
  const std::vector<JsonRow> rows = parse_json_rows("[{\"a\":\"\",\"b\":null}]");
  EXPECT_TRUE(rows[0][0].is_string);
  EXPECT_FALSE(rows[0][0].is_null);
  EXPECT_TRUE(rows[0][1].is_null);
  EXPECT_FALSE(rows[0][1].is_string);
}

// What the text of a lone surrogate goes on with.
#define LONE_TAIL                                                                          \
  ": a character beyond U+FFFF is escaped as a high surrogate (\\ud800 to \\udbff) followed " \
  "by a low one (\\udc00 to \\udfff)"

// Offsets are those after the last byte consumed. Number tokens that are not
// JSON numbers never get through: their text is later written into SQL.
TEST(JsonRows, ErrorsNameTheOffsetAndTheFault) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "0: expected '['"},
      {"  {", "3: expected '['"},
      {"[1]", "2: expected '{'"},
      {"[{}", "3: expected ',' or ']'"},
      {"[{} {}]", "5: expected ',' or ']'"},
      {"[{\"a\":1", "7: expected ',' or '}'"},
      {"[{\"a\":1 \"b\":2}]", "9: expected ',' or '}'"},
      {"[{\"a\":1;DROP TABLE t}]", "8: expected ',' or '}'"},
      {"[{a:1}]", "3: expected string"},
      {"[{\"a\" 1}]", "7: expected ':'"},
      {"[{\"a\":\"xy", "9: unterminated string"},
      {"[{\"a\":\"x\\", "9: bad escape"},
      {"[{\"a\":\"\\q\"}]", "9: bad escape char"},
      {"[{\"a\":\"\\u12", "9: bad \\u"},
      {"[{\"a\":\"\\u12g4\"}]", "12: bad hex"},
      // A surrogate that is not half of a pair.
      {"[{\"a\":\"\\ud83d\"}]", "13: lone surrogate \\ud83d" LONE_TAIL},
      {"[{\"a\":\"\\ud83dx\"}]", "13: lone surrogate \\ud83d" LONE_TAIL},
      {"[{\"a\":\"\\ud83d\\n\"}]", "13: lone surrogate \\ud83d" LONE_TAIL},
      {"[{\"a\":\"\\ud83d\\u0041\"}]", "19: lone surrogate \\ud83d" LONE_TAIL},
      {"[{\"a\":\"\\ud83d\\ud83d\\ude00\"}]", "19: lone surrogate \\ud83d" LONE_TAIL},
      {"[{\"a\":\"\\ude00\\ud83d\"}]", "13: lone surrogate \\ude00" LONE_TAIL},
      {"[{\"a\":\"\\uDFFF\"}]", "13: lone surrogate \\udfff" LONE_TAIL},
      {"[{\"a\":\"\\ud83d\\u12", "15: bad \\u"},
      {"[{\"a\":nul}]", "9: bad literal"},
      {"[{\"a\":truex}]", "11: bad literal"},
      {"[{\"a\":[1]}]", "6: bad value"},
      {"[{\"a\":{}}]", "6: bad value"},
      {"[{\"a\":", "6: bad value"},
      {"[{\"a\":--1}]", "9: bad number"},
      {"[{\"a\":1--}]", "9: bad number"},
      {"[{\"a\":-}]", "7: bad number"},
      {"[{\"a\":+1}]", "8: bad number"},
      {"[{\"a\":01}]", "8: bad number"},
      {"[{\"a\":1.}]", "8: bad number"},
      {"[{\"a\":.5}]", "8: bad number"},
      {"[{\"a\":1e}]", "8: bad number"},
      {"[{\"a\":1e+-2}]", "11: bad number"},
      {"[{\"a\":1.2.3}]", "11: bad number"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { parse_json_rows(c.text); }),
              std::string("JSON parse error at ") + c.error)
        << c.text;
  }
}

}  // namespace
}  // namespace quib_rev

// Binary sXML writer and reader: byte fixtures, round trips, error texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/formats/formats.h"
#include "engine_test_util.h"

namespace quib_rev {
namespace {

// Checks the binary sXML writer and reader against each other and against byte strings built by
// hand, so that a mistake both sides share still shows. The writer tests compare hex dumps of
// whole documents, parts or single encodings with the expected bytes. The reader tests feed
// written, cut or hand-made documents to read_bxml_table and look at the rows delivered and the
// exact error text. Most go through two helpers: read_all collects columns and rows into a Table,
// and read_error reduces a read to its error message. Expected bytes build on preamble(), whose
// name definitions decide that rows use index 8 and columns start at 9.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

std::string hex_of(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: where plain char is signed, a byte from 0x80 up would be negative
  // and c >> 4 would index before kHex.
  for (unsigned char c : s) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

const std::string kAsxUri = "http://www.sap.com/abapxml";

// Each 0x2B defines a name, and names are numbered in the order they appear, from 2: the prefix is
// 2, the URI 3, abap 4, version 5, values 6 and DATA 7. The next one, item, therefore gets 8, and
// column position p gets p + 9. A name added here would shift every index used in the tests below.
// Three elements stay open at the end: abap, values and DATA.
std::string preamble() {
  std::string p = "BXML";
  p += bytes({0x3F, 3}) + "VER" + bytes({3}) + "0.7";
  p += bytes({0x3F, 3}) + "ENC" + bytes({5}) + "utf-8";
  p += bytes({0x2B, 3}) + "asx";
  // 26 is the byte length of kAsxUri, written by hand; changing the URI means changing this number
  // and the 106 checked below.
  p += bytes({0x2B, 26}) + kAsxUri;
  p += bytes({0x3A, 2, 3});
  p += bytes({0x2B, 4}) + "abap" + bytes({0x3C, 4, 2});
  p += bytes({0x2B, 7}) + "version" + bytes({0x40, 5, 1, 0x41, 3}) + "1.0";
  p += bytes({0x2B, 6}) + "values" + bytes({0x3C, 6, 2});
  p += bytes({0x2B, 4}) + "DATA" + bytes({0x3C, 7, 1});
  return p;
}

// A cell without text is nullopt, which keeps it apart from a cell whose text is empty.
struct Table {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

// Reads a whole document through both callbacks. Errors of the reader pass through to the caller,
// and the rows gathered up to then are lost, so tests that count rows before a failure call
// read_bxml_table themselves.
Table read_all(const std::string& doc) {
  Table t;
  int column_calls = 0;
  read_bxml_table(
      doc,
      [&](const std::vector<std::string>& cols) {
        ++column_calls;
        t.columns = cols;
      },
      [&](const std::vector<BxmlCell>& cells) {
        std::vector<std::optional<std::string>> row;
        for (const BxmlCell& c : cells) {
          // Copies the text, so the Table does not depend on the reader's buffers once the
          // callback has returned.
          row.push_back(c ? std::optional<std::string>(std::string(*c)) : std::nullopt);
        }
        t.rows.push_back(std::move(row));
      });
  // At most one, not exactly one: a document without rows gives no columns call.
  EXPECT_LE(column_calls, 1);
  return t;
}

// Catches just std::runtime_error, the type the reader's own errors have; anything else escapes
// and fails the test. The fallback text makes an accepted document show up as a plain mismatch.
std::string read_error(const std::string& doc) {
  try {
    read_all(doc);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

using test::write_doc;

TEST(BxmlWriter, PreambleIsTheFixed106Bytes) {
  std::string p = preamble();
  ASSERT_EQ(p.size(), 106u);
  std::string doc = write_doc({"A"}, {});
  // With no rows, not even column A is defined: names are written with the first row, so the three
  // closes follow the preamble directly.
  EXPECT_EQ(hex_of(doc), hex_of(p + ">>>"));
}

TEST(BxmlWriter, OneRowTableByteForByte) {
  std::string doc = write_doc({"A"}, {{std::string("x")}});
  // The row defines item (index 8) and opens it, then defines A (index 9) just before opening its
  // cell. The five closes end the cell, the row, DATA, values and abap.
  std::string expected = preamble() + bytes({0x2B, 4}) + "item" + bytes({0x3C, 8, 1}) +
                         bytes({0x2B, 1, 0x41}) + bytes({0x3C, 9, 1}) + bytes({0x54, 1, 0x78}) +
                         bytes({0x3E, 0x3E, 0x3E, 0x3E, 0x3E});
  EXPECT_EQ(hex_of(doc), hex_of(expected));
}

TEST(BxmlWriter, SecondRowRepeatsNoDefinitions) {
  std::string doc = write_doc({"A", "B"}, {{std::string("1"), std::string("2")},
                                           {std::string("3"), std::nullopt}});
  std::string second = bytes({0x3C, 8, 1, 0x3C, 9, 1, 0x54, 1, '3', 0x3E, 0x3C, 10, 1, 0x3E, 0x3E});
  ASSERT_GE(doc.size(), second.size() + 3);
  // Takes the bytes just before the three closing bytes of the document, which is where the last
  // row ends.
  EXPECT_EQ(hex_of(doc.substr(doc.size() - second.size() - 3, second.size())), hex_of(second));
  // Only the first row defines names.
  EXPECT_EQ(std::count(doc.begin() + 106, doc.end(), '+'), 3);
}

TEST(BxmlWriter, TwoByteNameIndices) {
  // Column position 119 is index 128, position 4086 index 4095.
  std::vector<std::string> cols(4087);
  for (std::size_t i = 0; i < cols.size(); ++i) cols[i] = "C" + std::to_string(i);
  BxmlWriter w(cols);
  w.begin_row();
  w.end_row();
  w.begin_row();  // second row: no name definitions in the way
  // Finished with its second row still open, so the document ends in that row's opening tag and
  // the three closes. The second writer repeats the same steps and then adds two cells, which
  // makes those cells the sole difference.
  std::string before = w.finish();
  BxmlWriter w2(cols);
  w2.begin_row();
  w2.end_row();
  w2.begin_row();
  w2.add_cell(119, nullptr, 0);
  w2.add_cell(4086, nullptr, 0);
  std::string after = w2.finish();
  // The new cells start where the three closes of the shorter document began, hence the - 3.
  std::string added = after.substr(before.size() - 3, after.size() - before.size());
  // An index from 128 up takes two bytes: 0xC0 plus the high six bits, then 0x80 plus the low six.
  // 128 = 2 * 64 + 0 gives C2 80, and 4095 = 63 * 64 + 63 gives FF BF. That differs from chunk
  // lengths, where values from 0x800 up go to three bytes.
  EXPECT_EQ(hex_of(added), "3CC280013E3CFFBF013E");
}

TEST(BxmlWriter, NullAndEmptyAreWrittenAlikeAndReadAsNoText) {
  std::string empty;
  std::string doc = write_doc({"A", "B"}, {{std::nullopt, empty}});
  // Both cells are an open followed at once by a close, with no 'T' chunk between; the definition
  // of B sits between them because this is the first row.
  std::string cells = bytes({0x3C, 9, 1, 0x3E}) + bytes({0x2B, 1, 'B'}) + bytes({0x3C, 10, 1, 0x3E});
  EXPECT_NE(doc.find(bytes({0x2B, 1, 'A'}) + cells), std::string::npos);
  Table t = read_all(doc);
  ASSERT_EQ(t.rows.size(), 1u);
  EXPECT_EQ(t.rows[0][0], std::nullopt);
  EXPECT_EQ(t.rows[0][1], std::nullopt);
}

// Lengths use the UTF-8 bit layout, stretched to six bytes for large values. 1026 = 16 * 64 + 2
// becomes 0xC0 + 16 = D0 and 0x80 + 2 = 82. The cases sit on both sides of the borders where a
// further byte is needed.
TEST(BxmlWriter, ChunkLengthsAndChunkBorders) {
  struct Case {
    std::uint32_t value;
    std::string hex;
  } cases[] = {
      {0, "00"},          {0x7F, "7F"},           {0x80, "C280"},         {1026, "D082"},
      {0x7FF, "DFBF"},    {0x800, "E0A080"},      {0xFFFF, "EFBFBF"},     {0x10000, "F0908080"},
      {0x1FFFFF, "F7BFBFBF"}, {0x200000, "F888808080"}, {0x4000000, "FC8480808080"},
  };
  for (const Case& c : cases) {
    std::string buf;
    append_bxml_length(buf, c.value);
    EXPECT_EQ(hex_of(buf), c.hex) << c.value;
  }
  // 1023 ASCII bytes and a three-byte character: one chunk of 1026 bytes.
  std::string text(1023, 'a');
  text += "\xE2\x82\xAC";
  std::string buf;
  append_bxml_text(buf, text.data(), text.size());
  // The character starts at byte 1023 and would be cut at 1024, so the chunk runs on to its end
  // instead.
  EXPECT_EQ(hex_of(buf.substr(0, 3)), "54D082");
  EXPECT_EQ(buf.size(), 3 + 1026u);
  // 3000 ASCII bytes: 1024 + 1024 + 952.
  std::string long_text(3000, 'z');
  buf.clear();
  append_bxml_text(buf, long_text.data(), long_text.size());
  // Each chunk has three bytes of head, 'T' and a two-byte length, so the second starts at 3 +
  // 1024 = 1027 and the third at 2054. The last length is 952 = 14 * 64 + 56, written CE B8.
  EXPECT_EQ(hex_of(buf.substr(0, 3)), "54D080");
  EXPECT_EQ(hex_of(buf.substr(1027, 3)), "54D080");
  EXPECT_EQ(hex_of(buf.substr(2054, 3)), "54CEB8");
  EXPECT_EQ(buf.size(), 3000u + 9);
}

// A document joined from parts written apart (with reused scratch memory)
// is byte for byte the document written in one go.
TEST(BxmlWriter, PartsJoinIntoTheSameDocument) {
  std::vector<std::string> cols = {"ID", "NAME"};
  std::vector<std::vector<std::optional<std::string>>> rows;
  // The names grow from 0 to 1800 bytes, so the rows cover an empty text, short ones and, from row
  // 4 on, texts of more than one chunk.
  for (int i = 0; i < 7; ++i) rows.push_back({std::to_string(i), std::string(i * 300, 'n')});
  std::string whole = write_doc(cols, rows);

  BxmlWriter doc(cols);
  std::string scratch(5000, '#');  // stale bytes must not leak into a part
  // Gives parts of 3, 3 and 1 rows, so the last one is not full.
  for (std::size_t start = 0; start < rows.size(); start += 3) {
    // Only the part holding the document's first row may define names, and so only it needs the
    // columns; a definition in a later part would make the joined bytes differ from the whole.
    BxmlWriter part = BxmlWriter::rows_only(start == 0 ? cols : std::vector<std::string>(),
                                            start == 0, std::move(scratch));
    std::int64_t n = 0;
    for (std::size_t r = start; r < rows.size() && r < start + 3; ++r, ++n) {
      part.begin_row();
      for (std::size_t c = 0; c < 2; ++c) part.add_cell(c, rows[r][c]->data(), rows[r][c]->size());
      part.end_row();
    }
    // Hands the buffer back for the next part. It must be appended before the next round moves it
    // away again.
    scratch = part.take_rows();
    // The count goes along with the bytes so that doc.rows() adds up to 7.
    doc.append_rows(scratch, n);
  }
  EXPECT_EQ(doc.rows(), 7);
  EXPECT_EQ(hex_of(doc.finish()), hex_of(whole));
}

TEST(BxmlWriter, DecodeHexStopsBeforeALoneDigit) {
  EXPECT_EQ(decode_hex("4142a"), "AB");
  EXPECT_EQ(decode_hex("ff00"), bytes({0xFF, 0}));
  EXPECT_EQ(decode_hex(""), "");
}

// Random tables, multi-byte UTF-8 across chunk borders included.
TEST(BxmlRoundTrip, RandomTables) {
  // The fixed seed makes every run build the same tables, so the round, row and column printed on
  // a failure can be found again.
  std::mt19937 rng(1234);
  // '<', '>' and 'T' are also token bytes. Inside a text they must be passed over by the chunk
  // length and not be taken for tokens.
  const std::vector<std::string> pieces = {"a", "Z", "\xC3\xA4", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                           "<", ">", "T", "\x00", "\x7F"};
  for (int round = 0; round < 60; ++round) {
    std::size_t ncols = 1 + rng() % 140;  // past 119: two-byte indices
    std::vector<std::string> cols;
    for (std::size_t i = 0; i < ncols; ++i) cols.push_back("COL" + std::to_string(i));
    std::vector<std::vector<std::optional<std::string>>> rows(rng() % 6);
    for (auto& row : rows) {
      for (std::size_t i = 0; i < ncols; ++i) {
        if (rng() % 7 == 0) {
          row.push_back(std::nullopt);
          continue;
        }
        // About one text in five is 900 to 3299 bytes long, enough to reach across chunk borders;
        // the others ask for 0 to 19. The loop below may overshoot by up to three bytes, since it
        // adds whole characters.
        std::size_t len = rng() % 5 == 0 ? 900 + rng() % 2400 : rng() % 20;
        std::string v;
        while (v.size() < len) v += pieces[rng() % pieces.size()];
        row.push_back(v);
      }
    }
    std::string doc = write_doc(cols, rows);
    Table t = read_all(doc);
    // Names are written with the first row, so a table without rows reads back without its columns
    // too.
    if (rows.empty()) {
      EXPECT_TRUE(t.columns.empty());
      EXPECT_TRUE(t.rows.empty());
      continue;
    }
    EXPECT_EQ(t.columns, cols);
    ASSERT_EQ(t.rows.size(), rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      for (std::size_t i = 0; i < ncols; ++i) {
        // Empty texts come back as cells without text, like NULL.
        std::optional<std::string> want = rows[r][i];
        if (want && want->empty()) want.reset();
        ASSERT_EQ(t.rows[r][i], want) << "round " << round << " row " << r << " col " << i;
      }
    }
  }
}

TEST(BxmlReader, ChunksNeverSplitACharacter) {
  std::string text;
  for (int i = 0; i < 700; ++i) text += "\xE2\x82\xAC";  // 2100 bytes of 3-byte characters
  std::string buf;
  append_bxml_text(buf, text.data(), text.size());
  // Walk the chunks: each starts on a character boundary.
  std::size_t pos = 0;
  std::string joined;
  // Decodes lengths of one or two bytes, enough for chunks under 2048 bytes. The 2100 bytes here
  // come as 1026, 1026 and 48: 1024 is no multiple of 3, so a full chunk ends after 342
  // characters.
  while (pos < buf.size()) {
    ASSERT_EQ(buf[pos], 'T');
    unsigned char b0 = buf[pos + 1], b1 = buf[pos + 2];
    std::size_t head = b0 < 0x80 ? 2 : 3;
    std::size_t len = b0 < 0x80 ? b0 : ((b0 & 0x1F) << 6 | (b1 & 0x3F));
    std::string chunk = buf.substr(pos + head, len);
    // A byte of the form 10xxxxxx continues a character, so finding one first would mean the
    // border fell inside it.
    EXPECT_NE(static_cast<unsigned char>(chunk[0]) & 0xC0, 0x80);
    joined += chunk;
    pos += head + len;
  }
  EXPECT_EQ(joined, text);
}

TEST(BxmlReader, ErrorTexts) {
  std::string doc = write_doc({"A"}, {{std::string("x")}});
  // 0x85 has the form of a continuation byte and cannot start a length. In the next document 0xC2
  // promises one continuation byte, and 0x41 is not of that form.
  std::string bad_lead = preamble() + bytes({0x54, 0x85, 0x00});
  std::string bad_cont = preamble() + bytes({0x54, 0xC2, 0x41});
  // Two texts tell the cuts apart: "unexpected end of input" when a token, index or length byte is
  // due and there is none, or elements are still open; "truncated content" when fewer bytes remain
  // than a known length asks for.
  struct Case {
    std::string name;
    std::string input;
    std::string error;
  } cases[] = {
      {"three bytes", "BXM", "sXML: truncated content"},
      {"compressed envelope", "QUBZ" + bytes({0x78, 0x9C, 0x03, 0x00}), "sXML: missing BXML magic"},
      {"name length missing", "BXML+", "sXML: unexpected end of input"},
      {"name cut", "BXML" + bytes({0x2B, 5}) + "ab", "sXML: truncated content"},
      {"open without index", "BXML<", "sXML: unexpected end of input"},
      {"open, second index byte missing", "BXML" + bytes({0x3C, 0xC2}), "sXML: unexpected end of input"},
      {"open without namespace", "BXML" + bytes({0x3C, 4}), "sXML: unexpected end of input"},
      {"header value cut", "BXML" + bytes({0x3F, 1}) + "V" + bytes({4}) + "0.", "sXML: truncated content"},
      {"attribute cut", "BXML" + bytes({0x40, 5, 1, 0x41}), "sXML: unexpected end of input"},
      {"attribute value cut", "BXML" + bytes({0x40, 5, 1, 0x41, 3}) + "1.", "sXML: truncated content"},
      {"bind cut", "BXML" + bytes({0x3A, 2}), "sXML: unexpected end of input"},
      {"chunk length missing", "BXMLT", "sXML: unexpected end of input"},
      {"continuation missing", "BXML" + bytes({0x54, 0xE0, 0x80}), "sXML: unexpected end of input"},
      {"chunk cut", "BXML" + bytes({0x54, 5}) + "abc", "sXML: truncated content"},
      {"huge chunk length", "BXML" + bytes({0x54, 0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}), "sXML: truncated content"},
      {"document cut inside the first row", doc.substr(0, doc.size() - 4), "sXML: unexpected end of input"},
      {"preamble only", preamble(), "sXML: unexpected end of input"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.input), c.error) << c.name;

  // Lead byte 0x85 at offset 107: the position is just past it.
  std::string expect_lead = "sXML: bad chunk-length lead byte 0x85 " + bxml_error_context(bad_lead, 108);
  EXPECT_EQ(read_error(bad_lead), expect_lead);
  EXPECT_NE(expect_lead.find("off=108/109 ctx="), std::string::npos);
  // The preamble fills offsets 0 to 105, 'T' is at 106, 0xC2 at 107 and 0x41 at 108. The position
  // reported is again just past the offending byte: 109, the end of the input.
  EXPECT_EQ(read_error(bad_cont),
            "sXML: bad chunk-length continuation " + bxml_error_context(bad_cont, 109));
  // The longest length form starts with FC or FD, so FE and FF start none, and BF is a
  // continuation byte.
  for (int lead : {0xFE, 0xFF, 0xBF}) {
    std::string in = "BXML" + bytes({0x54, lead, 0x80});
    EXPECT_EQ(read_error(in).rfind("sXML: bad chunk-length lead byte 0x", 0), 0u) << lead;
  }
}

// What a package can make the reader hold is bounded before a row is handed
// on: a row of more cells than a table has columns, an element inside a cell
// and a column name given twice (in any case) are refused, whichever path
// (first row, later rows, one- or two-byte name index) reads them.
TEST(BxmlReader, RefusesRowsWiderOrDeeperThanATableAndRepeatedNames) {
  std::vector<std::string> widest(kBxmlMaxColumns);
  for (std::size_t i = 0; i < widest.size(); ++i) widest[i] = "C" + std::to_string(i);
  const std::vector<std::optional<std::string>> row(kBxmlMaxColumns, std::string("x"));
  const std::string one_row = write_doc(widest, {row});
  const std::string two_rows = write_doc(widest, {row, row});
  // 'cell' inserted just before the last row's close (the document ends with
  // that close and the three of the document).
  auto with_extra = [](std::string doc, const std::string& cell) {
    return doc.insert(doc.size() - 4, cell);
  };
  // Reuses index 9, the first column's. Its cell is still one too many, so what counts is the
  // number of cells in the row, not which names they carry.
  const std::string short_cell = bytes({0x3C, 9, 1, 0x54, 1, 'x', 0x3E});
  // C2 80 is index 128, the first that needs two bytes, so this cell takes the reader's other
  // index form.
  const std::string long_index_cell = bytes({0x3C, 0xC2, 0x80, 1, 0x3E});
  // abap, values, DATA, item and the cell make five levels; the second of the 30,000 opens is
  // already the sixth and must be refused there.
  std::string nested = preamble() + bytes({0x2B, 4}) + "item" + bytes({0x3C, 8, 1, 0x2B, 1, 'A'});
  for (int i = 0; i < 30000; ++i) nested += bytes({0x3C, 9, 1});
  const std::string wide = "sXML: a row of more than 4087 columns off=";
  const std::string deep = "sXML: elements nested deeper than 5 levels off=";
  struct Case {
    const char* name;
    std::string doc;
    std::string error;   // the text, or its beginning for the ones with a context
    std::size_t rows;    // delivered before the error
  } cases[] = {
      {"first row one cell too wide", with_extra(one_row, short_cell), wide, 0},
      {"later row one cell too wide", with_extra(two_rows, short_cell), wide, 1},
      {"later row too wide, two-byte index", with_extra(two_rows, long_index_cell), wide, 1},
      {"an element inside a cell",
       with_extra(write_doc({"A", "B"}, {{std::string("1"), std::string("2")}}),
                  bytes({0x3C, 9, 1, 0x3C, 9, 1, 0x3E, 0x3E})),
       deep, 0},
      {"30,000 nested elements", nested, deep, 0},
      {"a name twice", write_doc({"A", "B", "A"}, {{std::string("1"), std::string("2"), std::string("3")}}),
       "sXML: duplicate column name A", 0},
      {"a name twice in another case", write_doc({"MATNR", "matnr"}, {{std::string("1"), std::string("2")}}),
       "sXML: duplicate column name matnr", 0},
  };
  for (const Case& c : cases) {
    bool columns = false;
    std::size_t rows = 0;
    std::string error = "(no error)";
    try {
      read_bxml_table(
          c.doc, [&](const std::vector<std::string>&) { columns = true; },
          [&](const std::vector<BxmlCell>&) { ++rows; });
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    // Compares as many characters as the expected text has, because the width and depth errors go
    // on with an offset and context.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.name;
    // Columns are handed over only once the first row is complete and accepted, so an error in
    // that row leaves both callbacks uncalled.
    EXPECT_EQ(columns, c.rows > 0) << c.name;
    EXPECT_EQ(rows, c.rows) << c.name;
  }
  // The widest table the format has is read.
  const Table t = read_all(two_rows);
  EXPECT_EQ(t.columns.size(), kBxmlMaxColumns);
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows[1].size(), kBxmlMaxColumns);
}

TEST(BxmlReader, ErrorContextShowsTheBytesAroundThePosition) {
  std::string payload;
  for (int i = 0; i < 60; ++i) payload.push_back(static_cast<char>(i));
  std::string ctx = bxml_error_context(payload, 30);
  std::string want = "off=30/60 ctx=";
  // The context shows 24 bytes on either side of the position: 30 - 24 = 6 to 30 + 24 = 54. Each
  // byte's value equals its offset, so a shifted window would show at once.
  for (int i = 6; i <= 54; ++i) {
    char h[8];
    std::snprintf(h, sizeof h, i == 30 ? "[%02X]" : "%02X", i);
    want += h;
  }
  EXPECT_EQ(ctx, want);
  EXPECT_EQ(bxml_error_context(bytes({0xAB, 0xCD}), 1), "off=1/2 ctx=AB[CD]");
  // A position at the very end is allowed and has no byte to put in brackets.
  EXPECT_EQ(bxml_error_context(bytes({0xAB, 0xCD}), 2), "off=2/2 ctx=ABCD");
}

TEST(BxmlReader, DocumentCutInsideTheSecondRowDeliversTheFirstThenFails) {
  std::string doc = write_doc({"A", "B"}, {{std::string("1"), std::string("2")},
                                           {std::string("3"), std::string("4")}});
  // Cut after the second row's first cell: drop cell B (7 bytes), the row's
  // close and the three closes of the document.
  std::string cut = doc.substr(0, doc.size() - 3 - 1 - 7);
  std::vector<std::string> cols;
  std::vector<std::vector<std::string>> rows;
  try {
    read_bxml_table(
        cut, [&](const std::vector<std::string>& c) { cols = c; },
        [&](const std::vector<BxmlCell>& cells) {
          std::vector<std::string> row;
          // The marker keeps a cell without text from passing for an empty string in the
          // comparison below.
          for (const BxmlCell& c : cells) row.emplace_back(c.value_or("<none>"));
          rows.push_back(row);
        });
    FAIL() << "a cut document was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "sXML: unexpected end of input");
  }
  EXPECT_EQ(cols, (std::vector<std::string>{"A", "B"}));
  // The cell "3" was read in full but its row was never closed, so it is not delivered.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "2"}));
}

TEST(BxmlReader, SkipsWhatItDoesNotNeed) {
  // Unknown token bytes, header pairs, namespace binds, attributes, binary
  // chunks and a stray close are skipped; element names are not checked.
  std::string doc = "BXML";
  doc += bytes({0x01, 0x3F, 1}) + "X" + bytes({1}) + "Y";
  doc += ">";  // close with an empty stack: ignored
  doc += bytes({0x2B, 1}) + "r" + bytes({0x3C, 20, 1});   // depth 1
  doc += bytes({0x3C, 20, 1, 0x3C, 20, 1});               // depth 2, 3
  doc += bytes({0x2B, 3}) + "row" + bytes({0x3C, 21, 9});  // a row with another name
  doc += bytes({0x40, 5, 1, 0x41, 1}) + "v";
  // Two binary chunks in one cell are joined into a single text, "b12".
  doc += bytes({0x2B, 2}) + "K1" + bytes({0x3C, 22, 1, 0x42, 2}) + "b1" + bytes({0x42, 1}) + "2" + ">";
  // The namespace bind inside the cell is passed over, and the chunk of length 0 still counts as
  // text. The writer leaves empty texts out, so this form has to be built by hand.
  doc += bytes({0x2B, 2}) + "K2" + bytes({0x3C, 23, 1, 0x3A, 2, 3}) + "T" + bytes({0}) + ">";
  doc += ">>>>";
  Table t = read_all(doc);
  EXPECT_EQ(t.columns, (std::vector<std::string>{"K1", "K2"}));
  ASSERT_EQ(t.rows.size(), 1u);
  EXPECT_EQ(t.rows[0][0], std::optional<std::string>("b12"));
  EXPECT_EQ(t.rows[0][1], std::optional<std::string>(""));  // an empty chunk is a text
}

TEST(BxmlReader, DocumentsWithoutRowsCallNothing) {
  // The bare magic is accepted because no element is open when the input ends; the preamble alone,
  // with three open, is an error in ErrorTexts.
  for (const std::string& doc : {std::string("BXML"), write_doc({"A"}, {})}) {
    bool called = false;
    read_bxml_table(
        doc, [&](const std::vector<std::string>&) { called = true; },
        [&](const std::vector<BxmlCell>&) { called = true; });
    EXPECT_FALSE(called);
  }
}

TEST(BxmlReader, CallbackErrorsPassThrough) {
  std::string doc = write_doc({"A"}, {{std::string("x")}, {std::string("y")}});
  int rows = 0;
  try {
    read_bxml_table(
        doc, [](const std::vector<std::string>&) {},
        [&](const std::vector<BxmlCell>&) {
          ++rows;
          // A std::logic_error cannot be confused with the reader's own std::runtime_error. It
          // must arrive unchanged and stop the read, so the second row is not delivered.
          throw std::logic_error("stop here");
        });
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "stop here");
  }
  EXPECT_EQ(rows, 1);
}


// Rows after the first are read on a shorter path; a document cut at any byte
// of them still fails cleanly, after delivering exactly the rows completed
// before the cut. The cells cover every form a cell takes: short text, empty,
// NULL, a text needing a two-byte length and one of several chunks.
TEST(BxmlReader, CutAtEveryByteOfLaterRows) {
  // 200 bytes need a two-byte length, 1503 bytes make chunks of 1024 and 479, and 127 is the
  // largest length that fits one byte.
  std::vector<std::optional<std::string>> cells = {
      std::string("v"), std::string(""), std::nullopt, std::string(200, 'm'),
      std::string(1500, 'L') + "\xE2\x82\xAC", std::string(127, 's')};
  std::vector<std::string> cols = {"A", "B", "C", "D", "E", "F"};
  std::vector<std::vector<std::optional<std::string>>> rows(3, cells);
  std::string doc = write_doc(cols, rows);
  std::string one_row = write_doc(cols, {cells});
  const std::size_t first_row_end = one_row.size() - 3;  // before the document's closes
  ASSERT_EQ(read_all(doc).rows.size(), 3u);
  for (std::size_t cut = first_row_end; cut < doc.size(); ++cut) {
    // An exact-size copy: under ASan, a read past the cut is reported.
    std::unique_ptr<char[]> exact(new char[cut]);
    std::memcpy(exact.get(), doc.data(), cut);
    std::size_t delivered = 0;
    std::string err;
    try {
      read_bxml_table(
          std::string_view(exact.get(), cut), [](const std::vector<std::string>&) {},
          [&](const std::vector<BxmlCell>& got) {
            // A failed ASSERT inside the lambda leaves just the lambda. The row then goes
            // uncounted, and the check on delivered below stops the test.
            ASSERT_EQ(got.size(), cells.size());
            for (std::size_t i = 0; i < cells.size(); ++i) {
              std::optional<std::string> want = cells[i];
              if (want && want->empty()) want.reset();
              ASSERT_EQ(got[i] ? std::optional<std::string>(std::string(*got[i])) : std::nullopt, want);
            }
            ++delivered;
          });
    } catch (const std::runtime_error& e) {
      err = e.what();
    }
    ASSERT_TRUE(err.rfind("sXML: ", 0) == 0) << "cut at " << cut << ": " << err;
    // A row is delivered when its close byte is read.
    const std::size_t row_bytes = (doc.size() - 3 - first_row_end) / 2;
    // The first row is whole at every cut, hence the 1. A cut 1871 bytes past it still gives 1 + 0
    // = 1 row, and one at 1872 gives 2. Cuts among the final closes give 3 rows and still an
    // error, since elements remain open.
    const std::size_t complete = 1 + (cut - first_row_end) / row_bytes;
    ASSERT_EQ(delivered, std::min<std::size_t>(complete, 3)) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace quib_rev

// Byte-level formats of the engine that need no database: the binary sXML
// table writer and reader, and the SQL and JSON text helpers.
//
// Bytes are carried in std::string (any byte value, no terminator implied).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quib_rev {

// ---------------------------------------------------------------- SQL / JSON

// 'text' with every single quote doubled.
std::string sql_quote(std::string_view text);
// "name" with every double quote doubled.
std::string sql_quote_ident(std::string_view name);
// Splits at every '.', quotes each part as an identifier, joins with '.'.
std::string sql_quote_table(std::string_view name);
// ASCII A-Z to a-z; every other byte unchanged.
std::string to_lower_ascii(std::string_view text);
// Escapes UTF-8 text for the inside of a JSON string (control bytes, '"', '\').
std::string json_escape(std::string_view text);
// Appends the escaped form of 'text' to 'out' (no quotes).
void json_escape_append(std::string& out, std::string_view text);
// The same escaping into caller memory: json_escaped_size gives the bytes,
// json_escape_to writes them at 'out' and returns the end.
std::size_t json_escaped_size(std::string_view text);
char* json_escape_to(char* out, std::string_view text);
// '"' + json_escape(text) + '"'.
std::string json_quote(std::string_view text);

// ---------------------------------------------------------------- binary sXML

// Pairs of hexadecimal digits become bytes; stops at the end of the text or
// before a lone last digit.
std::string decode_hex(std::string_view hex);

// Appends a chunk length in the variable-length (up to six byte) form.
void append_bxml_length(std::string& buf, std::uint32_t value);
// Appends 'len' bytes as 'T' chunks of about 1024 bytes each, never starting
// a chunk inside a multi-byte UTF-8 character.
void append_bxml_text(std::string& buf, const char* bytes, std::size_t len);

// Largest name index of the format, and the number of columns a page can hold
// (indices 9 .. 4095).
inline constexpr std::size_t kBxmlMaxNameIndex = 4095;
inline constexpr std::size_t kBxmlMaxColumns = kBxmlMaxNameIndex - 8;

// Writes one asXML internal table as a binary sXML document.
// Per row: begin_row, add_cell once per column in order, end_row; then finish.
class BxmlWriter {
 public:
  // Column names are at most 255 bytes each and at most kBxmlMaxColumns of
  // them; the cursor layer checks both before it builds a writer.
  explicit BxmlWriter(std::vector<std::string> columns);

  // A writer of rows alone (no preamble, no closing) for a document put
  // together from parts written apart: take_rows hands the part out and
  // append_rows adds it to the document's writer. Only the part that holds
  // the document's first row defines the names ('first_part').
  // 'scratch' is an old part handed back for its memory (its bytes are
  // overwritten).
  static BxmlWriter rows_only(std::vector<std::string> columns, bool first_part,
                              std::string scratch = std::string());

  void begin_row();
  // 'bytes' may be null when 'len' is 0 (a NULL cell; written like "").
  void add_cell(std::size_t column, const char* bytes, std::size_t len);
  void end_row();
  // Closes the document and hands it out; the writer is empty afterwards.
  std::string finish();

  // The rows written so far (rows-only writers); the writer is then empty.
  std::string take_rows();
  // Appends a part made by a rows-only writer, holding 'count' rows.
  void append_rows(std::string_view part, std::int64_t count);

  std::int64_t rows() const { return rows_; }
  // Makes room for 'extra' more bytes in one step.
  void reserve(std::size_t extra);

 private:
  // Room for 'n' more bytes at buf_.data() + len_ (grows geometrically).
  char* room(std::size_t n);

  std::vector<std::string> columns_;
  std::string buf_;      // scratch: the first len_ bytes are written
  std::size_t len_ = 0;
  std::int64_t rows_ = 0;
  bool first_row_ = true;
  bool names_written_ = false;  // the first row (with the definitions) is written
};

// One open element of the reader's stack.
struct BxmlElement {
  std::string_view name;
  std::string_view text;
  bool has_text = false;
};

using BxmlCell = std::optional<std::string_view>;
using BxmlColumnsFn = std::function<void(const std::vector<std::string>&)>;
using BxmlRowFn = std::function<void(const std::vector<BxmlCell>&)>;

// The first bytes of every binary sXML document, and the reader's text for a
// document that does not begin with them (the ABAP client recognises it).
inline constexpr std::string_view kBxmlMagic = "BXML";
inline constexpr const char* kMissingBxmlMagic = "sXML: missing BXML magic";

// Reads a binary sXML table: on_columns once with the column names (taken
// from the first row), on_row once per row with one view per cell (absent for
// a cell without text). Views live only during the call. Throws
// std::runtime_error with a text beginning "sXML: " on malformed input.
void read_bxml_table(std::string_view payload, const BxmlColumnsFn& on_columns,
                     const BxmlRowFn& on_row);

// "off=<pos>/<len> ctx=<hex bytes around pos, the one at pos in [..]>".
std::string bxml_error_context(std::string_view payload, std::size_t pos);

// ---------------------------------------------------------------- ingest input

// Compressed ingest packages: "QUBZ" and a raw deflate stream, or a gzip
// stream (1F 8B ...); anything else is the plain binary sXML.
bool has_envelope_magic(std::string_view payload);
bool is_compressed_payload(std::string_view payload);

// The compressed form of the package 'bytes' at zlib's 'level': "QUBZ" and a
// raw deflate stream, or (with 'gzip') a gzip stream. For tools and tests
// that build packages. Throws std::runtime_error("deflate failed").
std::string deflate_payload(std::string_view bytes, bool gzip, int level);

// Memory that inflated packages are written into: one block that grows in
// place (never copied into a larger one, never zero-filled first) and keeps
// its pages from package to package, so its owner (the engine keeps one per
// worker thread) does not fault a package's pages in afresh each time.
// Invariant: data() is null exactly when capacity() is 0.
class InflateBuffer {
 public:
  InflateBuffer() = default;
  ~InflateBuffer();
  InflateBuffer(InflateBuffer&& other) noexcept;
  InflateBuffer& operator=(InflateBuffer&& other) noexcept;
  InflateBuffer(const InflateBuffer&) = delete;
  InflateBuffer& operator=(const InflateBuffer&) = delete;

  char* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }
  // Makes the capacity at least 'n' bytes (whole pages), keeping the bytes
  // written so far; false when the memory cannot be had (nothing changes).
  bool reserve(std::size_t n);
  // Gives back everything above 'keep' bytes (all of it for 0).
  void trim(std::size_t keep);
  void release() noexcept;

 private:
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
};

// The inflated bytes of a compressed payload, written into 'out' and viewed
// there (valid until 'out' is used again); any other input is returned as it
// is. At most 'limit' bytes come out (exactly 'limit' is accepted), and 'out'
// never grows past limit + 1 bytes for it. Throws std::runtime_error
// "payload inflate failed: <detail>": zlib's message (or "corrupt or
// truncated stream"), "truncated stream", "trailing data after the
// compressed stream", "inflated size exceeds the limit", "could not
// initialise zlib", "out of memory".
std::string_view inflate_payload(std::string_view payload, std::size_t limit, InflateBuffer& out);
// The same with zlib's streaming inflater alone (inflate_payload falls back to
// it, and the ingest benchmark weighs the two against each other).
std::string_view inflate_payload_zlib(std::string_view payload, std::size_t limit,
                                      InflateBuffer& out);

// The bytes that the inflated packages of the process hold at once. Every
// package being inflated counts its output room against one budget through
// an InflateLease, so that packages arriving together cannot make the server
// hold more than the budget however much each of them would inflate to.
class InflateBudget {
 public:
  // The bytes held by all leases now, and the most ever held at once.
  std::size_t in_use() const { return used_.load(); }
  std::size_t peak() const { return peak_.load(); }

 private:
  friend class InflateLease;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> peak_{0};
};

// What one package holds of an InflateBudget whose size is 'capacity': it
// grows with the package's output room, never so far that all leases
// together pass 'capacity', and is given back when the lease ends.
class InflateLease {
 public:
  InflateLease(InflateBudget& budget, std::size_t capacity) : budget_(budget), capacity_(capacity) {}
  ~InflateLease() { hold_up_to(0); }
  InflateLease(const InflateLease&) = delete;
  InflateLease& operator=(const InflateLease&) = delete;

  // Holds as much of 'n' bytes as the budget allows, and at least what it
  // holds now unless 'n' is less (then exactly 'n'); returns what it holds.
  std::size_t hold_up_to(std::size_t n);
  std::size_t held() const { return held_; }
  // The most it has held since it was made or since forget_most_held: what
  // its holder may have written at most.
  std::size_t most_held() const { return most_held_; }
  void forget_most_held() { most_held_ = held_; }
  std::size_t capacity() const { return capacity_; }
  // The budget's size from now on (what it holds stays held).
  void set_capacity(std::size_t capacity) { capacity_ = capacity; }
  const InflateBudget& budget() const { return budget_; }

 private:
  InflateBudget& budget_;
  std::size_t capacity_;
  std::size_t held_ = 0;
  std::size_t most_held_ = 0;
};

// What an ingest package is held to while it is inflated.
struct InflateRules {
  InflateRules() = default;
  InflateRules(std::size_t limit, bool bxml, InflateLease* lease)
      : limit(limit), bxml(bxml), lease(lease) {}

  // Most bytes it may inflate to (exactly 'limit' is accepted).
  std::size_t limit = ~std::size_t{0};
  // It must be binary sXML: refused with kMissingBxmlMagic as soon as its
  // first four bytes are out and are not kBxmlMagic, before any room for the
  // rest is taken (an output shorter than that is left to the reader).
  bool bxml = false;
  // Its output room is held against a shared budget; when the budget has no
  // room left for it, it is refused with "inflate budget exceeded: ...".
  InflateLease* lease = nullptr;
  // Bytes of the output buffer that earlier packages wrote (and so may hold
  // in memory), which the lease holds already: the package may use them
  // without asking for more, and the lease ends holding no less.
  std::size_t written = 0;
  // Asked once whenever the budget has no more room for the package: frees
  // what it can of the budget (buffers no package uses) and says whether it
  // freed anything; the room is then asked for again.
  std::function<bool()> reclaim;
};

// inflate_payload held to 'rules'.
std::string_view inflate_package(std::string_view payload, const InflateRules& rules,
                                 InflateBuffer& out);

// The buffers that compressed packages inflate into: one for each package
// being inflated, and those that packages used before, kept (up to 'keep'
// bytes each) for the next ones, so that a package does not fault in afresh
// the pages of the one before. Every buffer holds a lease on the budget for
// the bytes packages have written into it, in use or kept, so that the
// budget counts every inflated byte the buffers hold. Thread-safe.
class InflatePool {
 public:
  InflatePool(InflateBudget& budget, std::size_t keep);
  // Every Use must have ended.
  ~InflatePool();
  InflatePool(const InflatePool&) = delete;
  InflatePool& operator=(const InflatePool&) = delete;

  // What a package takes: a kept buffer (the last one put back) or a new
  // one, with its lease, whose capacity is the budget's size now. Put back
  // when the Use ends: cut to what 'keep' and its lease allow.
  class Use {
   public:
    Use(Use&& other) noexcept;
    Use& operator=(Use&&) = delete;
    ~Use();
    InflateBuffer& buffer();
    InflateLease& lease();
    // The rules of inflating into this buffer: 'limit', binary sXML, this
    // lease, the bytes written before, and the pool's unused buffers given
    // back when the budget has no room left.
    InflateRules rules(std::size_t limit);

   private:
    friend class InflatePool;
    struct Entry;
    Use(InflatePool& pool, std::unique_ptr<Entry> entry);
    InflatePool* pool_;
    std::unique_ptr<Entry> entry_;
  };

  Use take(std::size_t budget_capacity);
  // Releases the buffers no package uses now (and their leases); returns
  // their bytes.
  std::size_t release_unused();
  // The bytes of the buffers no package uses now (held by their leases).
  std::size_t kept() const;

  // For the engine's idle release: the mutex that guards the kept buffers,
  // and release_unused for a caller that holds it.
  std::mutex& mutex() const { return mutex_; }
  std::size_t release_unused_locked();

 private:
  void put_back(std::unique_ptr<Use::Entry> entry);

  InflateBudget& budget_;
  const std::size_t keep_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Use::Entry>> unused_;  // guarded by mutex_; the last one is taken first
};

// The value of one member of a JSON row object: its kind, and its text
// (a string's decoded text, a number's literal text, true or false; empty
// for null).
enum class JsonValueKind : std::uint8_t { Null, Boolean, Number, String };
struct JsonValue {
  JsonValueKind kind = JsonValueKind::Null;
  std::string_view text;
};

// Reads JSON rows, an array of flat objects, one row each, member by member
// and without holding more than one row: the views it hands out point into
// the input, or, for texts that hold escapes, into memory of the reader's
// own that stays valid until forget_decoded(). Member values are strings,
// numbers (following the JSON number grammar exactly), true, false or null;
// nested arrays and objects are refused. \u escapes outside the BMP come as
// surrogate pairs and are decoded to their character; a lone surrogate is
// refused. Text after the closing bracket is ignored. Every step throws
// std::runtime_error "JSON parse error at <offset>: <what>", the offset
// being the one after the last byte consumed.
class JsonRowsReader {
 public:
  explicit JsonRowsReader(std::string_view input) : input_(input) {}

  // Moves to the next row object: false at the end of the array. The
  // members of the row before must all have been read.
  bool next_row();
  // The next member of the current row: false at the end of the row.
  bool next_member(std::string_view& key, JsonValue& value);
  // Gives up the memory of the decoded texts handed out so far (their views
  // become invalid).
  void forget_decoded();

 private:
  [[noreturn]] void fail(const std::string& message) const;
  void skip_whitespace();
  void expect(char b);
  bool closes(char close, const char* what);
  std::string_view parse_string();
  void append_escape(std::string& out);
  JsonValue parse_value();
  // Room for 'n' bytes of decoded text that stays where it is.
  char* decoded_room(std::size_t n);

  const std::string_view input_;
  std::size_t pos_ = 0;
  bool started_ = false;      // the array's '[' is read
  bool ended_ = false;        // its ']' is read
  bool in_row_ = false;       // inside a row object
  bool first_member_ = true;  // no member of the current row read yet
  std::string scratch_;       // the text being decoded
  // Blocks of decoded texts; the last one is written from decoded_next_ on,
  // where decoded_free_ bytes are left.
  struct DecodedBlock {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
  };
  std::vector<DecodedBlock> decoded_;
  char* decoded_next_ = nullptr;
  std::size_t decoded_free_ = 0;
};

// One member of a JSON row object, as parse_json_rows keeps it: the decoded
// text of a string, the literal text of a number, true or false, empty for
// null.
struct JsonField {
  std::string key;
  std::string value;
  bool is_string = false;
  bool is_null = false;
};
using JsonRow = std::vector<JsonField>;

// Every row of the text at once (JsonRowsReader, its rules and errors), each
// with its own members in their order: for tools and tests.
std::vector<JsonRow> parse_json_rows(std::string_view text);

}  // namespace quib_rev

#include "engine/reading/cell_text.h"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <type_traits>

#include "engine/reading/number_text.h"

namespace quib_rev {

using duckdb::LogicalTypeId;

JsonKind json_kind_of(const duckdb::LogicalType& type) {
  switch (type.id()) {
    case LogicalTypeId::BOOLEAN:
    case LogicalTypeId::TINYINT:
    case LogicalTypeId::SMALLINT:
    case LogicalTypeId::INTEGER:
    case LogicalTypeId::BIGINT:
    case LogicalTypeId::HUGEINT:
    case LogicalTypeId::UTINYINT:
    case LogicalTypeId::USMALLINT:
    case LogicalTypeId::UINTEGER:
    case LogicalTypeId::UBIGINT:
    case LogicalTypeId::DECIMAL:
      return JsonKind::kNumber;
    case LogicalTypeId::FLOAT:
      return JsonKind::kFloat;
    case LogicalTypeId::DOUBLE:
      return JsonKind::kDouble;
    case LogicalTypeId::DATE:
    case LogicalTypeId::TIMESTAMP:
      return JsonKind::kQuotedPlain;
    default:
      return JsonKind::kQuoted;
  }
}

namespace {

// Types whose text write_own produces exactly as DuckDB's cast does.
bool written_here(LogicalTypeId id) {
  switch (id) {
    case LogicalTypeId::BOOLEAN:
    case LogicalTypeId::TINYINT:
    case LogicalTypeId::SMALLINT:
    case LogicalTypeId::INTEGER:
    case LogicalTypeId::BIGINT:
    case LogicalTypeId::UTINYINT:
    case LogicalTypeId::USMALLINT:
    case LogicalTypeId::UINTEGER:
    case LogicalTypeId::UBIGINT:
    case LogicalTypeId::DOUBLE:
    case LogicalTypeId::DATE:
    case LogicalTypeId::TIMESTAMP:
      return true;
    case LogicalTypeId::DECIMAL:
      return true;  // widths above 18 (HUGEINT storage) keep DuckDB's cast
    default:
      return false;
  }
}

// Appends the texts of every valid row with 'put' (value, out) -> length,
// where 'out' has room for 48 bytes. They are written to a scratch buffer of
// the thread's and then copied to an arena of exactly their size: an answer
// keeps the texts of all its chunks until it is put together, and room left
// unused would cost memory (and, kept for the next answer, its reserve).
template <typename T, typename Put>
void write_values(duckdb::Vector& src, duckdb::idx_t count, std::unique_ptr<char[]>& arena,
                  std::vector<std::uint32_t>& start, Put put) {
  thread_local std::unique_ptr<char[]> scratch;
  thread_local std::size_t scratch_size = 0;
  if (scratch_size < 48 * count) {
    scratch.reset(new char[48 * count]);
    scratch_size = 48 * count;
  }
  const T* data = duckdb::FlatVector::GetData<T>(src);
  const duckdb::ValidityMask& valid = duckdb::FlatVector::Validity(src);
  char* base = scratch.get();
  std::uint32_t at = 0;
  start[0] = 0;
  for (duckdb::idx_t r = 0; r < count; ++r) {
    if (valid.RowIsValid(r)) at += static_cast<std::uint32_t>(put(data[r], base + at));
    start[r + 1] = at;
  }
  arena.reset(new char[at == 0 ? 1 : at]);
  std::memcpy(arena.get(), base, at);
}

std::size_t put_bool(bool v, char* out) {
  std::memcpy(out, v ? "true" : "false", v ? 4 : 5);
  return v ? 4 : 5;
}

template <typename T>
std::size_t put_integer(T v, char* out) {
  char* o = out;
  std::uint64_t magnitude;
  if constexpr (std::is_signed_v<T>) {
    if (v < 0) {
      *o++ = '-';
      // Unsigned negation: the most negative value has no positive twin.
      magnitude = 0 - static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    } else {
      magnitude = static_cast<std::uint64_t>(v);
    }
  } else {
    magnitude = v;
  }
  return static_cast<std::size_t>(write_decimal(magnitude, o) - out);
}

// Finite values are written here; NaN and the infinities take DuckDB's own
// text. (FLOAT keeps DuckDB's cast: its shortest form is not always the
// shortest round-trip text.)
std::size_t put_double(double v, char* out) {
  if (std::isfinite(v)) return format_double(v, out);
  std::string text = duckdb::Value::DOUBLE(v).ToString();
  std::size_t n = std::min<std::size_t>(text.size(), 48);
  std::memcpy(out, text.data(), n);
  return n;
}

// Day numbers (since 1970-01-01) of 0001-01-01 and 9999-12-31: the range
// written here; other dates (BC, five-digit years, infinity) take DuckDB's text.
constexpr std::int32_t kFirstDay = -719162;
constexpr std::int32_t kLastDay = 2932896;
constexpr std::int64_t kMicrosPerDay = 86400000000LL;

inline char* put2(char* o, int v) { return write_two_digits(static_cast<unsigned>(v), o); }

// YYYY-MM-DD of a day number within [kFirstDay, kLastDay] (proleptic
// Gregorian calendar). Multiplications and shifts only (Neri and Schneider's
// Euclidean affine form): the day number is moved by whole 400-year cycles
// so that everything stays unsigned, March-based years are split into
// century, year of century and day of year, then mapped back to January.
char* put_civil_date(std::int32_t days, char* o) {
  constexpr std::uint32_t kCycles = 82;  // 400-year cycles added: keeps n positive
  constexpr std::uint32_t kShift = 719468 + 146097 * kCycles;
  const std::uint32_t n = static_cast<std::uint32_t>(days + static_cast<std::int32_t>(kShift));
  const std::uint32_t n1 = 4 * n + 3;
  const std::uint32_t century = n1 / 146097;
  const std::uint32_t day_of_century = n1 % 146097 / 4;
  const std::uint32_t n2 = 4 * day_of_century + 3;
  const std::uint64_t p2 = static_cast<std::uint64_t>(2939745) * n2;
  const std::uint32_t year_of_century = static_cast<std::uint32_t>(p2 >> 32);
  const std::uint32_t day_of_year = static_cast<std::uint32_t>(p2 & 0xFFFFFFFFu) / 2939745 / 4;
  const std::uint32_t n3 = 2141 * day_of_year + 197913;
  const std::uint32_t march_month = n3 >> 16;
  const int day = static_cast<int>((n3 & 0xFFFF) / 2141) + 1;
  const bool next_year = day_of_year >= 306;  // January or February
  const int year = static_cast<int>(100 * century + year_of_century) -
                   static_cast<int>(400 * kCycles) + (next_year ? 1 : 0);
  const int month = static_cast<int>(next_year ? march_month - 12 : march_month);
  o = put2(o, year / 100);
  o = put2(o, year % 100);
  *o++ = '-';
  o = put2(o, month);
  *o++ = '-';
  return put2(o, day);
}

std::size_t copy_text(const std::string& text, char* out) {
  std::size_t n = std::min<std::size_t>(text.size(), 48);
  std::memcpy(out, text.data(), n);
  return n;
}

std::size_t put_date(duckdb::date_t d, char* out) {
  if (d.days < kFirstDay || d.days > kLastDay) return copy_text(duckdb::Value::DATE(d).ToString(), out);
  return static_cast<std::size_t>(put_civil_date(d.days, out) - out);
}

// YYYY-MM-DD HH:MM:SS, then '.' and the microseconds without trailing zeros.
std::size_t put_timestamp(duckdb::timestamp_t ts, char* out) {
  std::int64_t us = ts.value;
  if (us < kFirstDay * kMicrosPerDay || us >= (kLastDay + 1LL) * kMicrosPerDay) {
    return copy_text(duckdb::Value::TIMESTAMP(ts).ToString(), out);
  }
  std::int64_t days = us / kMicrosPerDay;
  std::int64_t rem = us % kMicrosPerDay;
  if (rem < 0) {
    rem += kMicrosPerDay;
    --days;
  }
  char* o = put_civil_date(static_cast<std::int32_t>(days), out);
  *o++ = ' ';
  std::int64_t secs = rem / 1000000;
  int micros = static_cast<int>(rem % 1000000);
  o = put2(o, static_cast<int>(secs / 3600));
  *o++ = ':';
  o = put2(o, static_cast<int>(secs / 60 % 60));
  *o++ = ':';
  o = put2(o, static_cast<int>(secs % 60));
  if (micros != 0) {
    // Six digits, then the trailing zeros dropped.
    *o++ = '.';
    int digits = 6;
    while (micros % 10 == 0) {
      micros /= 10;
      --digits;
    }
    o = write_digits(static_cast<std::uint64_t>(micros), digits, o);
  }
  return static_cast<std::size_t>(o - out);
}

// A DECIMAL stored as a 16- to 64-bit integer: the digits with the point
// placed 'scale' digits from the right; "0." before a fraction when the type
// has integer digits at all (width > scale), else only ".".
template <typename T>
std::size_t put_decimal(T stored, std::uint8_t width, std::uint8_t scale, char* out) {
  char* o = out;
  std::uint64_t v;
  if (stored < 0) {
    *o++ = '-';
    v = static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(static_cast<std::int64_t>(stored));
  } else {
    v = static_cast<std::uint64_t>(stored);
  }
  if (scale == 0) return static_cast<std::size_t>(write_decimal(v, o) - out);
  static constexpr std::uint64_t kPow10[19] = {
      1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull, 10000000ull, 100000000ull,
      1000000000ull, 10000000000ull, 100000000000ull, 1000000000000ull, 10000000000000ull,
      100000000000000ull, 1000000000000000ull, 10000000000000000ull, 100000000000000000ull,
      1000000000000000000ull};
  const std::uint64_t pow10 = kPow10[scale];  // scale <= 18: a DECIMAL stored in 64 bits
  const std::uint64_t major = v / pow10;
  const std::uint64_t minor = v - major * pow10;
  if (width > scale) o = write_decimal(major, o);
  *o++ = '.';
  // The fraction's 'scale' digits, leading zeros included.
  return static_cast<std::size_t>(write_digits(minor, scale, o) - out);
}

}  // namespace

namespace {

template <typename T, std::size_t (*Put)(T, char*)>
std::size_t put_row(const OwnWriter& w, duckdb::idx_t r, char* out) {
  return Put(static_cast<const T*>(w.data)[r], out);
}

template <typename T>
std::size_t put_decimal_row(const OwnWriter& w, duckdb::idx_t r, char* out) {
  return put_decimal(static_cast<const T*>(w.data)[r], w.width, w.scale, out);
}

}  // namespace

namespace {

// The same texts as write_own, written one at a time where the caller wants
// them, for a flat vector 'src' of a type written here.
OwnWriter own_writer_for(const duckdb::LogicalType& type, duckdb::Vector& src) {
  OwnWriter w;
  w.data = duckdb::FlatVector::GetData(src);
  switch (type.id()) {
    case LogicalTypeId::BOOLEAN: w.put = put_row<bool, put_bool>; break;
    case LogicalTypeId::TINYINT: w.put = put_row<std::int8_t, put_integer<std::int8_t>>; break;
    case LogicalTypeId::SMALLINT: w.put = put_row<std::int16_t, put_integer<std::int16_t>>; break;
    case LogicalTypeId::INTEGER: w.put = put_row<std::int32_t, put_integer<std::int32_t>>; break;
    case LogicalTypeId::BIGINT: w.put = put_row<std::int64_t, put_integer<std::int64_t>>; break;
    case LogicalTypeId::UTINYINT: w.put = put_row<std::uint8_t, put_integer<std::uint8_t>>; break;
    case LogicalTypeId::USMALLINT: w.put = put_row<std::uint16_t, put_integer<std::uint16_t>>; break;
    case LogicalTypeId::UINTEGER: w.put = put_row<std::uint32_t, put_integer<std::uint32_t>>; break;
    case LogicalTypeId::UBIGINT: w.put = put_row<std::uint64_t, put_integer<std::uint64_t>>; break;
    case LogicalTypeId::DOUBLE: w.put = put_row<double, put_double>; break;
    case LogicalTypeId::DATE: w.put = put_row<duckdb::date_t, put_date>; break;
    case LogicalTypeId::TIMESTAMP: w.put = put_row<duckdb::timestamp_t, put_timestamp>; break;
    case LogicalTypeId::DECIMAL:
      w.width = duckdb::DecimalType::GetWidth(type);
      w.scale = duckdb::DecimalType::GetScale(type);
      switch (type.InternalType()) {
        case duckdb::PhysicalType::INT16: w.put = put_decimal_row<std::int16_t>; break;
        case duckdb::PhysicalType::INT32: w.put = put_decimal_row<std::int32_t>; break;
        default: w.put = put_decimal_row<std::int64_t>; break;
      }
      break;
    default:
      break;  // not reached: written_here() decides
  }
  return w;
}

// A value of this type is written here (write_own), not cast by DuckDB.
bool own_leaf(const duckdb::LogicalType& type) {
  return written_here(type.id()) &&
         !(type.id() == LogicalTypeId::DECIMAL && type.InternalType() == duckdb::PhysicalType::INT128);
}

// Whether a LIST, ARRAY, MAP or STRUCT holds, at any depth, values written
// here; false for every other type. (A UNION is cast by DuckDB as a whole.)
bool holds_own_leaf(const duckdb::LogicalType& type) {
  const auto own_or_holds = [](const duckdb::LogicalType& child) {
    return own_leaf(child) || holds_own_leaf(child);
  };
  switch (type.id()) {
    case LogicalTypeId::LIST:
      return own_or_holds(duckdb::ListType::GetChildType(type));
    case LogicalTypeId::ARRAY:
      return own_or_holds(duckdb::ArrayType::GetChildType(type));
    case LogicalTypeId::MAP:
      return own_or_holds(duckdb::MapType::KeyType(type)) ||
             own_or_holds(duckdb::MapType::ValueType(type));
    case LogicalTypeId::STRUCT:
      for (const auto& child : duckdb::StructType::GetChildTypes(type)) {
        if (own_or_holds(child.second)) return true;
      }
      return false;
    default:
      return false;
  }
}

// The nested type with every value that is not itself nested turned into
// VARCHAR: names, order and nesting kept (so an unnamed STRUCT stays unnamed).
duckdb::LogicalType with_text_leaves(const duckdb::LogicalType& type) {
  switch (type.id()) {
    case LogicalTypeId::LIST:
      return duckdb::LogicalType::LIST(with_text_leaves(duckdb::ListType::GetChildType(type)));
    case LogicalTypeId::ARRAY:
      return duckdb::LogicalType::ARRAY(with_text_leaves(duckdb::ArrayType::GetChildType(type)),
                                        duckdb::ArrayType::GetSize(type));
    case LogicalTypeId::MAP:
      return duckdb::LogicalType::MAP(with_text_leaves(duckdb::MapType::KeyType(type)),
                                      with_text_leaves(duckdb::MapType::ValueType(type)));
    case LogicalTypeId::STRUCT: {
      duckdb::child_list_t<duckdb::LogicalType> children;
      for (const auto& child : duckdb::StructType::GetChildTypes(type)) {
        children.emplace_back(child.first, with_text_leaves(child.second));
      }
      return duckdb::LogicalType::STRUCT(std::move(children));
    }
    default:
      return duckdb::LogicalType::VARCHAR;
  }
}

// In 'text', DuckDB's cast of 'values' to with_text_leaves of its type (both
// flat at every level, as a copy and a cast of it are), every value of a type
// written here gets the text write_own gives the same value in a column of
// its own. Both vectors belong to the caller.
void put_own_leaves(duckdb::Vector& values, duckdb::Vector& text, duckdb::idx_t count) {
  const duckdb::LogicalType& type = values.GetType();
  switch (type.id()) {
    case LogicalTypeId::LIST:
    case LogicalTypeId::MAP:
      // The cast keeps the list entries; its child is the cast of the child.
      text.Flatten(count);
      put_own_leaves(duckdb::ListVector::GetEntry(values), duckdb::ListVector::GetEntry(text),
                     duckdb::ListVector::GetListSize(values));
      return;
    case LogicalTypeId::ARRAY:
      text.Flatten(count);
      put_own_leaves(duckdb::ArrayVector::GetEntry(values), duckdb::ArrayVector::GetEntry(text),
                     count * duckdb::ArrayType::GetSize(type));
      return;
    case LogicalTypeId::STRUCT: {
      auto& value_children = duckdb::StructVector::GetEntries(values);
      auto& text_children = duckdb::StructVector::GetEntries(text);
      for (std::size_t k = 0; k < value_children.size(); ++k) {
        put_own_leaves(*value_children[k], *text_children[k], count);
      }
      return;
    }
    default:
      break;
  }
  if (!own_leaf(type)) return;
  values.Flatten(count);
  text.Flatten(count);
  const OwnWriter w = own_writer_for(type, values);
  const duckdb::ValidityMask& valid = duckdb::FlatVector::Validity(values);
  duckdb::string_t* out = duckdb::FlatVector::GetData<duckdb::string_t>(text);
  char buf[kMaxOwnText];
  for (duckdb::idx_t r = 0; r < count; ++r) {
    if (valid.RowIsValid(r)) out[r] = duckdb::StringVector::AddString(text, buf, w.put(w, r, buf));
  }
}

}  // namespace

OwnWriter ChunkTexts::own_writer(std::size_t col, duckdb::Vector& src) const {
  return own_writer_for(types_[col], src);
}

// The text of each value of a nested column: DuckDB's, with every value of
// a type written here in the text it has in a column of its own (DuckDB
// prints some doubles with wrong digits). A flat copy of the values is cast
// to the same nesting with text leaves, those leaves are written, and the
// result is cast to VARCHAR by DuckDB's rules (brackets, quoting, NULL).
void ChunkTexts::cast_nested(std::size_t col, duckdb::Vector& src, duckdb::idx_t count) {
  duckdb::Vector values(types_[col], count);
  duckdb::VectorOperations::Copy(src, values, count, 0, 0);
  duckdb::Vector text(text_leaves_[col], count);
  duckdb::VectorOperations::DefaultCast(values, text, count);
  put_own_leaves(values, text, count);
  duckdb::VectorOperations::DefaultCast(text, *casts_[col], count);
}

void ChunkTexts::write_own(std::size_t col, duckdb::Vector& src, duckdb::idx_t count) {
  OwnTexts& o = owned_[col];
  o.start.resize(count + 1);
  switch (types_[col].id()) {
    case LogicalTypeId::BOOLEAN:
      write_values<bool>(src, count, o.arena, o.start, put_bool);
      break;
    case LogicalTypeId::TINYINT:
      write_values<std::int8_t>(src, count, o.arena, o.start, put_integer<std::int8_t>);
      break;
    case LogicalTypeId::SMALLINT:
      write_values<std::int16_t>(src, count, o.arena, o.start, put_integer<std::int16_t>);
      break;
    case LogicalTypeId::INTEGER:
      write_values<std::int32_t>(src, count, o.arena, o.start, put_integer<std::int32_t>);
      break;
    case LogicalTypeId::BIGINT:
      write_values<std::int64_t>(src, count, o.arena, o.start, put_integer<std::int64_t>);
      break;
    case LogicalTypeId::UTINYINT:
      write_values<std::uint8_t>(src, count, o.arena, o.start, put_integer<std::uint8_t>);
      break;
    case LogicalTypeId::USMALLINT:
      write_values<std::uint16_t>(src, count, o.arena, o.start, put_integer<std::uint16_t>);
      break;
    case LogicalTypeId::UINTEGER:
      write_values<std::uint32_t>(src, count, o.arena, o.start, put_integer<std::uint32_t>);
      break;
    case LogicalTypeId::UBIGINT:
      write_values<std::uint64_t>(src, count, o.arena, o.start, put_integer<std::uint64_t>);
      break;
    case LogicalTypeId::DOUBLE:
      write_values<double>(src, count, o.arena, o.start, put_double);
      break;
    case LogicalTypeId::DATE:
      write_values<duckdb::date_t>(src, count, o.arena, o.start, put_date);
      break;
    case LogicalTypeId::TIMESTAMP:
      write_values<duckdb::timestamp_t>(src, count, o.arena, o.start, put_timestamp);
      break;
    case LogicalTypeId::DECIMAL: {
      std::uint8_t width = duckdb::DecimalType::GetWidth(types_[col]);
      std::uint8_t scale = duckdb::DecimalType::GetScale(types_[col]);
      auto put = [width, scale](auto v, char* out) { return put_decimal(v, width, scale, out); };
      switch (types_[col].InternalType()) {
        case duckdb::PhysicalType::INT16:
          write_values<std::int16_t>(src, count, o.arena, o.start, put);
          break;
        case duckdb::PhysicalType::INT32:
          write_values<std::int32_t>(src, count, o.arena, o.start, put);
          break;
        default:
          write_values<std::int64_t>(src, count, o.arena, o.start, put);
          break;
      }
      break;
    }
    default:
      break;  // not reached: written_here() decides
  }
}

ChunkTexts::ChunkTexts(const std::vector<duckdb::LogicalType>& types)
    : types_(types),
      direct_(types.size()),
      own_(types.size()),
      owned_(types.size()),
      writers_(types.size()),
      casts_(types.size()),
      nested_own_(types.size()),
      text_leaves_(types.size()),
      slices_(types.size()),
      sources_(types.size()),
      strings_(types.size()),
      validity_(types.size()) {
  for (std::size_t i = 0; i < types.size(); ++i) {
    direct_[i] = types[i].id() == LogicalTypeId::VARCHAR;
    own_[i] = own_leaf(types[i]);
    nested_own_[i] = holds_own_leaf(types[i]);
    if (nested_own_[i]) text_leaves_[i] = with_text_leaves(types[i]);
  }
}

std::size_t ChunkTexts::text_bytes(std::size_t col, duckdb::idx_t count) const {
  if (own_[col]) return owned_[col].start[count];
  std::size_t total = 0;
  const duckdb::string_t* strings = strings_[col];
  const duckdb::ValidityMask& valid = *validity_[col];
  for (duckdb::idx_t r = 0; r < count; ++r) {
    if (valid.RowIsValid(r)) total += strings[r].GetSize();
  }
  return total;
}

void ChunkTexts::load(duckdb::DataChunk& chunk) { load(chunk, 0, chunk.size()); }

void ChunkTexts::load(duckdb::DataChunk& chunk, duckdb::idx_t from, duckdb::idx_t count,
                      bool own_texts) {
  const bool whole = from == 0 && count == chunk.size();
  for (std::size_t i = 0; i < types_.size(); ++i) {
    if (!whole) {
      // A slice shares the chunk's data (and string heap) from row 'from' on.
      slices_[i] = std::make_unique<duckdb::Vector>(chunk.data[i], from, from + count);
    }
    duckdb::Vector& src = whole ? chunk.data[i] : *slices_[i];
    sources_[i] = &src;
    validity_[i] = &duckdb::FlatVector::Validity(src);
    if (own_[i]) {
      if (own_texts) {
        write_own(i, src, count);
      } else {
        writers_[i] = own_writer(i, src);
      }
      continue;
    }
    duckdb::Vector* text = &src;
    if (!direct_[i]) {
      // A fresh vector per chunk: its string heap is released with it.
      casts_[i] = std::make_unique<duckdb::Vector>(duckdb::LogicalType::VARCHAR, count);
      if (nested_own_[i]) {
        cast_nested(i, src, count);
      } else {
        duckdb::VectorOperations::DefaultCast(src, *casts_[i], count);
      }
      casts_[i]->Flatten(count);
      text = casts_[i].get();
    }
    strings_[i] = duckdb::FlatVector::GetData<duckdb::string_t>(*text);
    // NULLs come from the source: a cast keeps them, and a VARCHAR is its own.
    validity_[i] = &duckdb::FlatVector::Validity(src);
  }
}

}  // namespace quib_rev

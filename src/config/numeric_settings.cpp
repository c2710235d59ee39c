/*
 * Turns environment text into checked numbers, driven by one constant table whose rows hold each
 * setting's range, default and wording. A lookup by name finds the row, the parser for its form
 * judges the text, and text that is missing or refused falls back to the row's default. The
 * start-up check and the help text walk the same table, so they follow its rows and order. Nothing
 * is cached: each read asks the environment again, and the table is the only shared state and
 * never changes.
 */
#include "config/numeric_settings.h"

#include <charconv>
#include <cstdlib>
#include <exception>
#include <limits>

namespace quib_rev {

namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// One row per setting; a new numeric setting is a new row here, and from
// then on it is read, checked at start and listed by --help like the others.
constexpr NumericSetting kSettings[] = {
    {"QUIB_REV_QUERY_MAX_ROWS", 10000, kMin, kMax,
     "a whole number of rows (0 or less: no limit)",
     "rows Z_DUCKDB_QUERY answers at most; 0 or less: no limit"},
    {"QUIB_REV_PAGE_MAX_BYTES", std::int64_t{64} << 20, 1, kMax,
     "a whole number of bytes from 1 to 9223372036854775807",
     "bytes at which a cursor page ends before its row count"},
    {"QUIB_REV_CURSOR_IDLE_S", 1800, 1, 1000000000,
     "a whole number of seconds from 1 to 1000000000",
     "seconds after which a cursor not fetched is closed"},
    {"QUIB_REV_INFLATE_MAX_BYTES", std::int64_t{8} << 30, 1, kMax,
     "a whole number of bytes from 1 to 9223372036854775807",
     "bytes one compressed package may inflate to"},
    {"QUIB_REV_INFLATE_BUDGET_BYTES", 0, 1, kMax,
     "a whole number of bytes from 1 to 9223372036854775807",
     "bytes all compressed packages inflating at once may hold together",
     "QUIB_REV_INFLATE_MAX_BYTES"},
    {"QUIB_REV_CDC_CLAIM_ROWS", 100000, 1, kMax,
     "a whole number of rows from 1 to 9223372036854775807",
     "log rows one change-capture cycle claims at most"},
    // Listed by the fixed lines of --help.
    {"QUIB_REV_TELEMETRY_SAMPLE_RATE", 1, 0, 0,
     "a decimal number above 0 and at most 1, such as 0.25", nullptr, nullptr,
     NumericSetting::Form::kShare},
};

// "8 GiB" for a whole number of GiB or MiB, else empty.
std::string binary_size(std::int64_t n) {
  // Zero is divisible by every unit and would otherwise come out as "0 GiB".
  if (n <= 0) return std::string();
  // GiB is tried first because each multiple of it is also one of MiB: 8 << 30 would otherwise
  // read "8192 MiB".
  if (n % (std::int64_t{1} << 30) == 0) return std::to_string(n >> 30) + " GiB";
  if (n % (std::int64_t{1} << 20) == 0) return std::to_string(n >> 20) + " MiB";
  return std::string();
}

}  // namespace

// The span views the static table, so it stays valid for the life of the program.
std::span<const NumericSetting> numeric_settings() { return kSettings; }

const NumericSetting& numeric_setting(std::string_view name) {
  for (const NumericSetting& s : kSettings) {
    if (name == s.name) return s;
  }
  std::terminate();  // a setting read without its row
}

// Invariant: the magnitude is accumulated as a negative number, whose range
// holds every value of the type (the most negative one included).
std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  // Catches both the empty text and a lone "-".
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;  // minus the magnitude read so far
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Checked before the multiplication, since signed overflow is undefined. The division
    // truncates toward zero, which makes the bound exact: at -922337203685477580 a next digit 8
    // passes and gives kMin, while 9 moves the bound to -922337203685477579 and is refused.
    if (value < (kMin + d) / 10) return std::nullopt;  // beyond 64 bits
    value = value * 10 - d;
  }
  if (!negative) {
    // kMin has no positive counterpart, so 9223372036854775808 is accepted only with its minus
    // sign.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

std::optional<std::int64_t> parse_numeric_setting(const NumericSetting& setting,
                                                  std::string_view text) {
  // A share row has 0 for both min and max, so without this test the range check would accept "0"
  // for it.
  if (setting.form != NumericSetting::Form::kWhole) return std::nullopt;
  const std::optional<std::int64_t> value = parse_whole_number(text);
  if (!value || *value < setting.min || *value > setting.max) return std::nullopt;
  return value;
}

std::optional<double> parse_share(std::string_view text) {
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const auto digits = [](std::string_view d) {
    return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // Checked before the conversion because from_chars alone would also take ".5", "5." or "inf". A
  // second point, as in "1.2.3", fails here since the fraction "2.3" is not all digits.
  if (!digits(whole) || (point != std::string_view::npos && !digits(fraction))) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                         std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!(value > 0.0 && value <= 1.0)) return std::nullopt;
  return value;
}

bool numeric_setting_accepts(const NumericSetting& setting, std::string_view text) {
  switch (setting.form) {
    case NumericSetting::Form::kWhole:
      return parse_numeric_setting(setting, text).has_value();
    case NumericSetting::Form::kShare:
      return parse_share(text).has_value();
  }
  return false;
}

std::int64_t numeric_setting_value(const NumericSetting& setting) {
  const char* v = std::getenv(setting.name);
  std::optional<std::int64_t> value;
  if (v != nullptr && *v != '\0') value = parse_numeric_setting(setting, v);
  if (value) return *value;
  // One step at most, as the named row has no fallback of its own. With the inflate budget unset
  // and QUIB_REV_INFLATE_MAX_BYTES at 1000, the budget is 1000.
  if (setting.fallback_from != nullptr) return numeric_setting_value(setting.fallback_from);
  return setting.fallback;
}

std::int64_t numeric_setting_value(std::string_view name) {
  return numeric_setting_value(numeric_setting(name));
}

double numeric_setting_share(std::string_view name) {
  const NumericSetting& setting = numeric_setting(name);
  const char* v = std::getenv(setting.name);
  std::optional<double> value;
  if (v != nullptr && *v != '\0') value = parse_share(v);
  // Unlike whole numbers, a share takes its default from its own row only; fallback_from is not
  // consulted.
  return value ? *value : static_cast<double>(setting.fallback);
}

std::vector<RejectedSetting> rejected_numeric_settings() {
  std::vector<RejectedSetting> rejected;
  for (const NumericSetting& s : kSettings) {
    const char* v = std::getenv(s.name);
    // Unset and empty both mean the default, so neither counts as rejected.
    if (v == nullptr || *v == '\0' || numeric_setting_accepts(s, v)) continue;
    rejected.push_back({s.name, v, s.accepted});
  }
  return rejected;
}

std::string numeric_settings_help() {
  std::string out;
  for (const NumericSetting& s : kSettings) {
    if (s.help == nullptr) continue;
    out += "  ";
    out += s.name;
    out += "  ";
    out += s.help;
    if (s.fallback_from != nullptr) {
      out += std::string(" (default: the value of ") + s.fallback_from + ")\n";
      continue;
    }
    out += " (default " + std::to_string(s.fallback);
    const std::string size = binary_size(s.fallback);
    // The unit is recognised by the word "bytes" in the accepted text, so rewording that text can
    // drop the size. A default of 67108864 prints as "(default 67108864 = 64 MiB)".
    if (!size.empty() && std::string_view(s.accepted).find("bytes") != std::string_view::npos) {
      out += " = " + size;
    }
    out += ")\n";
  }
  return out;
}

}  // namespace quib_rev

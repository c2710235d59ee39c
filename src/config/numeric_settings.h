// The numeric settings of the server, read from the environment by one rule.
//
// A setting that is unset or empty has its default. A value that is set must
// be a whole decimal number within the setting's range: digits only, with a
// leading '-' where negative numbers are in range; no blanks, no '+', no unit
// (64M), no exponent (1e3), nothing after the digits. A share (a part of a
// whole, such as the telemetry sample rate) is a decimal number above 0 and
// at most 1: digits with at most one decimal point between them (0.25, 1),
// nothing else. `serve` checks every setting of the table before it starts
// and refuses to start on a value that is not accepted, naming the setting,
// the value and what is accepted. Settings are read again where they are
// used; a value that is not accepted there gives the default.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quib_rev {

struct NumericSetting {
  // What the value is: a whole number in [min, max], or a share in (0, 1]
  // (whose default is `fallback`; min and max are unused).
  enum class Form { kWhole, kShare };

  const char* name;        // QUIB_REV_...
  std::int64_t fallback;   // when unset or empty
  std::int64_t min;        // the range accepted, both ends included
  std::int64_t max;
  const char* accepted;    // what is accepted, as the refusal line says it
  // What the setting does, for --help; null for a setting that the fixed
  // lines of --help list already.
  const char* help;
  // When set, the default is this other setting's value (whose row has no
  // fallback_from itself) and `fallback` is unused.
  const char* fallback_from = nullptr;
  Form form = Form::kWhole;
};

// Every numeric setting, one row each, in the order --help lists them.
std::span<const NumericSetting> numeric_settings();

// The row of `name`; the name must be in the table (std::terminate otherwise).
const NumericSetting& numeric_setting(std::string_view name);

// The number `text` stands for when it is a whole decimal number of 64 bits:
// digits only, after at most one leading '-'; none for anything else (the
// empty text, blanks, '+', a unit, an exponent, more than 64 bits).
std::optional<std::int64_t> parse_whole_number(std::string_view text);

// The number `text` stands for under a whole-number setting's rule; none
// when the text is not accepted (malformed or out of range), and for a
// share. Empty text is not accepted.
std::optional<std::int64_t> parse_numeric_setting(const NumericSetting& setting,
                                                  std::string_view text);

// The share `text` stands for: digits with at most one '.' between two of
// them, above 0 and at most 1; none for anything else (the empty text,
// blanks, a sign, an exponent, ".5", "5.").
std::optional<double> parse_share(std::string_view text);

// Whether `text` is a value the setting accepts (by the rule of its form).
bool numeric_setting_accepts(const NumericSetting& setting, std::string_view text);

// A whole-number setting's value now: its default when unset, empty or not
// accepted (the value of `fallback_from` where the row names one).
std::int64_t numeric_setting_value(const NumericSetting& setting);
std::int64_t numeric_setting_value(std::string_view name);

// A share setting's value now: its default when unset, empty or not
// accepted.
double numeric_setting_share(std::string_view name);

// A setting that is set to a value that is not accepted.
struct RejectedSetting {
  std::string name;
  std::string value;
  std::string accepted;
};

// Every numeric setting whose value is set and not accepted, in table order.
std::vector<RejectedSetting> rejected_numeric_settings();

// One help line per setting that has a help text: two blanks, the name,
// the help text and "(default <n>)".
std::string numeric_settings_help();

}  // namespace quib_rev

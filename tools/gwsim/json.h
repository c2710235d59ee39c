// A tiny JSON reader and writer for the simulator's call lines. It knows just
// enough JSON for one call per line: objects, arrays, strings, numbers (kept
// as their text), true, false and null.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace gwsim {

struct Json {
  enum Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Null;
  bool boolean = false;
  std::string text;  // String: the decoded UTF-8 text; Number: its source text
  std::vector<Json> items;
  // Object members in source order: names[i] names values[i].
  std::vector<std::string> names;
  std::vector<Json> values;

  // The member named `key`, or null when this is no object or has none.
  const Json* find(const std::string& key) const;
};

// Parses one JSON document; trailing white space is allowed, anything else
// after the value is an error. On failure returns false with `error` set.
bool parse_json(const std::string& input, Json& out, std::string& error);

// `text` as a JSON string literal (quotes included). Bytes that are not valid
// UTF-8 must not reach this function; control characters are escaped.
std::string json_quote(const std::string& text);

}  // namespace gwsim

/*
 * Builds the JSON text of a batch by appending to strings, from the outside in: BuildBatchBody
 * wraps events, SerializeEvent wraps properties and AppendValue writes each value by its type tag.
 * Names and ordinary texts go through JsonQuote, while RawJson passes unchecked, so its producer
 * must supply one complete JSON value.
 */
#include "telemetry/json.h"

#include <cmath>
#include <cstdio>

namespace quib_rev {
namespace {

void AppendValue(std::string& out, const TelemetryValue& v) {
  switch (v.type) {
    case TelemetryValueType::String:
      out += JsonQuote(v.text);
      return;
    case TelemetryValueType::Int64:
      out += std::to_string(v.int_value);
      return;
    case TelemetryValueType::UInt64:
      out += std::to_string(v.uint_value);
      return;
    case TelemetryValueType::Double: {
      // JSON has no notation for NaN or infinity, and printing them would spoil the whole batch.
      if (!std::isfinite(v.double_value)) {
        out += '0';
        return;
      }
      char buf[64];
      // 17 significant digits let any double be read back exactly: 0.1 becomes 0.10000000000000001
      // and 5.0 becomes 5. The longest result is far below 64 characters.
      std::snprintf(buf, sizeof buf, "%.17g", v.double_value);
      // A locale with a decimal comma must not break the JSON.
      for (char* p = buf; *p; ++p) {
        if (*p == ',') *p = '.';
      }
      out += buf;
      return;
    }
    case TelemetryValueType::Bool:
      out += v.bool_value ? "true" : "false";
      return;
    case TelemetryValueType::RawJson:
      out += v.text;
      return;
  }
  out += "null";  // an out-of-range type tag; keeps the document valid
}

}  // namespace

std::string JsonQuote(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for control
    // characters below; unsigned keeps UTF-8 sequences intact.
    auto u = static_cast<unsigned char>(c);
    switch (u) {
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0a: out += "\\n"; break;
      case 0x0c: out += "\\f"; break;
      case 0x0d: out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0x0f];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string SerializeProperties(const TelemetryProperties& properties) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : properties) {
    if (!first) out += ',';
    first = false;
    out += JsonQuote(name);
    out += ": ";
    AppendValue(out, value);
  }
  out += '}';
  return out;
}

std::string SerializeEvent(const TelemetryEvent& event) {
  std::string out = "{\"event\":";
  out += JsonQuote(event.event);
  out += ",\"distinct_id\":";
  out += JsonQuote(event.distinct_id);
  out += ",\"properties\":";
  out += SerializeProperties(event.properties);
  out += ",\"timestamp\":";
  out += JsonQuote(event.timestamp);
  out += '}';
  return out;
}

std::string BuildBatchBody(const std::string& api_key, const std::vector<TelemetryEvent>& events,
                           std::size_t first, std::size_t end) {
  std::string out = "{\"api_key\":";
  out += JsonQuote(api_key);
  out += ",\"batch\":[";
  for (std::size_t i = first; i < end; ++i) {
    // Compared with first, not 0: a batch starting at event 250 must not open with a comma. An
    // empty range gives an empty array.
    if (i > first) out += ',';
    out += SerializeEvent(events[i]);
  }
  out += "]}";
  return out;
}

}  // namespace quib_rev

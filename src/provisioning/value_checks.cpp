// Checks of the setup/doctor settings and the terminal escaping of outside text.
#include "provisioning/value_checks.h"

#include "log/log.h"

namespace quib_rev {

namespace {

// An empty text passes, because no character fails the test, so callers that need a value check
// for emptiness themselves.
bool all_of(const std::string& s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

// Plain ASCII ranges keep the result independent of the locale. Bytes from 0x80 up match neither
// this test nor is_letter, so UTF-8 letters such as umlauts are refused.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_program_id_char(char c) {
  return is_letter(c) || is_digit(c) || c == '_' || c == '.' || c == '-';
}
// The colon and the brackets admit IPv6 addresses such as [::1].
bool is_host_char(char c) {
  return is_letter(c) || is_digit(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
}
// Version texts and specifiers as the package index knows them.
bool is_version_char(char c) {
  return is_letter(c) || is_digit(c) || c == '.' || c == '_' || c == '+' || c == '!' || c == '-';
}

// The refusals show their value through here. A line feed inside the value appears as \n, while
// one at its end is dropped by terminal_text and does not show.
std::string quoted(const std::string& value) { return "'" + terminal_text(value) + "'"; }

// A value placed after an option of quib-adt must not read as an option.
std::string check_not_option(const std::string& what, const std::string& value) {
  // The emptiness test must come first, since value[0] is read right after it. An empty value
  // passes.
  if (value.empty() || value[0] != '-') return std::string();
  return what + " may not start with '-' (quib-adt would read it as an option): " + quoted(value);
}

}  // namespace

bool has_line_break(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

std::string terminal_text(const std::string& text) {
  // Line ends at the end are cut before escaping, which would otherwise make them visible:
  // "a\nb\r\n" keeps its inner line feed, as an escape, and loses the last two bytes. A text of
  // line ends alone becomes empty.
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
  std::string out;
  console_escape_value(out, std::string_view(text).substr(0, end));
  return out;
}

std::string check_program_id(const std::string& id) {
  if (!id.empty() && id.size() <= 64 && all_of(id, is_program_id_char)) return std::string();
  return "the program ID may only hold letters, digits, '_', '.' and '-' (1 to 64 of them): " +
         quoted(id);
}

std::string check_gateway_service(const std::string& s) {
  const bool digits = !s.empty() && all_of(s, is_digit);
  // Asking for more than five bytes means at least one digit must follow the prefix: "sapgw00"
  // passes, "sapgw" alone does not. The comparison is case-sensitive, so "SAPGW00" is refused.
  const bool named = s.size() > 5 && s.compare(0, 5, "sapgw") == 0 &&
                     all_of(s.substr(5), is_digit);
  if ((digits || named) && s.size() <= 32) return std::string();
  return "the gateway service must be a port number or sapgw followed by digits: " + quoted(s);
}

std::string check_host(const std::string& what, const std::string& host) {
  // The dash is tested separately because is_host_char allows it, as names like "my-host" need it;
  // without this test "-x" would pass below.
  if (std::string dash = check_not_option(what, host); !dash.empty()) return dash;
  if (!host.empty() && host.size() <= 255 && all_of(host, is_host_char)) return std::string();
  return what +
         " must be a DNS name or an IP address (letters, digits, '.', '-', ':' and '[]'): " +
         quoted(host);
}

// Stops at the first refusal, so the order of the tests decides which message the user sees when
// several settings are wrong.
std::string check_settings(const SetupOptions& o) {
  struct Named {
    const char* what;
    // A reference into the options, not a copy; the table is local and does not outlive them.
    const std::string& value;
  };
  const Named texts[] = {{"the SAP host", o.sap_host},         {"the SAP port", o.sap_port},
                         {"the SAP client", o.sap_client},     {"the SAP user", o.sap_user},
                         {"the package", o.package},           {"the program ID", o.program_id},
                         {"the gateway host", o.gwhost},       {"the gateway service", o.gwserv},
                         {"the quib-adt version", o.adt_version}};
  // A line break would end a line of the settings file or the handout early
  // and start a line of the caller's choosing.
  for (const Named& t : texts) {
    // This pass covers all nine texts before any form is checked, so a line break in the version
    // is reported ahead of a malformed host. For the user and the package it is the only test that
    // refuses a line break.
    if (has_line_break(t.value)) {
      return std::string(t.what) + " may not contain a line break: " + quoted(t.value);
    }
  }
  if (std::string r = check_host("the SAP host", o.sap_host); !r.empty()) return r;
  // Five digits are enough for the highest port, 65535.
  if (o.sap_port.empty() || o.sap_port.size() > 5 || !all_of(o.sap_port, is_digit)) {
    return "the SAP port must be a port number: " + quoted(o.sap_port);
  }
  if (o.sap_client.empty() || o.sap_client.size() > 3 || !all_of(o.sap_client, is_digit)) {
    return "the SAP client must be a number of up to three digits: " + quoted(o.sap_client);
  }
  // User and package travel as plain arguments of their own (any bytes a
  // name may hold, shown escaped); they may only not read as an option.
  if (std::string r = check_not_option("the SAP user", o.sap_user); !r.empty()) return r;
  if (std::string r = check_not_option("the package", o.package); !r.empty()) return r;
  if (std::string r = check_program_id(o.program_id); !r.empty()) return r;
  if (std::string r = check_host("the gateway host", o.gwhost); !r.empty()) return r;
  if (std::string r = check_gateway_service(o.gwserv); !r.empty()) return r;
  // An empty version is accepted and skips the form test. The rule for the first character also
  // keeps the value from reading as an option, since '-' is allowed only later: "1.4.2" passes,
  // "-1" does not.
  if (!o.adt_version.empty() &&
      (o.adt_version.size() > 64 || !all_of(o.adt_version, is_version_char) ||
       !(is_letter(o.adt_version[0]) || is_digit(o.adt_version[0])))) {
    return "the quib-adt version must be a version such as 1.4.2 (letters, digits, '.', '_', "
           "'+', '!' and '-', starting with a letter or digit): " +
           quoted(o.adt_version);
  }
  return std::string();
}

}  // namespace quib_rev

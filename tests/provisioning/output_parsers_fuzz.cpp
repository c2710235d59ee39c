// Fuzzes what reads quib-adt's output: the checks of the setup classes'
// lines, the version the probe class names, and the JSON escaping of the doctor report, which must stay valid
// JSON for any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "provisioning/diagnosis.h"
#include "provisioning/json_check.h"
#include "provisioning/setup_steps.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string message;
  quib_rev::check_setup_output(text, "QUIB_REV", "sapgw00", message);
  quib_rev::check_mkfm_output(text, quib_rev::rfc_function_names(), message);
  quib_rev::rfc_option_equals(text, "N", "QUIB_REV");
  quib_rev::find_line_with_prefix(text, "setup subrc=");
  // The deployed version is one line without blanks or carriage returns at its end.
  const std::string version = quib_rev::deployed_sources_version(text);
  if (version.find('\n') != std::string::npos) std::abort();
  if (!version.empty() && (version.back() == ' ' || version.back() == '\r')) std::abort();

  const std::string cut = quib_rev::cut_utf8(text, size / 2);
  if (cut.size() > size / 2) std::abort();
  const std::string escaped = quib_rev::json_escape_doctor(text);
  if (!quib_rev::testing::JsonCheck::valid("\"" + escaped + "\"")) std::abort();
  return 0;
}

// Function descriptions and installed server functions:
// RfcCreateFunctionDesc, RfcAddParameter, RfcInstallServerFunction.
#include <memory>
#include <mutex>
#include <string>

#include "rfc/api/error_record.h"
#include "rfc/api/registries.h"
#include "rfc/api/rfc.h"
#include "rfc/api/sapuc_text.h"

using namespace quib_proto;

RfcFunctionDescHandle RfcCreateFunctionDesc(const SAP_UC* name, RfcErrorInfo* error) noexcept {
  std::optional<std::string> text = read_sapuc_text(name);
  if (!text) {
    fail(error, RFC_INVALID_PARAMETER, "RfcCreateFunctionDesc was given no function name");
    return 0;
  }
  FunctionDesc desc;
  // This name later becomes the key of the installed entry, so descriptions whose names differ
  // only in ASCII case replace each other when installed.
  desc.name = ascii_upper(*text);
  auto& reg = function_descs();
  // The text is converted before the lock is taken, so other threads wait only for the insertion.
  std::lock_guard lock(reg.mutex);
  return reg.issue_locked(std::move(desc));
}

RfcRc RfcAddParameter(RfcFunctionDescHandle desc, const RfcParameterDesc* param,
                      RfcErrorInfo* error) noexcept {
  if (param == nullptr) {
    return fail(error, RFC_INVALID_PARAMETER, "RfcAddParameter was given no parameter description");
  }
  // The name array may be full without a terminator: read at most 31 units.
  FunctionParameter parameter;
  parameter.name =
      ascii_upper(sapuc_to_utf8(sapuc_field(param->name, std::size(param->name))));
  // Unrecognised type and direction codes are not refused here; both conversions turn them into an
  // unknown value built from the code.
  parameter.type = abap_type_from_code(param->type);
  parameter.direction = direction_from_code(param->direction);

  auto& reg = function_descs();
  std::lock_guard lock(reg.mutex);
  // The entry points into the registry's map, so it may be used only while this lock is held.
  FunctionDesc* entry = reg.find_locked(desc);
  if (entry == nullptr) {
    return fail(error, RFC_INVALID_HANDLE, "RfcAddParameter was given a handle no description answers to");
  }
  // Parameters keep the order of the calls, and names are not compared: adding the same name twice
  // gives two entries.
  entry->parameters.push_back(std::move(parameter));
  return RFC_OK;
}

RfcRc RfcInstallServerFunction(const SAP_UC* /*sys_id*/, RfcFunctionDescHandle desc,
                               RfcServerFunction handler, RfcErrorInfo* error) noexcept {
  // A null handler would only fail at the first call; refuse it up front.
  if (handler == nullptr) {
    return fail(error, RFC_INVALID_PARAMETER, "RfcInstallServerFunction was given no handler");
  }
  std::shared_ptr<const FunctionDesc> copy;
  {
    // This block ends before the installed functions are locked, so the two mutexes are never held
    // together.
    auto& reg = function_descs();
    std::lock_guard lock(reg.mutex);
    FunctionDesc* entry = reg.find_locked(desc);
    if (entry == nullptr) {
      return fail(error, RFC_INVALID_HANDLE,
                  "RfcInstallServerFunction was given a handle no description answers to");
    }
    // Later RfcAddParameter calls change only the registry's entry, not this copy. Parameters must
    // therefore be added before installing, or the function installed again.
    copy = std::make_shared<const FunctionDesc>(*entry);
  }
  auto& installed = installed_functions();
  // Declared outside the locked block so that an earlier description, if this was its last
  // reference, is freed after the mutex is released.
  InstalledFunction replaced;
  {
    std::lock_guard lock(installed.mutex);
    // A first installation creates an empty slot here, and the replaced entry then holds nothing.
    InstalledFunction& slot = installed.entries[copy->name];
    replaced = std::move(slot);
    slot = InstalledFunction{copy, handler};
  }
  return RFC_OK;
}

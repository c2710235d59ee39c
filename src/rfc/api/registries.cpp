/*
 * Turns raw API codes into internal types and holds the process-wide tables behind the API. A
 * per-call container lives under its handle from registration until it is taken or released; in
 * between, the field functions look up and replace shared pointers to its values. Large frees are
 * kept outside the registry mutex, so that calls on other threads do not wait for them.
 */
#include "rfc/api/registries.h"

#include <utility>

namespace quib_proto {

Direction direction_from_code(std::uint32_t code) {
  switch (code) {
    case RFC_IMPORT: return {DirectionKind::Import, code};
    case RFC_EXPORT: return {DirectionKind::Export, code};
    case RFC_CHANGING: return {DirectionKind::Changing, code};
    case RFC_TABLES: return {DirectionKind::Tables, code};
    default: return {DirectionKind::Unknown, code};
  }
}

// Codes in the gaps, such as 11 to 16, are carried on as unknown instead of failing.
AbapType abap_type_from_code(std::uint32_t code) {
  switch (code) {
    case RFCTYPE_CHAR: return AbapType::Char;
    case RFCTYPE_DATE: return AbapType::Date;
    case RFCTYPE_BCD: return AbapType::Bcd;
    case RFCTYPE_TIME: return AbapType::Time;
    case RFCTYPE_BYTE: return AbapType::Byte;
    case RFCTYPE_TABLE: return AbapType::Table;
    case RFCTYPE_NUM: return AbapType::Numc;
    case RFCTYPE_FLOAT: return AbapType::Float;
    case RFCTYPE_INT: return AbapType::Int4;
    case RFCTYPE_INT2: return AbapType::Int2;
    case RFCTYPE_INT1: return AbapType::Int1;
    case RFCTYPE_STRUCTURE: return AbapType::Structure;
    case RFCTYPE_DECF16: return AbapType::DecFloat16;
    case RFCTYPE_DECF34: return AbapType::DecFloat34;
    case RFCTYPE_STRING: return AbapType::String;
    case RFCTYPE_XSTRING: return AbapType::XString;
    case RFCTYPE_INT8: return AbapType::Int8;
    default: return AbapType::unknown(code);
  }
}

FunctionDescRegistry& function_descs() {
  // A static local is initialised once even when several threads make the first call, so no
  // start-up step is needed.
  static auto* registry = new FunctionDescRegistry(kFirstFunctionDescHandle);
  return *registry;
}

InstalledFunctionRegistry& installed_functions() {
  static auto* registry = new InstalledFunctionRegistry();
  return *registry;
}

FunctionHandleRegistry& function_handles() {
  static auto* registry = new FunctionHandleRegistry(kFirstFunctionHandle);
  return *registry;
}

RfcFunctionHandle register_function_handle(ParameterContainer container) {
  auto& reg = function_handles();
  std::lock_guard lock(reg.mutex);
  return reg.issue_locked(std::move(container));
}

ParameterContainer take_function_handle(RfcFunctionHandle handle) {
  // An unknown handle, or one already taken, yields this empty container, so a second release does
  // nothing.
  ParameterContainer taken;
  auto& reg = function_handles();
  std::lock_guard lock(reg.mutex);
  auto it = reg.entries.find(handle);
  if (it == reg.entries.end()) return taken;
  // The container must be moved out before the erase, which destroys the map's entry.
  taken = std::move(it->second);
  reg.entries.erase(it);
  return taken;
}

void release_function_handle(RfcFunctionHandle handle) {
  // The container frees its values here, outside the lock.
  (void)take_function_handle(handle);
}

RfcValue take_value(ValueRef ref) {
  // The count includes ref itself, which is passed by value. A caller must move its pointer in to
  // get the value without a copy; passing a copy of the pointer makes the count at least 2.
  if (ref.use_count() == 1) {
    // Pairs with the release of the last other reference (a getter on
    // another thread that has finished reading), so its reads happen before
    // the value is moved from.
    std::atomic_thread_fence(std::memory_order_acquire);
    return std::move(const_cast<RfcValue&>(*ref));
  }
  return *ref;
}

ValueRef lookup_field(RfcFunctionHandle handle, const std::string& upper_name) {
  auto& reg = function_handles();
  std::lock_guard lock(reg.mutex);
  ParameterContainer* container = reg.find_locked(handle);
  if (container == nullptr) return nullptr;
  auto it = container->values.find(upper_name);
  // The returned pointer is a reference of its own, so the value outlives a later store_field or
  // release of the handle. Names are compared exactly, hence the upper-case precondition.
  return it == container->values.end() ? nullptr : it->second;
}

bool store_field(RfcFunctionHandle handle, std::string upper_name, ValueRef value) {
  ValueRef replaced;
  {
    auto& reg = function_handles();
    std::lock_guard lock(reg.mutex);
    ParameterContainer* container = reg.find_locked(handle);
    if (container == nullptr) return false;
    // A name not stored before gets an empty slot here; it is not checked against the function's
    // description.
    ValueRef& slot = container->values[std::move(upper_name)];
    // Assigning straight over the slot could free the old value while the mutex is held, so it is
    // moved out first.
    replaced = std::move(slot);
    slot = std::move(value);
  }
  // An earlier value is freed here, outside the lock.
  return true;
}

}  // namespace quib_proto

// The process-wide registries of function descriptions, installed server
// functions and per-call parameter containers. Each has its own mutex, held
// only for one lookup or change of its map; none of them is ever taken while
// another of these three is held. (The server registry lives with the server
// functions; it is taken before `installed_functions` in RfcLaunchServer.)
#pragma once

#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rfc/api/handle_registry.h"
#include "rfc/api/rfc.h"
#include "rfc/wire/wire.h"

namespace quib_proto {

enum class DirectionKind : std::uint8_t { Import, Export, Changing, Tables, Unknown };

// A parameter's direction; `code` is kept for an unrecognised direction.
struct Direction {
  DirectionKind kind = DirectionKind::Import;
  std::uint32_t code = 0;
};

Direction direction_from_code(std::uint32_t code);
AbapType abap_type_from_code(std::uint32_t code);

struct FunctionParameter {
  std::string name;  // UTF-8, ASCII letters upper-cased
  AbapType type;
  Direction direction;
};

struct FunctionDesc {
  std::string name;  // UTF-8, ASCII letters upper-cased
  std::vector<FunctionParameter> parameters;
};

// What an installation stores: a frozen copy of the description and the
// handler. A call holds its own reference to the copy, so replacing the entry
// does not disturb a call in progress.
struct InstalledFunction {
  std::shared_ptr<const FunctionDesc> desc;
  RfcServerFunction handler = nullptr;
};

// Values are immutable once stored and shared by reference, so a getter
// copies only a pointer under the registry lock and reads the value after
// releasing it; a setter replaces the pointer.
using ValueRef = std::shared_ptr<const RfcValue>;

// Every stored value is made here: the object itself is not const, so that
// take_value may move it out once its holder has the only reference.
inline ValueRef make_value(RfcValue value) { return std::make_shared<RfcValue>(std::move(value)); }

// The value behind `ref`, moved out when `ref` is the only reference to it
// (a released container's values, typically), else copied. `ref` must come
// from make_value.
RfcValue take_value(ValueRef ref);

// One call's values, keyed by upper-case parameter name.
struct ParameterContainer {
  std::unordered_map<std::string, ValueRef> values;
};

using FunctionDescRegistry = HandleRegistry<RfcFunctionDescHandle, FunctionDesc>;
using FunctionHandleRegistry = HandleRegistry<RfcFunctionHandle, ParameterContainer>;

struct InstalledFunctionRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, InstalledFunction> entries;  // by upper-case name
};

// Created on first use, never destroyed (worker threads may still run while
// the process exits).
FunctionDescRegistry& function_descs();
InstalledFunctionRegistry& installed_functions();
FunctionHandleRegistry& function_handles();

inline constexpr std::uint64_t kFirstFunctionDescHandle = 0x90000000;
inline constexpr std::uint64_t kFirstFunctionHandle = 4096;

// Stores the container under the next function handle.
RfcFunctionHandle register_function_handle(ParameterContainer container);
// Removes the container; the handle stays invalid forever.
void release_function_handle(RfcFunctionHandle handle);
// As release_function_handle, handing the container to the caller (empty
// when the handle is not registered).
ParameterContainer take_function_handle(RfcFunctionHandle handle);
// The value under `upper_name`, or null when the handle is not registered or
// nothing is stored there.
ValueRef lookup_field(RfcFunctionHandle handle, const std::string& upper_name);
// Puts the value under `upper_name`; false when the handle is not registered.
bool store_field(RfcFunctionHandle handle, std::string upper_name, ValueRef value);

}  // namespace quib_proto

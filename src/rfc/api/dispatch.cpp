#include "rfc/api/dispatch.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "rfc/api/sapuc_text.h"
#include "rfc/api/trace.h"

namespace quib_proto {
namespace {

template <std::size_t N>
std::string record_text(const SAP_UC (&field)[N]) {
  return sapuc_to_utf8(sapuc_field(field, N));
}

// The first request parameter named exactly `name`, or null.
RequestParameter* first_named(InboundCall& call, const std::string& name) {
  for (RequestParameter& r : call.parameters)
    if (r.name == name) return &r;
  return nullptr;
}

// Step 4: one value for every described parameter, decoded from the request
// or the type's default. A name held twice keeps the later parameter's value.
// With `take_from` (the call itself, not needed afterwards) the bytes of a
// Byte or XString parameter are moved out of it rather than copied, and
// those of any other parameter are released once decoded; only the last
// description entry of a name, whose value is the one kept, takes them.
ParameterContainer build_values(const FunctionDesc& desc, const InboundCall& call, InboundCall* take_from) {
  ParameterContainer container;
  for (auto p = desc.parameters.begin(); p != desc.parameters.end(); ++p) {
    RfcValue value;
    const bool bytes = p->type == AbapType::Byte || p->type == AbapType::XString;
    const bool last = std::none_of(p + 1, desc.parameters.end(),
                                   [&](const FunctionParameter& q) { return q.name == p->name; });
    RequestParameter* request = take_from != nullptr && bytes && last ? first_named(*take_from, p->name) : nullptr;
    if (request != nullptr) {
      value = RfcValue::make_bytes(std::move(request->value));
    } else if (auto decoded = decode_request_parameter(call, p->name, p->type); decoded && decoded->has_value()) {
      value = std::move(decoded->value());
      // The request's bytes were decoded into a value of their own (a text):
      // a large one is not held twice while the handler runs.
      if (take_from != nullptr && last) {
        if (RequestParameter* used = first_named(*take_from, p->name)) ByteBuffer().swap(used->value);
      }
    } else {
      value = default_value(p->type);
    }
    container.values[p->name] = make_value(std::move(value));
  }
  return container;
}

// Step 7 for a return code of 0: the export and changing parameters that have
// a value, in description order. The values are taken from the call's
// container, which the handle no longer reaches (step 8 has happened), so a
// large export is moved, not copied; only a name the description holds twice
// needs its value twice.
CallReply collect_exports(const FunctionDesc& desc, ParameterContainer& values) {
  auto is_export = [](const FunctionParameter& p) {
    return p.direction.kind == DirectionKind::Export || p.direction.kind == DirectionKind::Changing;
  };
  CallReply reply;
  for (auto p = desc.parameters.begin(); p != desc.parameters.end(); ++p) {
    if (!is_export(*p)) continue;
    auto it = values.values.find(p->name);
    if (it == values.values.end()) continue;
    ValueRef ref = it->second;
    // Left in the container only when a later export names it again.
    const bool named_again = std::any_of(p + 1, desc.parameters.end(), [&](const FunctionParameter& q) {
      return is_export(q) && q.name == p->name;
    });
    if (!named_again) it->second.reset();
    reply.exports.emplace_back(p->name, terminate_string_export(p->type, take_value(std::move(ref))));
  }
  return reply;
}

// Step 7 for every other return code.
CallOutcome outcome_of(RfcRc rc, const RfcErrorInfo& record) {
  switch (rc) {
    case RFC_ABAP_MESSAGE: {
      AbapMessage message;
      message.message_class = record_text(record.abap_msg_class);
      message.number = record_text(record.abap_msg_number);
      message.type = record_text(record.abap_msg_type);
      if (message.type.empty()) message.type = "E";
      message.variables = {record_text(record.abap_msg_v1), record_text(record.abap_msg_v2),
                           record_text(record.abap_msg_v3), record_text(record.abap_msg_v4)};
      return message;
    }
    case RFC_ABAP_EXCEPTION:
      return AbapException{record_text(record.key)};
    default: {
      std::string text = record_text(record.message);
      if (text.empty()) text = "the handler returned rc=" + std::to_string(static_cast<std::int32_t>(rc));
      return system_failure_message({std::move(text)});
    }
  }
}

// Runs the handler, then releases its handle (step 8) and turns the result
// into the outcome. A handler that throws does not end the process: its call
// is answered like a handler failure carrying the exception's text.
CallOutcome run_handler(const InstalledFunction& function, RfcFunctionHandle handle) {
  RfcErrorInfo record{};
  RfcRc rc = RFC_OK;
  std::optional<std::string> thrown;
  try {
    rc = function.handler(0, handle, &record);
  } catch (const std::exception& e) {
    thrown = e.what();
  } catch (...) {
    thrown = "the handler threw an exception that is not a standard exception";
  }
  // From here the handle is invalid; the container is ours.
  ParameterContainer values = take_function_handle(handle);
  if (thrown) return system_failure_message({std::move(*thrown)});
  try {
    if (rc == RFC_OK) return collect_exports(*function.desc, values);
    return outcome_of(rc, record);
  } catch (const std::exception& e) {
    return system_failure_message({e.what()});
  }
}

}  // namespace

RfcValue default_value(AbapType type) {
  switch (type.kind()) {
    case AbapTypeKind::Float: return RfcValue::make_float(0.0);
    case AbapTypeKind::Int1:
    case AbapTypeKind::Int2:
    case AbapTypeKind::Int4:
    case AbapTypeKind::Int8: return RfcValue::make_int(0);
    case AbapTypeKind::Byte:
    case AbapTypeKind::XString: return RfcValue::make_bytes(ByteBuffer{});
    default: return RfcValue::make_text(std::string());
  }
}

AbapMessage system_failure_message(std::vector<std::string> variables) {
  AbapMessage message;
  message.message_class = "SR";
  message.number = "023";
  message.type = "E";
  message.variables = std::move(variables);
  return message;
}

namespace {

CallOutcome dispatch(const InboundCall& call, InboundCall* take_from) {
  const std::string name = ascii_upper(call.function_name);
  if (trace_enabled()) trace_line(dispatch_trace_text(name, call.requested));

  InstalledFunction function;
  {
    auto& installed = installed_functions();
    std::lock_guard lock(installed.mutex);
    auto it = installed.entries.find(name);
    if (it != installed.entries.end()) function = it->second;
  }
  if (function.desc == nullptr) return system_failure_message({name + " is not installed on this server"});

  RfcFunctionHandle handle = register_function_handle(build_values(*function.desc, call, take_from));
  return run_handler(function, handle);
}

}  // namespace

CallOutcome dispatch_call(const InboundCall& call) { return dispatch(call, nullptr); }

CallOutcome dispatch_call_moving(InboundCall& call) { return dispatch(call, &call); }

}  // namespace quib_proto

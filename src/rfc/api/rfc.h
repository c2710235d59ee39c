// The RFC API: a flat, SDK-shaped function interface over the RFC protocol
// library. Texts are SAP UC (16-bit UTF-16 code units, `char16_t`); every
// function takes a caller-owned error record last (except RfcGetVersion) and
// reports failures as a return code plus a filled record. Nothing is thrown
// across this interface: every function is noexcept.
//
// Handles are opaque unsigned numbers issued by the library and never reused.
// All functions may be called from any thread.
#pragma once

#include <cstdint>

// One SAP UC code unit (UTF-16).
using SAP_UC = char16_t;
// One raw byte of a byte value.
using SAP_RAW = std::uint8_t;

// Return code of the API and of server functions. Handlers may return any
// 32-bit value; codes other than those below are treated as failures.
enum RfcRc : std::int32_t {
  RFC_OK = 0,
  RFC_COMMUNICATION_FAILURE = 1,
  RFC_ABAP_MESSAGE = 4,
  RFC_ABAP_EXCEPTION = 5,
  RFC_INVALID_HANDLE = 13,
  RFC_EXTERNAL_FAILURE = 15,
  RFC_NOT_FOUND = 17,
  RFC_ILLEGAL_STATE = 19,
  RFC_INVALID_PARAMETER = 20,
};

// Error group written by the library: 4 only with RFC_COMMUNICATION_FAILURE,
// 5 for every other library failure.
enum RfcErrorGroup : std::int32_t {
  RFC_GROUP_NONE = 0,
  RFC_GROUP_COMMUNICATION = 4,
  RFC_GROUP_CALLER = 5,
};

// The error record. Every text ends at its first 0 unit or at the end of its
// array. A failing call zeroes the whole record, then sets code, group, key
// (cut after 127 units) and message (cut after 511 units). A server function
// fills key (RFC_ABAP_EXCEPTION), the abap_msg_* fields (RFC_ABAP_MESSAGE) or
// message (any other failure).
struct RfcErrorInfo {
  RfcRc code;
  RfcErrorGroup group;
  SAP_UC key[128];
  SAP_UC message[512];
  SAP_UC abap_msg_class[21];
  SAP_UC abap_msg_type[2];
  SAP_UC abap_msg_number[4];
  SAP_UC abap_msg_v1[51];
  SAP_UC abap_msg_v2[51];
  SAP_UC abap_msg_v3[51];
  SAP_UC abap_msg_v4[51];
};

// Opaque handles; 0 is never issued and is what a creating function returns
// on failure. Server handles count up from 0x91000000, function-description
// handles from 0x90000000 and per-call function handles from 4096.
using RfcServerHandle = std::uintptr_t;
using RfcFunctionDescHandle = std::uintptr_t;
using RfcFunctionHandle = std::uintptr_t;
// Always 0 (null) when passed to a server function.
using RfcConnectionHandle = std::uintptr_t;

// Type codes of RfcParameterDesc::type.
enum RfcType : std::uint32_t {
  RFCTYPE_CHAR = 0,
  RFCTYPE_DATE = 1,
  RFCTYPE_BCD = 2,
  RFCTYPE_TIME = 3,
  RFCTYPE_BYTE = 4,
  RFCTYPE_TABLE = 5,
  RFCTYPE_NUM = 6,
  RFCTYPE_FLOAT = 7,
  RFCTYPE_INT = 8,
  RFCTYPE_INT2 = 9,
  RFCTYPE_INT1 = 10,
  RFCTYPE_STRUCTURE = 17,
  RFCTYPE_DECF16 = 23,
  RFCTYPE_DECF34 = 24,
  RFCTYPE_STRING = 29,
  RFCTYPE_XSTRING = 30,
  RFCTYPE_INT8 = 31,
};

// Direction codes of RfcParameterDesc::direction.
enum RfcDirection : std::uint32_t {
  RFC_IMPORT = 1,
  RFC_EXPORT = 2,
  RFC_CHANGING = 3,
  RFC_TABLES = 7,
};

// A connection parameter: NUL-terminated SAP UC name and value.
struct RfcConnectionParameter {
  const SAP_UC* name;
  const SAP_UC* value;
};

// One parameter of a function description. The library uses name, type and
// direction; the other fields are accepted and have no effect.
struct RfcParameterDesc {
  SAP_UC name[31];  // NUL-terminated when shorter than 31 units
  RfcType type;
  RfcDirection direction;
  std::uint32_t nuc_length;
  std::uint32_t uc_length;
  std::uint32_t decimals;
  void* type_desc_handle;
  SAP_UC default_value[31];
  SAP_UC parameter_text[80];
  std::uint8_t optional;
  void* extended_description;
};

// Server states as a state-change listener hears them.
enum RfcServerState : std::int32_t {
  RFC_SERVER_RUNNING = 2,  // every gateway registration is up
  RFC_SERVER_BROKEN = 3,   // at least one registration is lost; it is retried
};

struct RfcServerStateChange {
  std::int32_t old_state;
  std::int32_t new_state;
  // Why a registration was lost (NUL-terminated, valid during the call);
  // null when there is no reason to give.
  const SAP_UC* reason;
};

// A server function: called by the library once per inbound call, with a null
// connection handle, the call's function handle (valid only until it returns)
// and a cleared error record. Return 0 for a normal reply, RFC_ABAP_MESSAGE
// (abap_msg_* fields), RFC_ABAP_EXCEPTION (key names the exception), or any
// other code for a failure (message carries the text).
using RfcServerFunction = RfcRc (*)(RfcConnectionHandle connection, RfcFunctionHandle function,
                                    RfcErrorInfo* error);

// Called on a registration worker's thread when the launched server changes
// between RFC_SERVER_RUNNING and RFC_SERVER_BROKEN: to broken when its first
// registration is lost, back to running when every lost one has registered
// again; failed attempts to register again are not reported. Calls are
// serialised; the listener must return quickly.
using RfcServerStateChangeListener = void (*)(RfcServerHandle server,
                                              const RfcServerStateChange* change);

// A call the library answered itself, without running a server function:
// its request was larger than the library accepts, so it was read to its end
// and answered with an ABAP message of class "SR", number "023". The texts
// are NUL-terminated and valid during the listener's call.
struct RfcRefusedCall {
  const SAP_UC* function_name;    // as the request names it; null when its start does not show it
  const SAP_UC* conversation_id;  // the gateway conversation of the call
  std::uint64_t request_bytes;
  std::uint64_t limit_bytes;
};

// Called on the registration worker's thread that refused the call, before
// the answer is sent; several workers may call it at once. Must return
// quickly.
using RfcRefusedCallListener = void (*)(RfcServerHandle server, const RfcRefusedCall* call);

// ---- servers -------------------------------------------------------------

// Creates a server from connection parameters (names are case-insensitive):
// program_id (required), gwhost (default "localhost"), gwserv (default "3300"),
// reg_count (unsigned decimal, default and fallback 1; above 64 refused with
// RFC_INVALID_PARAMETER). Returns 0 on failure.
RfcServerHandle RfcCreateServer(const RfcConnectionParameter* params, std::uint32_t count,
                                RfcErrorInfo* error) noexcept;

// Sets the server's listener (replacing an earlier one); it is heard from the
// next RfcLaunchServer on.
RfcRc RfcAddServerStateChangedListener(RfcServerHandle server,
                                       RfcServerStateChangeListener listener,
                                       RfcErrorInfo* error) noexcept;

// Sets the server's listener for refused calls (replacing an earlier one);
// it is heard from the next RfcLaunchServer on.
RfcRc RfcAddRefusedCallListener(RfcServerHandle server, RfcRefusedCallListener listener,
                                RfcErrorInfo* error) noexcept;

// Registers at the gateway reg_count times in parallel and returns once every
// registration has reported its first outcome. Fails with RFC_ILLEGAL_STATE
// while no server function is installed or when already launched, and with
// RFC_COMMUNICATION_FAILURE when any registration fails (nothing is left
// running then).
RfcRc RfcLaunchServer(RfcServerHandle server, RfcErrorInfo* error) noexcept;

// Stops and joins the workers; the time-out is ignored. The server can be
// launched again.
RfcRc RfcShutdownServer(RfcServerHandle server, std::uint32_t timeout, RfcErrorInfo* error) noexcept;

// Removes the server (stopping it first when running); its handle stays
// invalid forever.
RfcRc RfcDestroyServer(RfcServerHandle server, RfcErrorInfo* error) noexcept;

// ---- function descriptions and server functions ---------------------------

RfcFunctionDescHandle RfcCreateFunctionDesc(const SAP_UC* name, RfcErrorInfo* error) noexcept;

RfcRc RfcAddParameter(RfcFunctionDescHandle desc, const RfcParameterDesc* param,
                      RfcErrorInfo* error) noexcept;

// Installs (or replaces) the handler for the description's function name.
// The description is copied as it is now. sys_id is ignored.
RfcRc RfcInstallServerFunction(const SAP_UC* sys_id, RfcFunctionDescHandle desc,
                               RfcServerFunction handler, RfcErrorInfo* error) noexcept;

// Returns the NUL-terminated version text (same pointer on every call) and
// writes the version numbers through the non-null pointers.
const SAP_UC* RfcGetVersion(std::uint32_t* major, std::uint32_t* minor,
                            std::uint32_t* patch) noexcept;

// ---- field accessors (valid only while the server function runs) ----------
// Success clears the error record. Field names are case-insensitive.

// Copies the text form without terminator; units past it are left untouched.
RfcRc RfcGetChars(RfcFunctionHandle function, const SAP_UC* name, SAP_UC* buffer,
                  std::uint32_t buffer_length, RfcErrorInfo* error) noexcept;

// Copies the text form plus a 0 unit; buffer_length must exceed its length.
RfcRc RfcGetString(RfcFunctionHandle function, const SAP_UC* name, SAP_UC* buffer,
                   std::uint32_t buffer_length, std::uint32_t* string_length,
                   RfcErrorInfo* error) noexcept;

// Bytes for a byte value, else units of the text form.
RfcRc RfcGetStringLength(RfcFunctionHandle function, const SAP_UC* name,
                         std::uint32_t* string_length, RfcErrorInfo* error) noexcept;

RfcRc RfcGetXString(RfcFunctionHandle function, const SAP_UC* name, SAP_RAW* buffer,
                    std::uint32_t buffer_length, std::uint32_t* xstring_length,
                    RfcErrorInfo* error) noexcept;

// Stores exactly `length` units as text (a null text stores the empty text).
RfcRc RfcSetChars(RfcFunctionHandle function, const SAP_UC* name, const SAP_UC* chars,
                  std::uint32_t length, RfcErrorInfo* error) noexcept;

RfcRc RfcSetString(RfcFunctionHandle function, const SAP_UC* name, const SAP_UC* text,
                   std::uint32_t length, RfcErrorInfo* error) noexcept;

// Stores a copy of `length` bytes (a null pointer stores no bytes).
RfcRc RfcSetXString(RfcFunctionHandle function, const SAP_UC* name, const SAP_RAW* bytes,
                    std::uint32_t length, RfcErrorInfo* error) noexcept;

// ---- text conversion ------------------------------------------------------

// Converts `length` units to UTF-8 plus a 0 byte; *buffer_size (bytes) is read
// only; *result_length receives the byte count without the 0 byte.
RfcRc RfcSAPUCToUTF8(const SAP_UC* text, std::uint32_t length, char* buffer,
                     const std::uint32_t* buffer_size, std::uint32_t* result_length,
                     RfcErrorInfo* error) noexcept;

// Converts `length` UTF-8 bytes to SAP UC plus a 0 unit; *buffer_size (units)
// is read only; *result_length receives the unit count without the 0 unit.
RfcRc RfcUTF8ToSAPUC(const char* text, std::uint32_t length, SAP_UC* buffer,
                     const std::uint32_t* buffer_size, std::uint32_t* result_length,
                     RfcErrorInfo* error) noexcept;

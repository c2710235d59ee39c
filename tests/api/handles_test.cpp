// Handles, servers, function descriptions, installation and the version of
// the RFC API, without a gateway.
//
// The registries are process-wide, so the tests of this file depend on their
// order: the first creates the first server and description of the process,
// and no function is installed before LaunchNeedsAnInstalledFunction.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "api_test_util.h"
#include "rfc/api/local_host.h"
#include "rfc/api/registries.h"
#include "rfc/api/rfc.h"
#include "rfc/api/server_params.h"

namespace {

using namespace quib_proto;
using api_test::dirty_record;
using api_test::is_cleared;
using api_test::key_of;
using api_test::message_of;

// Leaves out gwserv and reg_count, so those take their defaults of 3300 and 1. No gateway has to
// listen at the address, because the tests here never get a server past a refused launch. A
// refused creation returns 0.
RfcServerHandle create_server(const char16_t* program_id, RfcErrorInfo* e = nullptr) {
  RfcConnectionParameter p[] = {{u"program_id", program_id}, {u"gwhost", u"127.0.0.1"}};
  return RfcCreateServer(p, 2, e);
}

// Serves only as a non-null handler to install; no test here dispatches a call to it.
RfcRc noop_handler(RfcConnectionHandle, RfcFunctionHandle, RfcErrorInfo*) { return RFC_OK; }

// Servers and descriptions count up from separate bases. The servers here get 0x91000000 and
// 0x91000001; after the second is destroyed the next creation gets 0x91000002, so a stale handle
// cannot reach a newer server.
TEST(Handles, NumberingStartsAtTheFirstValuesAndIsNeverReused) {
  RfcErrorInfo e = dirty_record();
  // The copy is compared byte by byte after the call, which catches a write to any field of the
  // record, not just to the code or message.
  RfcErrorInfo untouched = e;
  RfcServerHandle s1 = create_server(u"P", &e);
  EXPECT_EQ(s1, 0x91000000u);
  EXPECT_EQ(std::memcmp(&e, &untouched, sizeof e), 0);  // success leaves it alone
  RfcServerHandle s2 = create_server(u"P");
  EXPECT_EQ(s2, s1 + 1);
  ASSERT_EQ(RfcDestroyServer(s2, &e), RFC_OK);
  // The same handle worked one line earlier, so this shows that destroying removes it from the
  // registry at once.
  EXPECT_EQ(RfcDestroyServer(s2, &e), RFC_INVALID_HANDLE);
  EXPECT_EQ(message_of(e), "RfcDestroyServer was given a handle no server answers to");
  EXPECT_EQ(create_server(u"P"), s2 + 1);

  RfcFunctionDescHandle d1 = RfcCreateFunctionDesc(u"z_first", &e);
  EXPECT_EQ(d1, 0x90000000u);
  EXPECT_EQ(RfcCreateFunctionDesc(u"z_first", &e), d1 + 1);  // same name: a new description
}

TEST(Handles, EveryServerFunctionChecksItsHandle) {
  // Lies far below 0x91000000, where server handles begin, so it cannot belong to a server made by
  // an earlier test.
  const RfcServerHandle bogus = 0x12345;
  struct Case {
    // Lambdas without captures convert to this plain function pointer, which gives functions with
    // different parameter lists one common signature for the loop.
    RfcRc (*call)(RfcServerHandle, RfcErrorInfo*);
    const char* message;
  } cases[] = {
      {[](RfcServerHandle h, RfcErrorInfo* e) { return RfcAddServerStateChangedListener(h, nullptr, e); },
       "RfcAddServerStateChangedListener was given a handle no server answers to"},
      {[](RfcServerHandle h, RfcErrorInfo* e) { return RfcAddRefusedCallListener(h, nullptr, e); },
       "RfcAddRefusedCallListener was given a handle no server answers to"},
      {[](RfcServerHandle h, RfcErrorInfo* e) { return RfcLaunchServer(h, e); },
       "RfcLaunchServer was given a handle no server answers to"},
      {[](RfcServerHandle h, RfcErrorInfo* e) { return RfcShutdownServer(h, 0, e); },
       "RfcShutdownServer was given a handle no server answers to"},
      {[](RfcServerHandle h, RfcErrorInfo* e) { return RfcDestroyServer(h, e); },
       "RfcDestroyServer was given a handle no server answers to"},
  };
  for (const auto& c : cases) {
    // Each case starts with a freshly filled record, so the fields checked below must have been
    // written by this very call and not left by the previous case.
    RfcErrorInfo e = dirty_record();
    EXPECT_EQ(c.call(bogus, &e), RFC_INVALID_HANDLE);
    EXPECT_EQ(e.code, RFC_INVALID_HANDLE);
    EXPECT_EQ(key_of(e), "RFC_INVALID_HANDLE");
    EXPECT_EQ(e.group, RFC_GROUP_CALLER);
    EXPECT_EQ(message_of(e), c.message);
    EXPECT_EQ(e.abap_msg_class[0], 0);  // earlier contents are gone
    EXPECT_EQ(c.call(bogus, nullptr), RFC_INVALID_HANDLE);  // a null record is allowed
  }
  // With a valid handle the same null listeners are accepted, so the refusals above came from the
  // handle and not from the null argument.
  RfcErrorInfo e = dirty_record();
  RfcServerHandle s = create_server(u"P");
  EXPECT_EQ(RfcAddServerStateChangedListener(s, nullptr, &e), RFC_OK);
  EXPECT_EQ(RfcAddRefusedCallListener(s, nullptr, &e), RFC_OK);
  // A server that was never launched shuts down fine, and stays.
  EXPECT_EQ(RfcShutdownServer(s, 10, &e), RFC_OK);
  // The second shutdown succeeds only because the first left the handle registered; removing it is
  // left to RfcDestroyServer.
  EXPECT_EQ(RfcShutdownServer(s, 10, &e), RFC_OK);
  EXPECT_EQ(RfcDestroyServer(s, &e), RFC_OK);
}

TEST(Handles, LaunchNeedsAnInstalledFunction) {
  RfcErrorInfo e = dirty_record();
  // An invalid handle is reported before the missing installation.
  EXPECT_EQ(RfcLaunchServer(0x99, &e), RFC_INVALID_HANDLE);
  RfcServerHandle s = create_server(u"P");
  // The handle is valid here, so the empty table of installed functions is the only reason left to
  // refuse. Installing anything earlier in the process would make this launch go ahead.
  EXPECT_EQ(RfcLaunchServer(s, &e), RFC_ILLEGAL_STATE);
  EXPECT_EQ(key_of(e), "RFC_ILLEGAL_STATE");
  EXPECT_EQ(e.group, RFC_GROUP_CALLER);
  EXPECT_EQ(message_of(e), "no server function is installed; call RfcInstallServerFunction first");
  RfcDestroyServer(s, nullptr);
}

// Parameter names match in any case, the last of repeated names wins, and unknown names are
// ignored. A program_id must be present and not null, though it may be empty; a null gwhost just
// falls back to localhost.
TEST(ServerParameters, NamesValuesAndRegCount) {
  struct Case {
    std::vector<RfcConnectionParameter> params;
    bool ok;
    std::string program_id, host, service;
    // Digits with an optional plus sign are taken as a number, so "+3" gives 3, "007" gives 7 and
    // "0" stays 0. Text that does not parse, such as "3 ", "-1" or an empty string, gives the
    // default of 1 instead of an error.
    std::uint64_t reg_count;
  } cases[] = {
      {{{u"PROGRAM_ID", u"QR"}, {u"GWHOST", u"gw"}, {u"GwServ", u"sapgw01"}, {u"REG_COUNT", u"+3"}},
       true, "QR", "gw", "sapgw01", 3},
      {{{u"program_id", u"A"}, {u"program_id", u"B"}}, true, "B", "localhost", "3300", 1},
      {{{u"program_id", u""}, {u"reg_count", u"0"}, {u"other", u"x"}}, true, "", "localhost", "3300", 0},
      {{{u"program_id", u"A"}, {u"reg_count", u"007"}}, true, "A", "localhost", "3300", 7},
      {{{u"program_id", u"A"}, {u"reg_count", u"3 "}}, true, "A", "localhost", "3300", 1},
      {{{u"program_id", u"A"}, {u"reg_count", u"-1"}}, true, "A", "localhost", "3300", 1},
      {{{u"program_id", u"A"}, {u"reg_count", u""}}, true, "A", "localhost", "3300", 1},
      // Too large for 64 bits: kept as the largest value, so the limit refuses it.
      {{{u"program_id", u"A"}, {u"reg_count", u"18446744073709551616"}}, true, "A", "localhost", "3300",
       UINT64_MAX},
      {{{u"program_id", u"A"}, {u"gwhost", nullptr}}, true, "A", "localhost", "3300", 1},
      {{{u"program_id", nullptr}}, false, "", "", "", 0},
      {{{nullptr, u"A"}}, false, "", "", "", 0},
      {{{u"gwhost", u"h"}}, false, "", "", "", 0},
  };
  for (const auto& c : cases) {
    auto s = server_settings_from(c.params.data(), static_cast<std::uint32_t>(c.params.size()));
    // Has to be an ASSERT: the checks below dereference the optional, which must not happen when
    // it is unexpectedly empty.
    ASSERT_EQ(s.has_value(), c.ok) << c.program_id;
    if (!c.ok) continue;
    EXPECT_EQ(s->config.program_id, c.program_id);
    EXPECT_EQ(s->config.gateway_host, c.host);
    EXPECT_EQ(s->config.gateway_service, c.service);
    EXPECT_EQ(s->reg_count, c.reg_count) << c.program_id;
    EXPECT_EQ(s->config.io_timeout, std::chrono::seconds(5));
  }
  RfcConnectionParameter one[] = {{u"program_id", u"A"}};
  // The count decides how much is read, so a good array with a count of 0 has no program_id. A
  // null array with a count of 1 must be refused without being read.
  EXPECT_FALSE(server_settings_from(one, 0).has_value());
  EXPECT_FALSE(server_settings_from(nullptr, 1).has_value());

  RfcErrorInfo e = dirty_record();
  RfcConnectionParameter null_value[] = {{u"program_id", nullptr}};
  // The function returns a handle, not a return code, so 0 stands for failure and the reason is
  // found only in the error record. With a null record, as in the last call, the caller learns no
  // more than the 0.
  EXPECT_EQ(RfcCreateServer(null_value, 1, &e), 0u);
  EXPECT_EQ(e.code, RFC_INVALID_PARAMETER);
  EXPECT_EQ(message_of(e), "RfcCreateServer needs a program_id");
  EXPECT_EQ(RfcCreateServer(nullptr, 0, nullptr), 0u);
}

// Each registration is a thread and a gateway connection: more than 64 are
// refused when the server is created, before anything is started.
TEST(ServerParameters, MoreThan64RegistrationsAreRefused) {
  struct Case {
    const char16_t* reg_count;
    bool created;
    // The message quotes the parsed number, not the text passed in. A value too large for 64 bits
    // was already cut to the maximum, so it is reported as 18446744073709551615.
    std::string message;
  } cases[] = {
      {u"64", true, ""},
      {u"65", false, "reg_count 65 is above the limit of 64 parallel registrations"},
      {u"99999999999", false, "reg_count 99999999999 is above the limit of 64 parallel registrations"},
      {u"99999999999999999999999", false,
       "reg_count 18446744073709551615 is above the limit of 64 parallel registrations"},
  };
  for (const auto& c : cases) {
    RfcConnectionParameter params[] = {{u"program_id", u"P"}, {u"reg_count", c.reg_count}};
    RfcErrorInfo e = dirty_record();
    RfcServerHandle s = RfcCreateServer(params, 2, &e);
    EXPECT_EQ(s != 0, c.created) << c.message;
    if (c.created) {
      RfcDestroyServer(s, nullptr);
      continue;
    }
    EXPECT_EQ(e.code, RFC_INVALID_PARAMETER);
    EXPECT_EQ(message_of(e), c.message);
  }
}

// Checks the order of the sources from the last to the first: the built-in name "quib-proto", then
// the file, then COMPUTERNAME, then HOSTNAME. Both variables are unset at the start, since either
// one would hide the file from the first cases.
TEST(ServerParameters, LocalHostName) {
  const char* saved_host = std::getenv("HOSTNAME");
  // Copied into a string because the pointer from getenv may no longer be valid once the
  // environment is changed.
  std::string saved = saved_host ? saved_host : "";
  ::unsetenv("HOSTNAME");
  ::unsetenv("COMPUTERNAME");
  std::string file = testing::TempDir() + "hostname_fixture";
  struct Case {
    const char* contents;  // null: no file
    // Surrounding white space is trimmed, so "  box-1 \n" gives "box-1". A file that is blank,
    // missing or not valid UTF-8 (the bytes FF FE) leads to the built-in name.
    const char* want;
  } cases[] = {{"  box-1 \n", "box-1"}, {" \n", "quib-proto"}, {"\xFF\xFE", "quib-proto"}, {nullptr, "quib-proto"}};
  for (const auto& c : cases) {
    // Removing the file first is what makes the null case a missing file. That case comes last, so
    // the file is also absent for the variable checks after the loop.
    std::remove(file.c_str());
    if (c.contents) {
      FILE* f = std::fopen(file.c_str(), "wb");
      std::fputs(c.contents, f);
      std::fclose(f);
    }
    EXPECT_EQ(local_host_name_from(file.c_str()), c.want);
  }
  ::setenv("COMPUTERNAME", "win-box", 1);
  EXPECT_EQ(local_host_name_from(file.c_str()), "win-box");
  ::setenv("HOSTNAME", "", 1);  // empty counts as unset
  EXPECT_EQ(local_host_name_from(file.c_str()), "win-box");
  ::setenv("HOSTNAME", "lin-box", 1);
  EXPECT_EQ(local_host_name_from(file.c_str()), "lin-box");
  ::unsetenv("COMPUTERNAME");
  // Tests the pointer and not the copy, because a HOSTNAME that was set but empty must be put back
  // as empty, while one that was not set must be unset again.
  if (saved_host) ::setenv("HOSTNAME", saved.c_str(), 1); else ::unsetenv("HOSTNAME");
}

TEST(FunctionDescs, AddParameterChecksAndNames) {
  RfcErrorInfo e = dirty_record();
  EXPECT_EQ(RfcCreateFunctionDesc(nullptr, &e), 0u);
  EXPECT_EQ(message_of(e), "RfcCreateFunctionDesc was given no function name");
  EXPECT_EQ(e.code, RFC_INVALID_PARAMETER);

  // A null description is reported before an invalid handle.
  EXPECT_EQ(RfcAddParameter(0x77, nullptr, &e), RFC_INVALID_PARAMETER);
  EXPECT_EQ(message_of(e), "RfcAddParameter was given no parameter description");
  // A zeroed description is enough to get past the null check, so the handle is what fails next.
  RfcParameterDesc p{};
  EXPECT_EQ(RfcAddParameter(0x77, &p, &e), RFC_INVALID_HANDLE);
  EXPECT_EQ(message_of(e), "RfcAddParameter was given a handle no description answers to");

  RfcFunctionDescHandle d = RfcCreateFunctionDesc(u"z_names", &e);
  ASSERT_NE(d, 0u);
  RfcParameterDesc full{};
  // The letters wrap after z, giving the alphabet and then abcde: 26 + 5 = 31 units. The stored
  // name must hold all of them in upper case, although no zero marks the end.
  for (int i = 0; i < 31; ++i) full.name[i] = static_cast<SAP_UC>(u'a' + i % 26);  // no terminator
  full.type = RFCTYPE_STRING;
  full.direction = RFC_IMPORT;
  RfcErrorInfo before = dirty_record();
  e = before;
  ASSERT_EQ(RfcAddParameter(d, &full, &e), RFC_OK);
  EXPECT_EQ(std::memcmp(&e, &before, sizeof e), 0);
  RfcParameterDesc sql{};
  std::u16string name = u"iv_sql";
  std::copy(name.begin(), name.end(), sql.name);
  // Codes without a known meaning are accepted when a parameter is added and stay readable
  // afterwards: 99 as an unknown type, 9 in the direction's code field.
  sql.type = static_cast<RfcType>(99);
  sql.direction = static_cast<RfcDirection>(9);
  ASSERT_EQ(RfcAddParameter(d, &sql, &e), RFC_OK);
  ASSERT_EQ(RfcAddParameter(d, &sql, &e), RFC_OK);  // repeated names are appended again

  auto& reg = function_descs();
  // The lookup returns a pointer to the registry's own description, so the mutex stays held until
  // the last check through it.
  std::lock_guard lock(reg.mutex);
  const FunctionDesc* desc = reg.find_locked(d);
  ASSERT_NE(desc, nullptr);
  EXPECT_EQ(desc->name, "Z_NAMES");
  ASSERT_EQ(desc->parameters.size(), 3u);
  EXPECT_EQ(desc->parameters[0].name, "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDE");
  EXPECT_EQ(desc->parameters[0].type, AbapType::String);
  EXPECT_EQ(desc->parameters[0].direction.kind, DirectionKind::Import);
  EXPECT_EQ(desc->parameters[1].name, "IV_SQL");
  EXPECT_EQ(desc->parameters[1].type, AbapType::unknown(99));
  EXPECT_EQ(desc->parameters[1].direction.kind, DirectionKind::Unknown);
  EXPECT_EQ(desc->parameters[1].direction.code, 9u);
}

TEST(FunctionDescs, TypeAndDirectionCodes) {
  struct Case {
    // Written as plain numbers and not as RFCTYPE constants, so the test pins the numeric values
    // callers pass in. Code 11 falls in a gap after 10 and must come back as an unknown type that
    // still carries the 11.
    std::uint32_t code;
    AbapType type;
  } types[] = {{0, AbapType::Char},   {1, AbapType::Date},        {2, AbapType::Bcd},
               {3, AbapType::Time},   {4, AbapType::Byte},        {5, AbapType::Table},
               {6, AbapType::Numc},   {7, AbapType::Float},       {8, AbapType::Int4},
               {9, AbapType::Int2},   {10, AbapType::Int1},       {17, AbapType::Structure},
               {23, AbapType::DecFloat16}, {24, AbapType::DecFloat34}, {29, AbapType::String},
               {30, AbapType::XString}, {31, AbapType::Int8},     {11, AbapType::unknown(11)}};
  for (const auto& c : types) EXPECT_EQ(abap_type_from_code(c.code), c.type) << c.code;
  EXPECT_EQ(direction_from_code(1).kind, DirectionKind::Import);
  EXPECT_EQ(direction_from_code(2).kind, DirectionKind::Export);
  EXPECT_EQ(direction_from_code(3).kind, DirectionKind::Changing);
  EXPECT_EQ(direction_from_code(7).kind, DirectionKind::Tables);
  // 4 lies between the valid codes 3 and 7, so a range check alone would wrongly let it through.
  EXPECT_EQ(direction_from_code(4).kind, DirectionKind::Unknown);
}

TEST(FunctionDescs, InstallChecksHandleAndHandler) {
  RfcErrorInfo e = dirty_record();
  // The handler is valid here, so only the handle can be the cause of the refusal.
  EXPECT_EQ(RfcInstallServerFunction(nullptr, 0x5, noop_handler, &e), RFC_INVALID_HANDLE);
  EXPECT_EQ(message_of(e), "RfcInstallServerFunction was given a handle no description answers to");
  RfcFunctionDescHandle d = RfcCreateFunctionDesc(u"Z_NULL_HANDLER", &e);
  // A null handler is refused up front and installs nothing.
  EXPECT_EQ(RfcInstallServerFunction(nullptr, d, nullptr, &e), RFC_INVALID_PARAMETER);
  EXPECT_EQ(key_of(e), "RFC_INVALID_PARAMETER");
  EXPECT_EQ(message_of(e), "RfcInstallServerFunction was given no handler");
  {
    // The inner block releases the mutex before the installation below, which changes this same
    // table.
    auto& installed = installed_functions();
    std::lock_guard lock(installed.mutex);
    EXPECT_EQ(installed.entries.count("Z_NULL_HANDLER"), 0u);
  }
  // The same description installs once it has a handler, so the refusal left it usable. The entry
  // stays for the rest of the process, which is why this test must run after
  // LaunchNeedsAnInstalledFunction.
  EXPECT_EQ(RfcInstallServerFunction(nullptr, d, noop_handler, &e), RFC_OK);
}

TEST(Version, NumbersAndStablePointer) {
  // Starting at 9 proves that the zeros expected for major and minor were really written by the
  // call.
  std::uint32_t major = 9, minor = 9, patch = 9;
  const SAP_UC* v1 = RfcGetVersion(&major, &minor, &patch);
  EXPECT_EQ(major, 0u);
  EXPECT_EQ(minor, 0u);
  EXPECT_EQ(patch, 1u);
  EXPECT_EQ(std::u16string(v1), u"quib-proto 0.0.1");
  // Each output pointer may be null. The comparison is between addresses, not texts: a repeated
  // call must return the very same string.
  EXPECT_EQ(RfcGetVersion(nullptr, nullptr, nullptr), v1);
}

}  // namespace

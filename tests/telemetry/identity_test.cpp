/*
 * Pins the steps that lead to the telemetry id: hashing, spotting blank ids, choosing a source,
 * and reading the machine id and MAC address that feed the choice. The helpers are tested with
 * fixed inputs, while the process-wide getters are tested for shape and for giving the same value
 * again. The expected ids are themselves built with Sha256Hex, so those checks rely on
 * KnownVectors.
 */
#include "telemetry/identity.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "telemetry/tls_files.h"

namespace quib_rev {
namespace {

TEST(Sha256Hex, KnownVectors) {
  // The digests are literal text, so the hash is not compared with itself here. The 56-byte input
  // needs a second block: with the padding byte and the 8-byte length it comes to 65 bytes, one
  // more than a block holds.
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"The quick brown fox jumps over the lazy dog",
       "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sha256Hex(c.input), c.digest) << "input: " << c.input;
  }
}

TEST(IsBlankId, Table) {
  // Zeros, dashes and colons in any mix count as blank. One other character is enough to make an
  // id usable, be it the final 1 of 00-00-00-00-00-01 or a single space.
  struct Case {
    const char* id;
    bool blank;
  } cases[] = {
      {"", true},
      {"0", true},
      {"00:00:00:00:00:00", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"--::00", true},
      {"00-00-00-00-00-01", false},
      {" ", false},
      {"3d1219c7c4c5404aaa1f6d2a48adfda4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBlankId(c.id), c.blank) << "'" << c.id << "'";
}

TEST(DeriveDistinctId, PicksFirstUsableSource) {
  const std::string session = "0123abcd-0001-0002-0003-000000000004";
  struct Case {
    const char* guid;
    const char* mac;
    const char* source;
    // The text that goes into the hash: a fixed prefix, the source name and the raw value, joined
    // by colons. As the source name is part of it, the same value read from two sources gives two
    // different ids.
    std::string hashed;
  } cases[] = {
      {"guid-1", "00-1a-2b-3c-4d-5e", "machine_id", "corvane-telemetry-v1:machine_id:guid-1"},
      // Case is kept as read.
      {"ABC-def", "", "machine_id", "corvane-telemetry-v1:machine_id:ABC-def"},
      {"00000000-0000-0000-0000-000000000000", "00-1a-2b-3c-4d-5e", "mac",
       "corvane-telemetry-v1:mac:00-1a-2b-3c-4d-5e"},
      {"", "00:00:00:00:00:00", "ephemeral", "corvane-telemetry-v1:ephemeral:" + session},
      {"", "", "ephemeral", "corvane-telemetry-v1:ephemeral:" + session},
  };
  for (const auto& c : cases) {
    TelemetryIdentity id = DeriveDistinctId(c.guid, c.mac, session);
    EXPECT_EQ(id.identity_source, c.source) << c.guid << " / " << c.mac;
    EXPECT_EQ(id.distinct_id, Sha256Hex(c.hashed)) << c.guid << " / " << c.mac;
  }
}

TEST(PickPrimaryMacAddress, LowestNonBlankAddress) {
  using Bytes = std::vector<std::uint8_t>;
  // Addresses compare byte by byte from the left, so 00-ff-... beats 0a-00-... on its first byte
  // although its second is larger. The all-zero address would sort lowest of all, but it is passed
  // over as blank.
  EXPECT_EQ(PickPrimaryMacAddress({Bytes{0x0a, 0, 0, 0, 0, 1}, Bytes{0x00, 0xff, 0, 0, 0, 2},
                                   Bytes{0, 0, 0, 0, 0, 0}}),
            "00-ff-00-00-00-02");
  EXPECT_EQ(PickPrimaryMacAddress({Bytes{0, 0, 0, 0, 0, 0}, Bytes{}}), "");
  EXPECT_EQ(PickPrimaryMacAddress({}), "");
  // Lower-case hex, as many bytes as the address has.
  EXPECT_EQ(PickPrimaryMacAddress({Bytes{0xAB, 0xCD, 0xEF, 0x01}}), "ab-cd-ef-01");
}

TEST(ReadMachineGuid, FirstNonEmptyFirstLine) {
  std::string dir = telemetry_test::MakeTempDir("guid");
  auto write = [&](const char* name, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // path is returned.
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
    return dir + "/" + name;
  };
  std::string empty = write("empty", "");
  std::string blank_line = write("blank-line", "\nsecond\n");
  std::string good = write("good", "3d1219c7c4c5404aaa1f6d2a48adfda4\nignored\n");
  std::string crlf = write("crlf", "abc\r\n");
  std::string missing = dir + "/missing";

  EXPECT_EQ(ReadMachineGuid({missing, good}), "3d1219c7c4c5404aaa1f6d2a48adfda4");
  // A file whose first line is empty is passed over as a whole: the result is the id from good,
  // not the word on the second line of blank-line.
  EXPECT_EQ(ReadMachineGuid({empty, blank_line, good}), "3d1219c7c4c5404aaa1f6d2a48adfda4");
  EXPECT_EQ(ReadMachineGuid({crlf}), "abc");
  EXPECT_EQ(ReadMachineGuid({missing, empty}), "");
  // A 400-character line comes back cut to 255 characters.
  EXPECT_EQ(ReadMachineGuid({write("long", std::string(400, 'f'))}).size(), 255u);
}

TEST(SessionId, ShapeAndFormatting) {
  // The first number fills the 8-4-4 groups and the second the 4-12 groups, both from the highest
  // digit down and with leading zeros kept.
  EXPECT_EQ(FormatSessionId(0x0123456789abcdefULL, 0xfedcba9876543210ULL),
            "01234567-89ab-cdef-fedc-ba9876543210");
  EXPECT_EQ(FormatSessionId(0, 0), "00000000-0000-0000-0000-000000000000");
  std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(GetSessionId(), shape)) << GetSessionId();
  EXPECT_EQ(GetSessionId(), GetSessionId());
}

TEST(Identity, OneIdentityForAllThreads) {
  // Sized before the threads start, so each thread writes its own element and no lock is needed;
  // the joins come before the first read.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&seen, i] { seen[i] = GetIdentity().distinct_id; });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(seen.begin(), seen.end());
  ASSERT_EQ(distinct.size(), 1u);
  EXPECT_TRUE(std::regex_match(*distinct.begin(), std::regex("^[0-9a-f]{64}$")));
  // This machine: the id comes from the machine id when there is one.
  TelemetryIdentity expected =
      DeriveDistinctId(ReadSystemMachineGuid(), GetPrimaryMacAddress(), GetSessionId());
  // Holds on a machine with no usable id or address too, because GetSessionId returns the same
  // value throughout the process.
  EXPECT_EQ(GetIdentity().distinct_id, expected.distinct_id);
  EXPECT_EQ(GetIdentity().identity_source, expected.identity_source);
  EXPECT_EQ(GetDistinctId(), expected.distinct_id);
}

}  // namespace
}  // namespace quib_rev

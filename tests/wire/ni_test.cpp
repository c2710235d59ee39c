/*
 * Checks how a byte stream is cut into frames of a 4-byte big-endian length plus payload, and how
 * the 80-byte record headers and 28000-byte slices are laid out. Bytes enter NiBuffer through
 * append, or through prepare followed by commit, and leave through take_frame. Its result is an
 * error for a length over the limit, nothing while a frame is incomplete, or a view of the
 * payload. Taking a frame advances the read position; a later take_frame may move the remaining
 * bytes to the front, and memory is given back by a separate shrink call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "rfc/wire/wire.h"
#include "wire/hex.h"

namespace quib_proto {
namespace {

using wire_test::hex;
using wire_test::to_hex;

// Takes every complete frame currently buffered, as owned copies.
std::vector<ByteBuffer> take_all(NiBuffer& buffer) {
  // The frames are copied because take_frame returns a view into the buffer, and the next call may
  // move those bytes. An error also ends the loop, after failing the expectation.
  std::vector<ByteBuffer> frames;
  for (;;) {
    auto taken = buffer.take_frame();
    EXPECT_TRUE(taken.has_value());
    if (!taken || !taken->has_value()) return frames;
    frames.emplace_back((*taken)->begin(), (*taken)->end());
  }
}

TEST(NiFrame, EncoderPrefixesBigEndianLength) {
  ByteBuffer out = hex("AA");  // appends, keeps what is there
  ni_encode_frame(hex("61 62"), out);
  ni_encode_frame({}, out);
  EXPECT_EQ(to_hex(out), "AA 00 00 00 02 61 62 00 00 00 00");
}

TEST(NiFrameDeathTest, PayloadBeyondA32BitLengthIsAnInternalFault) {
  // Only the size is looked at; the bytes behind the view are never read.
  static const std::uint8_t anchor = 0;
  // Cut to 32 bits this size would read as 3, a plausible length that would put the stream out of
  // step.
  ByteView huge(&anchor, (std::size_t{1} << 32) + 3);
  ByteBuffer out;
  EXPECT_DEATH(ni_encode_frame(huge, out), "");
}

TEST(NiBuffer, OverLimitLengthFailsBeforeThePayloadArrives) {
  NiBuffer buffer;
  // Three bytes don't make up a length yet, so the answer is "nothing so far" and not an error.
  buffer.append(hex("10 00 00"));
  auto partial = buffer.take_frame();
  ASSERT_TRUE(partial.has_value());
  EXPECT_FALSE(partial->has_value());

  buffer.append(hex("01"));  // 0x10000001 announced, no payload yet
  auto taken = buffer.take_frame();
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().length, 0x10000001u);
  EXPECT_EQ(taken.error().limit, 0x10000000u);
  EXPECT_EQ(taken.error().message(),
            "NI payload of 268435457 bytes exceeds the configured limit of 268435456");
  // The frame is not consumed: the buffer keeps failing.
  EXPECT_FALSE(buffer.take_frame().has_value());
  // The read position stays in front of the refused length, so a repeated call meets the same four
  // bytes and fails again.
  EXPECT_EQ(buffer.read_position(), 0u);
}

TEST(NiBuffer, LengthsUpToTheLimitAreAccepted) {
  // The limit applies to the payload alone: 3 payload bytes pass although the frame takes 7 with
  // its length.
  NiBuffer limited(3);
  limited.append(hex("00 00 00 03 01 02 03 00 00 00 00"));
  auto frames = take_all(limited);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(to_hex(frames[0]), "01 02 03");
  EXPECT_TRUE(frames[1].empty());  // L = 0 is a valid frame

  // The default limit: exactly 0x10000000 announced is waited for, not refused.
  NiBuffer buffer;
  buffer.append(hex("10 00 00 00 AB"));
  auto taken = buffer.take_frame();
  ASSERT_TRUE(taken.has_value());
  EXPECT_FALSE(taken->has_value());
  EXPECT_EQ(buffer.payload_limit(), kNiPayloadLimit);
}

TEST(NiBuffer, TwoFramesInOneReadAndOneFrameOverManyReads) {
  NiBuffer buffer;
  buffer.append(hex("00 00 00 01 41 00 00 00 02 42 43"));
  auto frames = take_all(buffer);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(to_hex(frames[0]), "41");
  EXPECT_EQ(to_hex(frames[1]), "42 43");

  ByteBuffer frame = hex("00 00 00 03 01 02 03");
  // Sends six of the seven bytes one by one. Neither a partial length nor a partial payload may
  // produce a frame; the last byte, appended after the loop, completes it.
  for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
    buffer.append(ByteView(&frame[i], 1));
    EXPECT_TRUE(take_all(buffer).empty()) << "after byte " << i;
  }
  buffer.append(ByteView(&frame.back(), 1));
  frames = take_all(buffer);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(to_hex(frames[0]), "01 02 03");
}

// The five pending bytes go to the new buffer along with the limit of 100, and byte 42 completes
// the frame there. The source must start from an empty state, or the zero-length frame appended to
// it would be read behind stale bytes.
TEST(NiBuffer, MoveCarriesPendingBytesAndEmptiesTheSource) {
  NiBuffer source(100);
  source.append(hex("00 00 00 02 41"));
  NiBuffer moved(std::move(source));
  EXPECT_EQ(source.unconsumed(), 0u);
  EXPECT_FALSE(source.take_frame()->has_value());
  source.append(hex("00 00 00 00"));  // the source stays usable
  EXPECT_TRUE(source.take_frame()->has_value());
  moved.append(hex("42"));
  auto taken = moved.take_frame();
  ASSERT_TRUE(taken.has_value() && taken->has_value());
  EXPECT_EQ(to_hex(**taken), "41 42");
  EXPECT_EQ(moved.payload_limit(), 100u);
}

TEST(NiBuffer, CompactsOnlyOnceHalfTheDataIsConsumed) {
  NiBuffer buffer;
  // Two 8-byte frames and 2 bytes of a third: 18 bytes filled.
  buffer.append(hex("00 00 00 04 01 01 01 01 00 00 00 04 02 02 02 02 00 00"));
  // Compaction is decided when take_frame starts, before the new frame is consumed. The first call
  // sees 0 of 18 bytes consumed and the second 8, less than half, so both just advance the
  // position.
  ASSERT_TRUE(buffer.take_frame()->has_value());
  EXPECT_EQ(buffer.read_position(), 8u);
  ASSERT_TRUE(buffer.take_frame()->has_value());  // 8 of 18 consumed: no move
  EXPECT_EQ(buffer.read_position(), 16u);
  EXPECT_EQ(buffer.filled(), 18u);
  // Now 16 of 18 bytes are consumed, so the two left over move to the front even though they can't
  // form a frame.
  EXPECT_FALSE(buffer.take_frame()->has_value());  // 16 of 18: compacted first
  EXPECT_EQ(buffer.read_position(), 0u);
  EXPECT_EQ(buffer.filled(), 2u);
  // Joined to the two zero bytes kept from before, this reads as length 1 and payload 09, which
  // proves that the move preserved them.
  buffer.append(hex("00 01 09"));
  auto taken = buffer.take_frame();
  ASSERT_TRUE(taken.has_value() && taken->has_value());
  EXPECT_EQ(to_hex(**taken), "09");
}

// The boundaries of compaction (consumed part at least half the data) and
// of shrinking an idle buffer (capacity above 64 KiB and unconsumed bytes
// below a quarter).
TEST(NiBuffer, CompactionAndShrinkBoundaries) {
  // The second frame announces 8 payload bytes but brings 4 or 5, so the second take_frame can't
  // return a frame and its sole visible effect is the compaction. At 16 bytes filled drops to 8;
  // at 17 it stays.
  struct Compaction {
    const char* rest;  // what follows one 8-byte frame: a partial frame
    bool compacts;
  } compactions[] = {
      {"00 00 00 08 02 02 02 02", true},     // 8 of 16 consumed: exactly half
      {"00 00 00 08 02 02 02 02 02", false},  // 8 of 17: less than half
  };
  for (const Compaction& c : compactions) {
    NiBuffer buffer;
    buffer.append(hex("00 00 00 04 01 01 01 01"));
    buffer.append(hex(c.rest));
    ASSERT_TRUE(buffer.take_frame()->has_value());
    const std::uint64_t filled = buffer.filled();
    EXPECT_FALSE(buffer.take_frame()->has_value());
    EXPECT_EQ(buffer.read_position(), c.compacts ? 0u : 8u) << c.rest;
    EXPECT_EQ(buffer.filled(), c.compacts ? filled - 8 : filled) << c.rest;
  }

  struct Shrink {
    std::uint64_t unconsumed;  // bytes of the next frame left after the first
    std::uint64_t capacity_after;
  } shrinks[] = {
      {65536, 262144},  // exactly a quarter of the capacity: kept
      {65535, 65536},   // below a quarter: back to 64 KiB
  };
  for (const Shrink& c : shrinks) {
    NiBuffer buffer;
    auto area = buffer.prepare(262144);  // from empty: exactly this capacity
    ASSERT_EQ(buffer.capacity(), 262144u);
    // For 65536 unconsumed bytes the first frame spans 262144 - 65536 = 196608 bytes, of which
    // 196604 are payload, hence the length of first - 4.
    const std::uint64_t first = 262144 - c.unconsumed;  // frame with its length
    std::memset(area.data(), 0, area.size());
    store_be32(area.data(), std::uint32_t(first - 4));
    // 300000 is more than the bytes present, so the second frame stays incomplete and its bytes
    // count as unconsumed when shrink decides.
    store_be32(area.data() + first, 300000);  // a frame still arriving
    buffer.commit(area.size());
    ASSERT_TRUE(buffer.take_frame()->has_value());
    EXPECT_FALSE(buffer.take_frame()->has_value());
    EXPECT_EQ(buffer.capacity(), 262144u);  // taking frames keeps the capacity
    // The limit is a strict one: 65536 bytes are exactly a quarter of 262144 and keep the memory,
    // while 65535 release it and still fit in the 64 KiB that remain.
    buffer.shrink();
    EXPECT_EQ(buffer.unconsumed(), c.unconsumed);
    EXPECT_EQ(buffer.capacity(), c.capacity_after) << c.unconsumed;
  }
}

// Large frame after large frame reuse the memory the first one grew; only a
// connection gone idle gives it back.
TEST(NiBuffer, KeepsItsCapacityAcrossFramesAndShrinksWhenIdle) {
  NiBuffer buffer;
  ByteBuffer big(1 << 20, 0x5A);
  ByteBuffer frame;
  ni_encode_frame(big, frame);
  buffer.append(frame);
  auto taken = buffer.take_frame();
  ASSERT_TRUE(taken.has_value() && taken->has_value());
  const std::uint64_t grown = buffer.capacity();
  EXPECT_GT(grown, 1u << 20);
  for (int i = 0; i < 3; ++i) {
    // The previous frame is fully consumed here, so this call finds nothing to return and must not
    // release memory either.
    EXPECT_FALSE(buffer.take_frame()->has_value());
    EXPECT_EQ(buffer.capacity(), grown);
    // The frame is 1048576 + 4 bytes, so it arrives as 128 pieces of 8192 and a last one of 4.
    // Memory from the first frame has to suffice for all of them.
    for (std::size_t at = 0; at < frame.size(); at += 8192) {
      buffer.append(ByteView(frame).subspan(at, std::min<std::size_t>(8192, frame.size() - at)));
    }
    taken = buffer.take_frame();
    ASSERT_TRUE(taken.has_value() && taken->has_value());
    EXPECT_EQ((*taken)->size(), big.size());
    EXPECT_EQ(buffer.capacity(), grown) << "frame " << i + 2;
  }

  // Five pending bytes are far below a quarter of the grown capacity, so shrink goes back to 64
  // KiB and has to carry the partial frame over.
  buffer.append(hex("00 00 00 05 01"));  // start of the next frame
  EXPECT_FALSE(buffer.take_frame()->has_value());
  buffer.shrink();
  EXPECT_EQ(buffer.capacity(), 65536u);
  EXPECT_EQ(buffer.unconsumed(), 5u);  // the partial frame survived the shrink
  buffer.append(hex("02 03 04 05"));
  taken = buffer.take_frame();
  ASSERT_TRUE(taken.has_value() && taken->has_value());
  EXPECT_EQ(to_hex(**taken), "01 02 03 04 05");
}

TEST(NiBuffer, GrowthStaysNearTheLimitForTheLargestFrame) {
  // Doubling would overshoot to 8 MiB; the buffer stops near the limit.
  constexpr std::uint64_t kLimit = 5000000;
  NiBuffer buffer(kLimit);
  ByteBuffer payload(kLimit, 7);
  ByteBuffer frame;
  ni_encode_frame(payload, frame);
  for (std::size_t at = 0; at < frame.size(); at += 8192) {
    std::size_t n = std::min<std::size_t>(8192, frame.size() - at);
    // The room asked for is 8192 bytes even for the last piece, which holds 2884. Committing n and
    // not the whole area keeps unwritten bytes out of the stream.
    auto area = buffer.prepare(8192);
    std::memcpy(area.data(), frame.data() + at, n);
    buffer.commit(n);
  }
  // The bound is the largest payload, its 4 length bytes, 64 KiB of slack and one read of 8192:
  // 5073732 bytes, against 8388608 after doubling from 4 MiB.
  EXPECT_LE(buffer.capacity(), kLimit + 4 + 65536 + 8192);
  auto taken = buffer.take_frame();
  ASSERT_TRUE(taken.has_value() && taken->has_value());
  EXPECT_EQ((*taken)->size(), kLimit);
}

TEST(NiBuffer, RandomSplitsDeliverEveryFrameInOrder) {
  // The fixed seed makes each run produce the same sizes and splits, so a failure can be repeated.
  std::mt19937 rng(12345);
  std::vector<ByteBuffer> sent;
  ByteBuffer stream;
  for (int i = 0; i < 300; ++i) {
    // One frame in seven can reach 199999 bytes; the others stay below 64 and may be empty. With
    // reads of 1 to 20000 bytes, one read can hold many frames and one frame can span many reads.
    std::size_t size = (i % 7 == 0) ? rng() % 200000 : rng() % 64;
    ByteBuffer payload(size);
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
    ni_encode_frame(payload, stream);
    sent.push_back(std::move(payload));
  }
  NiBuffer buffer;
  std::vector<ByteBuffer> received;
  for (std::size_t at = 0; at < stream.size();) {
    std::size_t n = std::min<std::size_t>(1 + rng() % 20000, stream.size() - at);
    buffer.append(ByteView(stream.data() + at, n));
    at += n;
    for (auto& f : take_all(buffer)) received.push_back(std::move(f));
  }
  ASSERT_EQ(received.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(received[i], sent[i]) << i;
  EXPECT_EQ(buffer.unconsumed(), 0u);
}

TEST(Appc, HeadersOfTheRecordsSent) {
  const ConversationId conv = {'1', '2', '3', '4', '5', '6', '7', '8'};
  const std::string conv_hex = "31 32 33 34 35 36 37 38";
  const std::string head = "06 %s 07 00 FF FF" " 00 00 00 00 00 00 00 00 00 00 00 00"
                           " 00 00 00 00 00 00 00 00 00 00 00 00";  // bytes 0..29
  // Fills in the parts that vary: the type at byte 1, byte 30, the conversation id at 40 to 47,
  // the length at 48 to 51 and the trailer at 76 to 79. The rest is constant, which adds up to 80
  // bytes.
  auto expect = [&](const char* type, const char* b30, const std::string& id,
                    const char* len48, const char* trailer) {
    char first[128];
    std::snprintf(first, sizeof first, head.c_str(), type);
    return std::string(first) + " " + b30 + " 00 00 00 00 00 00 00 00 00 " + id + " " + len48 +
           " 00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00 00 00 00 00 00 00 00 00 " +
           trailer;
  };
  // The length slot depends on the record: 0x50 = 80 for the control and conversation end headers,
  // 0 for end of call, and the payload size for reply data, where 28000 is 00 00 6D 60.
  struct Case {
    const char* name;
    AppcHeader header;
    std::string bytes;
  } cases[] = {
      {"ready", build_control_header(AppcRequestType::ReadyForCall),
       expect("D1", "01", "48 30 30 30 30 30 30 31", "00 00 00 50", "FF FF FF FF")},
      {"close", build_control_header(AppcRequestType::Close),
       expect("D0", "01", "48 30 30 30 30 30 30 31", "00 00 00 50", "FF FF FF FF")},
      {"conversation end", build_conversation_id_header(conv),
       expect("D2", "01", conv_hex, "00 00 00 50", "FF FF 00 04")},
      {"end of call", build_end_of_call_header(conv),
       expect("0B", "00", conv_hex, "00 00 00 00", "FF FF 00 09")},
      {"reply", build_reply_data_header(conv, AppcTrailer::Reply, 28000),
       expect("08", "00", conv_hex, "00 00 6D 60", "FF FF 00 09")},
      {"exception", build_reply_data_header(conv, AppcTrailer::ExceptionReply, 1),
       expect("08", "00", conv_hex, "00 00 00 01", "FF FF 00 05")},
  };
  for (const auto& c : cases) {
    // Passing the expected text through hex and back reduces its double spaces to the single ones
    // that to_hex prints.
    EXPECT_EQ(to_hex(c.header.bytes), to_hex(hex(c.bytes))) << c.name;
  }
}

TEST(Appc, ReceivedHeaderFields) {
  // Ten bytes longer than a header, so parse must accept a record with payload behind it. The
  // received length is read from bytes 56 to 59, here 00 00 01 02 = 258, and not from the filled
  // slot at 48.
  ByteBuffer record(90, 0);
  record[1] = 0x03;
  for (int i = 0; i < 8; ++i) record[40 + i] = static_cast<std::uint8_t>('a' + i);
  record[48 + 3] = 0x77;  // the sent-length slot is not the received one
  record[56 + 2] = 0x01;
  record[56 + 3] = 0x02;
  auto header = AppcHeader::parse(record);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->type_byte(), 0x03);
  EXPECT_EQ(header->received_payload_length(), 0x0102u);
  EXPECT_TRUE(header->continuation_follows());
  ConversationId expected = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  EXPECT_EQ(header->conversation_id(), expected);
  // A nonzero byte 63 turns the continuation flag off. The last check is one byte short of the 80
  // a header needs.
  record[63] = 1;
  EXPECT_FALSE(AppcHeader::parse(record)->continuation_follows());
  EXPECT_FALSE(AppcHeader::parse(ByteView(record.data(), 79)).has_value());
}

// An empty payload still yields one empty slice, so there is a record to send, while an exact
// multiple such as 56000 gets no empty slice at the end.
TEST(Appc, SplitIntoRecordsOf28000Bytes) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> slices;
  } cases[] = {
      {0, {0}},           {1, {1}},
      {28000, {28000}},   {28001, {28000, 1}},
      {56000, {28000, 28000}}, {56001, {28000, 28000, 1}},
  };
  for (const auto& c : cases) {
    ByteBuffer payload(c.size);
    // The pattern repeats after 256 bytes, and 28000 is not a multiple of that: the second slice
    // starts with 160 where the first starts with 0, so swapped slices would show in the joined
    // bytes.
    for (std::size_t i = 0; i < c.size; ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
    auto slices = split_payload_chunks(payload);
    std::vector<std::size_t> sizes;
    ByteBuffer joined;
    for (auto s : slices) {
      sizes.push_back(s.size());
      joined.insert(joined.end(), s.begin(), s.end());
    }
    EXPECT_EQ(sizes, c.slices) << c.size;
    EXPECT_EQ(joined, payload) << c.size;
  }
}

}  // namespace
}  // namespace quib_proto

// The call exchange on a connection whose other end is a socket pair held by
// the test: request reading with every record check, and the bytes of
// replies and exception replies.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "rfc/server/server.h"
#include "rfc/wire/wire.h"

using namespace quib_proto;
using namespace std::chrono_literals;

namespace {

ByteBuffer bytes(std::string_view s) { return ByteBuffer(s.begin(), s.end()); }

// An 80-byte header of a record the gateway sends.
ByteBuffer gw_record(std::uint8_t type, std::string_view conv, ByteView payload, bool last = true,
                     std::uint32_t declared = UINT32_MAX) {
  ByteBuffer r(80 + payload.size(), 0);
  r[1] = type;
  std::memcpy(&r[40], conv.data(), std::min<std::size_t>(conv.size(), 8));
  store_be32(&r[56], declared == UINT32_MAX ? std::uint32_t(payload.size()) : declared);
  if (last) r[63] = 1;
  if (!payload.empty()) std::memcpy(r.data() + 80, payload.data(), payload.size());
  return r;
}

void field(ByteBuffer& m, std::uint16_t tag, std::string_view value) {
  std::uint8_t h[4];
  store_be16(h, tag);
  store_be16(h + 2, std::uint16_t(value.size()));
  m.insert(m.end(), h, h + 4);
  m.insert(m.end(), value.begin(), value.end());
  m.insert(m.end(), h, h + 2);
}

ByteBuffer request_message() {
  ByteBuffer m;
  field(m, 0x0101, "xx");
  field(m, TAG_FUNCTION_NAME, " STFC_CONNECTION ");
  field(m, TAG_PARAM_NAME, "REQUTEXT");
  field(m, TAG_PARAM_VALUE, "hello");
  field(m, TAG_REQUESTED_PARAM, "ECHOTEXT");
  field(m, TAG_END, "");
  return m;
}

// A connection over one end of a socket pair; the test writes and reads the
// other end.
struct Pair {
  GatewayConnection conn{-1, "QUIB_TEST"};
  int peer = -1;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    conn.fd = fds[0];
    peer = fds[1];
    timeval tv{0, 50000};  // 50 ms read time-out
    setsockopt(conn.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Pair() { close(peer); }
  void send_frame(const ByteBuffer& payload) {
    ByteBuffer f;
    ni_encode_frame(payload, f);
    ASSERT_EQ(write(peer, f.data(), f.size()), ssize_t(f.size()));
  }
  // Every frame the connection has sent so far.
  std::vector<ByteBuffer> frames() {
    std::vector<ByteBuffer> out;
    NiBuffer buf;
    std::uint8_t chunk[65536];
    while (true) {
      ssize_t n = recv(peer, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) break;
      buf.append(ByteView(chunk, std::size_t(n)));
    }
    while (true) {
      auto f = buf.take_frame();
      if (!f || !f->has_value()) break;
      out.emplace_back((*f)->begin(), (*f)->end());
    }
    return out;
  }
};

std::string read_error(Pair& p, const CallReadLimits& limits = {}) {
  auto call = read_inbound_call(p.conn, limits);
  return call ? std::string("no error") : call.error().message();
}

}  // namespace

TEST(GatewayExchange, RequestInOneRecordAndInThree) {
  ByteBuffer m = request_message();
  {
    Pair p;
    p.send_frame(gw_record(0xCF, "00000001", {}));
    p.send_frame(gw_record(0x03, "00000001", m, true));
    auto call = read_inbound_call(p.conn);
    ASSERT_TRUE(call) << call.error().message();
    EXPECT_EQ(call->function_name, "STFC_CONNECTION");
    ASSERT_EQ(call->parameters.size(), 1u);
    EXPECT_EQ(call->parameters[0].name, "REQUTEXT");
    EXPECT_EQ(call->parameters[0].value, bytes("hello"));
    EXPECT_EQ(call->requested, std::vector<std::string>{"ECHOTEXT"});
    EXPECT_EQ(std::string(p.conn.conversation_id.begin(), p.conn.conversation_id.end()), "00000001");
  }
  {
    Pair p;
    ByteView v(m);
    p.send_frame(gw_record(0xCF, "00000002", {}));
    p.send_frame(gw_record(0x03, "00000002", v.subspan(0, 10), false));
    p.send_frame(gw_record(0x09, "00000002", v.subspan(10, 10), false));
    p.send_frame(gw_record(0x09, "00000002", v.subspan(20), true));
    auto call = read_inbound_call(p.conn);
    ASSERT_TRUE(call) << call.error().message();
    EXPECT_EQ(call->function_name, "STFC_CONNECTION");
    EXPECT_EQ(call->parameters.at(0).value, bytes("hello"));
  }
  {
    // An announcement that arrived during registration is the first record.
    Pair p;
    p.conn.pending_announcement = gw_record(0xCF, "00000003", {});
    p.send_frame(gw_record(0x03, "00000003", m, true));
    EXPECT_TRUE(read_inbound_call(p.conn));
    EXPECT_FALSE(p.conn.pending_announcement);
  }
}

// Every record check, with the texts that reach the log.
TEST(GatewayExchange, MalformedRecords) {
  ByteBuffer m = request_message();
  struct Case {
    const char* name;
    std::vector<ByteBuffer> frames;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"short announcement", {ByteBuffer(10, 0xCF)},
       "unexpected record during inbound call announcement: a 10-byte record"},
      {"not an announcement", {gw_record(0x03, "00000001", m)},
       "unexpected record during inbound call announcement: function 0x03"},
      {"request of the wrong type", {gw_record(0xCF, "00000001", {}), gw_record(0x09, "00000001", m)},
       "unexpected record during inbound request: function 0x09"},
      {"one-byte request", {gw_record(0xCF, "00000001", {}), ByteBuffer(1, 3)},
       "unexpected record during inbound request: function 0x00"},
      {"short request", {gw_record(0xCF, "00000001", {}), ByteBuffer{0, 3, 0, 0}},
       "unexpected record during inbound request: a 4-byte record"},
      {"another conversation", {gw_record(0xCF, "00000001", {}), gw_record(0x03, "00000002", m)},
       "unexpected record during inbound request: conversation 00000002, but the announcement opened 00000001"},
      {"declared length too long", {gw_record(0xCF, "00000001", {}), gw_record(0x03, "00000001", bytes("0123456789"), true, 100)},
       "unexpected record during inbound request: a record declaring 100 payload bytes with 10 present"},
      {"request where a continuation was due",
       {gw_record(0xCF, "00000001", {}), gw_record(0x03, "00000001", ByteView(m).subspan(0, 12), false),
        gw_record(0x03, "00000001", ByteView(m).subspan(12))},
       "unexpected record during inbound request continuation: function 0x03 where a continuation was due; "
       "12 bytes reassembled so far"},
      {"continuation of another conversation",
       {gw_record(0xCF, "00000001", {}), gw_record(0x03, "00000001", ByteView(m).subspan(0, 12), false),
        gw_record(0x09, "0000000X", ByteView(m).subspan(12))},
       "unexpected record during inbound request continuation: conversation 0000000X, but the announcement "
       "opened 00000001"},
      {"message without end marker",
       {gw_record(0xCF, "00000001", {}), gw_record(0x03, "00000001", ByteView(m).subspan(0, m.size() - 6))},
       "RFC_PRO message ended without a 0xffff marker"},
  };
  for (const Case& c : cases) {
    Pair p;
    for (const auto& f : c.frames) p.send_frame(f);
    EXPECT_EQ(read_error(p), c.error) << c.name;
  }
}

// Read time-outs: idleness before an announcement, but not inside a call.
TEST(GatewayExchange, TimeOuts) {
  {
    Pair p;
    auto call = read_inbound_call(p.conn);
    ASSERT_FALSE(call);
    EXPECT_TRUE(call.error().is_timeout());
  }
  {
    // The rest of the call arrives after several read time-outs: still read.
    Pair p;
    ByteBuffer m = request_message();
    p.send_frame(gw_record(0xCF, "00000001", {}));
    p.send_frame(gw_record(0x03, "00000001", ByteView(m).subspan(0, 12), false));
    std::thread late([&] {
      std::this_thread::sleep_for(200ms);
      p.send_frame(gw_record(0x09, "00000001", ByteView(m).subspan(12)));
    });
    auto call = read_inbound_call(p.conn, CallReadLimits{nullptr, 10s});
    late.join();
    ASSERT_TRUE(call) << call.error().message();
    EXPECT_EQ(call->function_name, "STFC_CONNECTION");
  }
  {
    // A call that stalls is given up with an error that is no time-out, so
    // the connection is not kept in a half-read state.
    Pair p;
    p.send_frame(gw_record(0xCF, "00000001", {}));
    auto call = read_inbound_call(p.conn, CallReadLimits{nullptr, 120ms});
    ASSERT_FALSE(call);
    EXPECT_FALSE(call.error().is_timeout());
    EXPECT_EQ(call.error().message(),
              "unexpected record during inbound request: no byte arrived for 0.12 s in the middle of the call");
  }
  {
    Pair p;
    std::atomic<bool> running{false};
    p.send_frame(gw_record(0xCF, "00000001", {}));
    EXPECT_EQ(read_error(p, CallReadLimits{&running, 10s}),
              "unexpected record during inbound request: the server stopped in the middle of the call");
  }
  {
    // The reassembled request is capped: a longer one is read to its last
    // record and reported as too large, and the next call reads as usual.
    Pair p;
    ByteBuffer m = request_message();
    p.send_frame(gw_record(0xCF, "00000001", {}));
    p.send_frame(gw_record(0x03, "00000001", ByteView(m).subspan(0, 12), false));
    p.send_frame(gw_record(0x09, "00000001", ByteView(m).subspan(12)));
    auto call = read_inbound_call(p.conn, CallReadLimits{nullptr, 10s, 20});
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().kind, ProtoError::Kind::RequestTooLarge);
    EXPECT_EQ(call.error().message(),
              "request of " + std::to_string(m.size()) + " bytes exceeds the limit of 20 bytes");
    p.send_frame(gw_record(0xCF, "00000002", {}));
    p.send_frame(gw_record(0x03, "00000002", m, true));
    auto next = read_inbound_call(p.conn, CallReadLimits{nullptr, 10s, m.size()});
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->function_name, "STFC_CONNECTION");
  }
  {
    Pair p;
    close(p.peer);
    p.peer = -1;
    EXPECT_EQ(read_error(p), "connection closed by peer during inbound call announcement");
  }
}

TEST(GatewayExchange, DecodeRequestFields) {
  auto f = [](std::uint16_t tag, std::string_view v) {
    return RfcProField{tag, ByteView(reinterpret_cast<const std::uint8_t*>(v.data()), v.size())};
  };
  InboundCall call = decode_inbound_request({
      f(TAG_FUNCTION_NAME, "  "),         // empty after trimming: the next one counts
      f(TAG_FUNCTION_NAME, "Z_FM"),
      f(TAG_FUNCTION_NAME, "OTHER"),      // ignored once a name was taken
      f(TAG_PARAM_VALUE, "orphan"),       // no pending name: ignored
      f(TAG_PARAM_NAME, "LOST"),          // replaced by the next name
      f(TAG_PARAM_NAME, " A "),
      f(TAG_PARAM_VALUE, " 1 "),          // values are not trimmed
      f(TAG_PARAM_VALUE, "2"),            // second value after one name: ignored
      f(TAG_PARAM_NAME, "A"),
      f(TAG_PARAM_VALUE, "3"),            // a name may repeat
      f(0x0999, "skipped"),
      f(TAG_REQUESTED_PARAM, " EV_ROWS "),
  });
  EXPECT_EQ(call.function_name, "Z_FM");
  ASSERT_EQ(call.parameters.size(), 2u);
  EXPECT_EQ(call.parameters[0].name, "A");
  EXPECT_EQ(call.parameters[0].value, bytes(" 1 "));
  EXPECT_EQ(call.parameters[1].value, bytes("3"));
  EXPECT_EQ(call.requested, std::vector<std::string>{"EV_ROWS"});

  auto first = decode_request_parameter(call, "A", AbapType::Char);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->text(), " 1 ");
  EXPECT_FALSE(decode_request_parameter(call, "a", AbapType::Char));  // exact names only
  auto bad = decode_request_parameter(call, "A", AbapType::Float);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(*bad);
}

namespace {

// The fields of an answer message after the nine header fields.
std::vector<std::pair<std::uint16_t, ByteBuffer>> answer_fields(const ByteBuffer& message) {
  auto reader = rfcpro_reader_new(message);
  auto fields = rfcpro_read_fields(*reader);
  EXPECT_TRUE(fields);
  std::vector<std::pair<std::uint16_t, ByteBuffer>> out;
  for (std::size_t i = 9; i < fields->size(); ++i)
    out.emplace_back((*fields)[i].tag, ByteBuffer((*fields)[i].value.begin(), (*fields)[i].value.end()));
  return out;
}

// Splits the frames of one answer into its message and checks the records.
ByteBuffer answer_message(const std::vector<ByteBuffer>& frames, std::uint32_t trailer, std::size_t* records) {
  ByteBuffer message;
  EXPECT_GE(frames.size(), 4u);
  *records = frames.size() - 3;
  for (std::size_t i = 0; i < *records; ++i) {
    const ByteBuffer& r = frames[i];
    EXPECT_EQ(r[1], 0x08);
    EXPECT_EQ(load_be32(&r[48]), r.size() - 80);
    EXPECT_EQ(load_be32(&r[76]), trailer);
    EXPECT_EQ(std::string(r.begin() + 40, r.begin() + 48), "CONV0001");
    message.insert(message.end(), r.begin() + 80, r.end());
  }
  const ByteBuffer& eoc = frames[*records];
  const ByteBuffer& conv_end = frames[*records + 1];
  const ByteBuffer& ready = frames[*records + 2];
  EXPECT_EQ(eoc.size(), 80u);
  EXPECT_EQ(eoc[1], 0x0B);
  EXPECT_EQ(load_be32(&eoc[76]), 0xFFFF0009u);
  EXPECT_EQ(conv_end[1], 0xD2);
  EXPECT_EQ(conv_end[30], 1);
  EXPECT_EQ(load_be32(&conv_end[48]), 80u);
  EXPECT_EQ(load_be32(&conv_end[76]), 0xFFFF0004u);
  EXPECT_EQ(ready[1], 0xD1);
  EXPECT_EQ(std::string(ready.begin() + 40, ready.begin() + 48), "H0000001");
  return message;
}

ByteBuffer u16(std::string_view s) { return encode_utf16le(s); }

}  // namespace

TEST(GatewayExchange, ReplyEncoding) {
  Pair p;
  std::memcpy(p.conn.conversation_id.data(), "CONV0001", 8);
  std::vector<std::pair<std::string, RfcValue>> exports = {
      {"EV_INT", RfcValue::make_int(7)},
      {"EV_FLOAT", RfcValue::make_float(1.5)},
      {"EV_TEXT", RfcValue::make_text("AB")},
      {"EV_BYTES", RfcValue::make_bytes(ByteBuffer{1, 2})},
  };
  std::vector<ReplyTable> tables = {
      {"T_TEXT", 6, std::vector<std::string>{"AB", "ABCDE"}},
      {"T_BYTES", 3, std::vector<ByteBuffer>{{1}, {1, 2, 3, 4}}},
  };
  ASSERT_TRUE(send_server_reply(p.conn, {}, exports, tables));
  std::size_t records = 0;
  auto fields = answer_fields(answer_message(p.frames(), 0xFFFF0009, &records));
  EXPECT_EQ(records, 1u);
  std::vector<std::pair<std::uint16_t, ByteBuffer>> expected = {
      {0x0201, u16("EV_INT")},   {0x0203, {7, 0, 0, 0}},
      {0x0201, u16("EV_FLOAT")}, {0x0203, {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
      {0x0201, u16("EV_TEXT")},  {0x0203, {0x41, 0, 0x42, 0}},
      {0x0201, u16("EV_BYTES")}, {0x0203, {1, 2}},
      {0x0301, u16("T_TEXT")},   {0x0330, {0, 0, 0, 1}}, {0x0302, {0, 0, 0, 6, 0, 0, 0, 2}},
      {0x0303, {0x41, 0, 0x42, 0, 0x20, 0}}, {0x0303, {0x41, 0, 0x42, 0, 0x43, 0}},
      {0x0301, u16("T_BYTES")},  {0x0330, {0, 0, 0, 2}}, {0x0302, {0, 0, 0, 3, 0, 0, 0, 2}},
      {0x0303, {1, 0, 0}},       {0x0303, {1, 2, 3, 4}},
      {0x0667, ByteBuffer(8, 0)},
  };
  EXPECT_EQ(fields, expected);

  // Only the requested exports, in the order of the export values.
  ASSERT_TRUE(send_server_reply(p.conn, {"EV_TEXT", "EV_INT"}, exports, {}));
  fields = answer_fields(answer_message(p.frames(), 0xFFFF0009, &records));
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[0].second, u16("EV_INT"));
  EXPECT_EQ(fields[2].second, u16("EV_TEXT"));
}

TEST(GatewayExchange, AnswersThatCannotBeEncodedSendNothing) {
  Pair p;
  auto r = send_server_reply(p.conn, {}, {{"EV_OK", RfcValue::make_int(1)}, {"EV_BIG", RfcValue::make_int(2147483648LL)}}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "unexpected record during server reply: export EV_BIG is 2147483648, which does not fit ABAP's INT4; "
            "pass RfcValue::Bytes for a wider field");
  auto t = send_server_reply(p.conn, {}, {}, {{"T", 1ull << 32, std::vector<std::string>{}}});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "table row width of 4294967296 does not fit the wire header's u32");
  EXPECT_TRUE(p.frames().empty());
  // The lowest INT4 fits.
  EXPECT_TRUE(send_server_reply(p.conn, {}, {{"EV_MIN", RfcValue::make_int(-2147483648LL)}}, {}));
}

// An export the caller did not request is not encoded at all, so a value
// that would not fit it cannot fail the reply.
TEST(GatewayExchange, UnrequestedExportsDoNotFailTheReply) {
  Pair p;
  std::memcpy(p.conn.conversation_id.data(), "CONV0001", 8);
  const std::vector<std::pair<std::string, RfcValue>> exports = {
      {"EV_OK", RfcValue::make_int(1)}, {"EV_BIG", RfcValue::make_int(2147483648LL)}};
  ASSERT_TRUE(send_server_reply(p.conn, {"EV_OK"}, exports, {}));
  std::size_t records = 0;
  auto fields = answer_fields(answer_message(p.frames(), 0xFFFF0009, &records));
  ASSERT_EQ(fields.size(), 3u);  // EV_OK's name and value, then the trailer
  EXPECT_EQ(fields[0].second, u16("EV_OK"));
  EXPECT_EQ(fields[1].second, (ByteBuffer{1, 0, 0, 0}));
  // Requested, the same value still fails as before.
  EXPECT_FALSE(send_server_reply(p.conn, {"EV_BIG"}, exports, {}));
}

TEST(GatewayExchange, ExceptionReplies) {
  Pair p;
  std::memcpy(p.conn.conversation_id.data(), "CONV0001", 8);
  std::size_t records = 0;
  ASSERT_TRUE(send_exception_reply(p.conn, AbapMessage{"SR", "023", "E", {"one variable"}}));
  auto fields = answer_message(p.frames(), 0xFFFF0005, &records);
  std::vector<std::pair<std::uint16_t, ByteBuffer>> expected = {
      {0x0415, u16("SR")}, {0x0416, u16("E")}, {0x0417, u16("023")}, {0x0411, u16("one variable")},
      {0x0402, {}},        {0x0667, ByteBuffer(8, 0)},
  };
  EXPECT_EQ(answer_fields(fields), expected);

  ASSERT_TRUE(send_exception_reply(p.conn, AbapMessage{"C", "1", "W", {"1", "2", "3", "4", "5"}}));
  auto five = answer_fields(answer_message(p.frames(), 0xFFFF0005, &records));
  ASSERT_EQ(five.size(), 9u);  // class, type, number, four variables, end, trailer
  EXPECT_EQ(five[6].first, 0x0414);

  ASSERT_TRUE(send_exception_reply(p.conn, AbapException{"NOT_FOUND"}));
  auto exc = answer_fields(answer_message(p.frames(), 0xFFFF0005, &records));
  EXPECT_EQ(exc, (std::vector<std::pair<std::uint16_t, ByteBuffer>>{{0x0401, u16("NOT_FOUND")},
                                                                   {0x0667, ByteBuffer(8, 0)}}));
}

TEST(GatewayExchange, ReplyRecordSplitAndHeader) {
  Pair p;
  std::memcpy(p.conn.conversation_id.data(), "CONV0001", 8);
  // The message size of a reply with one Bytes export of n bytes.
  auto size_for = [&](std::size_t n) {
    RfcProWriter w = rfcpro_writer_new();
    write_reply_header("QUIB_TEST", w);
    ByteBuffer name = u16("D"), value(n, 9), zeros(8, 0);
    rfcpro_write_field(w, TAG_PARAM_NAME, name);
    rfcpro_write_field(w, TAG_PARAM_VALUE, value);
    rfcpro_write_field(w, TAG_REPLY_TRAILER, zeros);
    return rfcpro_finish(std::move(w))->size();
  };
  const std::size_t base = size_for(100) - 100;
  for (auto [message_size, want_records] : {std::pair{28000u, 1u}, std::pair{28001u, 2u}}) {
    ASSERT_TRUE(send_server_reply(p.conn, {}, {{"D", RfcValue::make_bytes(ByteBuffer(message_size - base, 9))}}, {}));
    std::size_t records = 0;
    auto frames = p.frames();
    ByteBuffer message = answer_message(frames, 0xFFFF0009, &records);
    EXPECT_EQ(message.size(), message_size);
    EXPECT_EQ(records, want_records);
    // Every record of one answer has the same header apart from the length.
    for (std::size_t i = 1; i < records; ++i) {
      ByteBuffer a(frames[0].begin(), frames[0].begin() + 80), b(frames[i].begin(), frames[i].begin() + 80);
      std::fill(a.begin() + 48, a.begin() + 52, 0);
      std::fill(b.begin() + 48, b.begin() + 52, 0);
      EXPECT_EQ(a, b);
    }
  }
  // The reply header: fixed fields and the connection's program ID.
  ASSERT_TRUE(send_server_reply(p.conn, {}, {}, {}));
  std::size_t records = 0;
  ByteBuffer message = answer_message(p.frames(), 0xFFFF0009, &records);
  auto reader = rfcpro_reader_new(message);
  auto fields = rfcpro_read_fields(*reader);
  ASSERT_TRUE(fields);
  ASSERT_EQ(fields->size(), 10u);
  const std::uint16_t tags[] = {0x0101, 0x0103, 0x0106, 0x0007, 0x0018, 0x0011, 0x0012, 0x0013, 0x0130, 0x0667};
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ((*fields)[i].tag, tags[i]);
  EXPECT_EQ(ByteBuffer((*fields)[8].value.begin(), (*fields)[8].value.end()), u16("QUIB_TEST"));
  EXPECT_EQ(ByteBuffer((*fields)[7].value.begin(), (*fields)[7].value.end()), u16("793 127.0.0.1"));
}

// Large Bytes exports are sent from where they are rather than copied into
// the message; the records must still carry exactly the message the writer
// builds, cut into 28,000-byte slices, also where a slice spans a large value
// and the fields around it.
TEST(GatewayExchange, LargeExportsGoOutAsTheWrittenMessage) {
  auto pattern = [](std::size_t n, std::uint8_t seed) {
    ByteBuffer b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(seed + i * 7);
    return b;
  };
  const std::vector<std::pair<std::string, RfcValue>> exports = {
      {"EV_TEXT", RfcValue::make_text("x\xC3\xA9")},
      {"EV_BIG", RfcValue::make_bytes(pattern(70001, 1))},
      {"EV_INT", RfcValue::make_int(5)},
      {"EV_AT_LIMIT", RfcValue::make_bytes(pattern(65536, 2))},
      {"EV_BELOW", RfcValue::make_bytes(pattern(65535, 3))},
      {"EV_EMPTY", RfcValue::make_bytes(ByteBuffer{})},
  };
  // The message as the writer builds it, value bytes copied in.
  auto written = [&](const std::vector<std::string>& requested) {
    RfcProWriter w = rfcpro_writer_new();
    write_reply_header("QUIB_TEST", w);
    for (const auto& [name, value] : exports) {
      if (!requested.empty() && std::find(requested.begin(), requested.end(), name) == requested.end()) continue;
      rfcpro_write_field(w, TAG_PARAM_NAME, u16(name));
      rfcpro_write_value(w, TAG_PARAM_VALUE, value);
    }
    rfcpro_write_field(w, TAG_REPLY_TRAILER, ByteBuffer(8, 0));
    return *rfcpro_finish(std::move(w));
  };
  for (const std::vector<std::string>& requested :
       {std::vector<std::string>{}, std::vector<std::string>{"EV_AT_LIMIT"}, std::vector<std::string>{"EV_BIG", "EV_BELOW"}}) {
    const ByteBuffer want = written(requested);
    const std::size_t records = (want.size() + 27999) / 28000;
    // More than a socket buffer holds: read on another thread, exactly the
    // bytes of the answer's frames.
    Pair p;
    std::memcpy(p.conn.conversation_id.data(), "CONV0001", 8);
    const std::size_t total = records * 84 + want.size() + 3 * 84;
    NiBuffer received;
    std::thread reader([&] {
      std::size_t got = 0;
      std::uint8_t chunk[65536];
      while (got < total) {
        ssize_t n = recv(p.peer, chunk, std::min(sizeof chunk, total - got), 0);
        if (n <= 0) break;
        received.append(ByteView(chunk, std::size_t(n)));
        got += std::size_t(n);
      }
    });
    const bool sent = bool(send_server_reply(p.conn, requested, exports, {}));
    reader.join();
    ASSERT_TRUE(sent);
    std::vector<ByteBuffer> frames;
    while (true) {
      auto f = received.take_frame();
      if (!f || !f->has_value()) break;
      frames.emplace_back((*f)->begin(), (*f)->end());
    }
    std::size_t got_records = 0;
    EXPECT_EQ(answer_message(frames, 0xFFFF0009, &got_records), want);
    EXPECT_EQ(got_records, records);
    for (std::size_t i = 0; i + 1 < got_records; ++i) EXPECT_EQ(frames[i].size(), 80u + 28000u) << "record " << i;
  }
}

// The records of a request are gathered into a buffer the connection keeps:
// a large request leaves nothing behind for the next one, and an idle
// connection gives that buffer and its receive buffer up.
TEST(GatewayExchange, RequestBufferIsReusedAndReleasedWhenIdle) {
  Pair p;
  ByteBuffer big;
  field(big, TAG_FUNCTION_NAME, "BIG");
  field(big, TAG_PARAM_NAME, "DATA");
  const std::string payload(65500, 'q');  // a record of more than 64 KiB
  field(big, TAG_PARAM_VALUE, payload);
  field(big, TAG_END, "");
  ByteView v(big);
  std::thread writer([&] {
    p.send_frame(gw_record(0xCF, "00000001", {}));
    p.send_frame(gw_record(0x03, "00000001", v.subspan(0, 28000), false));
    p.send_frame(gw_record(0x09, "00000001", v.subspan(28000, 28000), false));
    p.send_frame(gw_record(0x09, "00000001", v.subspan(56000), true));
  });
  auto first = read_inbound_call(p.conn);
  writer.join();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->function_name, "BIG");
  EXPECT_EQ(first->parameters.at(0).value, bytes(payload));
  EXPECT_GE(p.conn.request_message.capacity(), big.size());

  ByteBuffer small = request_message();
  p.send_frame(gw_record(0xCF, "00000002", {}));
  p.send_frame(gw_record(0x03, "00000002", small, true));
  auto second = read_inbound_call(p.conn);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->function_name, "STFC_CONNECTION");
  ASSERT_EQ(second->parameters.size(), 1u);
  EXPECT_EQ(second->parameters[0].value, bytes("hello"));

  // The large request again, in one record: the receive buffer grows for it.
  p.send_frame(gw_record(0xCF, "00000003", {}));
  p.send_frame(gw_record(0x03, "00000003", big, true));
  auto third = read_inbound_call(p.conn);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(third->parameters.at(0).value, bytes(payload));
  EXPECT_GT(p.conn.buffer.capacity(), big.size());

  // Nothing arrives: the read times out as idleness and the buffers go.
  auto idle = read_inbound_call(p.conn);
  ASSERT_FALSE(idle);
  EXPECT_TRUE(idle.error().is_timeout());
  EXPECT_EQ(p.conn.request_message.capacity(), 0u);
  EXPECT_EQ(p.conn.buffer.capacity(), 65536u);
}

// A request whose largest value is at least kTakeValueAtLeast bytes is not
// copied into its parameter: the buffer the records were gathered into
// becomes the value. The connection keeps nothing of it and reserves as much
// again, at once, for the next request; smaller values are copied as before.
TEST(GatewayExchange, LargeValueTakesTheRequestBufferOver) {
  Pair p;
  const std::string payload(kTakeValueAtLeast + 1000, 'q');
  RfcProWriter w = rfcpro_writer_new();
  rfcpro_write_field(w, TAG_FUNCTION_NAME, bytes("Z_DUCKDB_INGEST"));
  rfcpro_write_field(w, TAG_PARAM_NAME, bytes("IV_TARGET"));
  rfcpro_write_field(w, TAG_PARAM_VALUE, bytes("t"));
  rfcpro_write_field(w, TAG_PARAM_NAME, bytes("IV_XDATA"));
  rfcpro_write_field(w, TAG_PARAM_VALUE, bytes(payload));
  rfcpro_write_field(w, TAG_END, ByteView());
  const ByteBuffer big = w.out;
  ByteView v(big);
  // The buffer the records are gathered into, as a connection keeps it.
  p.conn.request_message.reserve(2 * big.size());
  const std::uint8_t* gathered = p.conn.request_message.data();
  std::thread writer([&] {
    p.send_frame(gw_record(0xCF, "00000001", {}));
    p.send_frame(gw_record(0x03, "00000001", v.subspan(0, 28000), false));
    p.send_frame(gw_record(0x09, "00000001", v.subspan(28000, 28000), false));
    p.send_frame(gw_record(0x09, "00000001", v.subspan(56000), true));
  });
  auto call = read_inbound_call(p.conn);
  writer.join();
  ASSERT_TRUE(call) << call.error().message();
  ASSERT_EQ(call->parameters.size(), 2u);
  EXPECT_EQ(call->parameters[0].value, bytes("t"));
  EXPECT_EQ(call->parameters[1].value, bytes(payload));
  EXPECT_EQ(call->parameters[1].value.data(), gathered);
  EXPECT_EQ(p.conn.request_message.capacity(), 0u);

  // The next request finds room for the size of the last one.
  p.send_frame(gw_record(0xCF, "00000002", {}));
  p.send_frame(gw_record(0x03, "00000002", request_message(), true));
  auto next = read_inbound_call(p.conn);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->parameters.at(0).value, bytes("hello"));
  EXPECT_GE(p.conn.request_message.capacity(), big.size());
}

TEST(GatewayExchange, CloseSendsACloseRecord) {
  Pair p;
  close_connection(p.conn);
  EXPECT_EQ(p.conn.fd, -1);
  auto frames = p.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].size(), 80u);
  EXPECT_EQ(frames[0][1], 0xD0);
  EXPECT_EQ(std::string(frames[0].begin() + 40, frames[0].begin() + 48), "H0000001");
  EXPECT_EQ(load_be32(&frames[0][76]), 0xFFFFFFFFu);
}

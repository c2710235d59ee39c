// Throughput of the wire codecs on a 64 MiB XSTRING, against a plain memcpy
// of the same bytes measured in the same run.
//
//   decode: record payloads of 28,000 bytes are gathered into one message as
//           the receiver does (into the reassembly buffer it keeps per
//           connection; a second figure gathers into a fresh buffer per
//           call), the message is read, decoded into the call's request and
//           the value decoded into its parameter value.
//   encode: a reply carrying the value is written, finished and cut into
//           28,000-byte records, each built into an NI frame ready to send.
//
// Prints MB/s of each and its ratio to memcpy; the goal is a ratio >= 0.3.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <malloc.h>
#include <vector>

#include "rfc/server/exchange.h"
#include "rfc/wire/wire.h"

using namespace quib_proto;

namespace {

constexpr std::size_t kValueSize = 64u << 20;
constexpr int kRounds = 7;

// Best wall time of kRounds runs, in seconds.
double best_of(const std::function<void()>& run) {
  double best = 1e30;
  for (int i = 0; i < kRounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    run();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

volatile std::uint64_t g_sink = 0;  // keeps results observable

ByteBuffer make_value() {
  ByteBuffer value(kValueSize);
  std::uint32_t x = 2463534242u;
  for (auto& b : value) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return value;
}

// The request's records as the gateway sends them: 80-byte header plus up to
// 28,000 payload bytes each.
std::vector<ByteBuffer> make_request_records(const ByteBuffer& value) {
  RfcProWriter writer = rfcpro_writer_new();
  const char name[] = "Z_DUCKDB_INGEST";
  const char param[] = "IV_PAYLOAD";
  rfcpro_write_field(writer, TAG_FUNCTION_NAME,
                     ByteView(reinterpret_cast<const std::uint8_t*>(name), sizeof name - 1));
  rfcpro_write_field(writer, TAG_PARAM_NAME,
                     ByteView(reinterpret_cast<const std::uint8_t*>(param), sizeof param - 1));
  rfcpro_write_field(writer, TAG_PARAM_VALUE, value);
  ByteBuffer message = *rfcpro_finish(std::move(writer));
  std::vector<ByteBuffer> records;
  for (ByteView slice : split_payload_chunks(message)) {
    ByteBuffer record(kAppcHeaderSize + slice.size(), 0);
    record[1] = static_cast<std::uint8_t>(records.empty() ? AppcRequestType::Request
                                                          : AppcRequestType::RequestContinuation);
    store_be32(record.data() + kAppcReceivedLengthOffset, static_cast<std::uint32_t>(slice.size()));
    std::memcpy(record.data() + kAppcHeaderSize, slice.data(), slice.size());
    records.push_back(std::move(record));
  }
  store_be32(records.back().data() + kAppcRequestEndOffset, 1);
  return records;
}

// The receiver's message buffer, kept per connection across calls as
// read_inbound_call keeps it.
ByteBuffer g_gathered;

// The receiver's path: the record payloads (viewed in the receive buffer)
// gathered into the message buffer, the message read, the request decoded
// into an InboundCall and its parameter decoded into its value, as the
// gateway and the dispatcher do. `reuse`: gather into the kept buffer, else
// into a fresh buffer that grows as records arrive.
void decode_request(const std::vector<ByteBuffer>& records, bool reuse) {
  ByteBuffer fresh;
  ByteBuffer& gathered = reuse ? g_gathered : fresh;
  gathered.clear();
  for (const ByteBuffer& record : records) {
    auto header = AppcHeader::parse(record);
    ByteView payload(record.data() + kAppcHeaderSize, header->received_payload_length());
    gathered.insert(gathered.end(), payload.begin(), payload.end());
  }
  auto reader = rfcpro_reader_new(gathered);
  auto fields = rfcpro_read_fields(*reader);
  const InboundCall call = decode_inbound_request(*fields);
  auto value = decode_request_parameter(call, "IV_PAYLOAD", AbapType::XString);
  g_sink = g_sink + (*value)->bytes().size() + (*value)->bytes()[12345];
}

void encode_reply(const RfcValue& value) {
  RfcProWriter writer = rfcpro_writer_new();
  const std::uint8_t name[] = {'E', 0, 'V', 0, '_', 0, 'D', 0};
  rfcpro_write_field(writer, TAG_FUNCTION_NAME, ByteView(name, sizeof name));
  rfcpro_write_field(writer, TAG_PARAM_NAME, ByteView(name, sizeof name));
  rfcpro_write_value(writer, TAG_PARAM_VALUE, value);
  const std::uint8_t trailer[8] = {};
  rfcpro_write_field(writer, TAG_REPLY_TRAILER, ByteView(trailer, sizeof trailer));
  ByteBuffer message = *rfcpro_finish(std::move(writer));

  const ConversationId conv = {'1', '2', '3', '4', '5', '6', '7', '8'};
  AppcHeader header = build_reply_data_header(conv, AppcTrailer::Reply);
  ByteBuffer frame;
  frame.reserve(kNiLengthSize + kAppcHeaderSize + kAppcMaxRecordPayload);
  for (ByteView slice : split_payload_chunks(message)) {
    header.set_sent_payload_length(static_cast<std::uint32_t>(slice.size()));
    frame.resize(kNiLengthSize + kAppcHeaderSize + slice.size());
    store_be32(frame.data(), static_cast<std::uint32_t>(kAppcHeaderSize + slice.size()));
    std::memcpy(frame.data() + kNiLengthSize, header.bytes.data(), kAppcHeaderSize);
    std::memcpy(frame.data() + kNiLengthSize + kAppcHeaderSize, slice.data(), slice.size());
    g_sink = g_sink + frame[frame.size() - 1];  // the frame would be sent here
  }
}

struct Figures {
  double memcpy_s, decode_s, decode_fresh_s, encode_s;
};

Figures measure(const ByteBuffer& value, const std::vector<ByteBuffer>& records,
                const RfcValue& reply_value, bool fresh_target) {
  Figures f{};
  ByteBuffer warm(fresh_target ? 0 : kValueSize, 1);
  f.memcpy_s = best_of([&] {
    // A fresh destination pays for its page faults like a fresh value does.
    ByteBuffer fresh;
    std::uint8_t* target = warm.data();
    if (fresh_target) {
      fresh = ByteBuffer(kValueSize, 0);
      target = fresh.data();
    }
    std::memcpy(target, value.data(), kValueSize);
    g_sink = g_sink + target[kValueSize / 2];
  });
  g_gathered = ByteBuffer();
  f.decode_s = best_of([&] { decode_request(records, true); });
  f.decode_fresh_s = best_of([&] { decode_request(records, false); });
  f.encode_s = best_of([&] { encode_reply(reply_value); });
  return f;
}

void print(const char* title, const char* baseline, const Figures& f) {
  const double mb = static_cast<double>(kValueSize) / 1e6;
  std::printf("%s\n", title);
  std::printf("  %-28s %9.1f MB/s\n", baseline, mb / f.memcpy_s);
  std::printf("  %-28s %9.1f MB/s  ratio %.2f (goal >= 0.3)\n", "decode request", mb / f.decode_s,
              f.memcpy_s / f.decode_s);
  std::printf("  %-28s %9.1f MB/s  ratio %.2f\n", "  (fresh reassembly buffer)",
              mb / f.decode_fresh_s, f.memcpy_s / f.decode_fresh_s);
  std::printf("  %-28s %9.1f MB/s  ratio %.2f (goal >= 0.3)\n", "encode reply", mb / f.encode_s,
              f.memcpy_s / f.encode_s);
}

}  // namespace

int main() {
  const ByteBuffer value = make_value();
  const std::vector<ByteBuffer> records = make_request_records(value);
  const RfcValue reply_value = RfcValue::make_bytes(value);
  std::printf("value: %zu bytes (64 MiB) in records of %zu bytes, best of %d runs\n",
              kValueSize, kAppcMaxRecordPayload, kRounds);

  // Cold: glibc maps every 64 MiB block afresh, so each run pays the page
  // faults of the memory it writes; the baseline writes fresh memory too.
  const Figures cold = measure(value, records, reply_value, true);

  // Warm: a long-running process that keeps its freed memory (heap only, no
  // trimming) reuses the same pages for the next large call.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  const Figures warm = measure(value, records, reply_value, false);

  print("warm heap (steady state of a long-running server):", "memcpy", warm);
  print("cold pages (fresh memory on every call):", "memcpy into fresh memory", cold);
  return 0;
}

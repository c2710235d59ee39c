// gwsim: a small stand-in for the SAP gateway and the ABAP caller behind it.
//
// It listens on a loopback address, accepts registrations of a registered
// server program, sends remote function calls read as JSON lines over them
// and prints each answer as one JSON line. Fault modes let tests provoke the
// server's error paths. See tools/README.md for the interface.
//
// Threads: one acceptor; one session thread per accepted connection, which
// owns all I/O on that connection (handshake, calls, watching an idle
// connection for its Close record); the main thread hands calls to sessions
// and prints the answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json.h"
#include "proto.h"

namespace gwsim {
namespace {

// ---------------------------------------------------------------------------
// Options

struct Options {
  bool bench = false;
  std::string host;
  int port = -1;
  int registrations = 1;
  std::optional<std::string> calls_path;
  double timeout_s = 10;
  size_t split = 0;  // 0: the whole request in one record
  bool header = false;
  std::optional<std::string> refuse;
  std::vector<long> refuse_registrations;  // numbers of the registrations to refuse
  bool garbage = false;
  bool silent = false;
  long drop_after = 0;  // 0: never
  long repeat = 1;
  long warmup = 0;  // bench: calls made first and left out of the figures
  std::string port_file;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "gwsim: %s\n"
               "usage: gwsim [bench] --listen 127.0.0.1:PORT [--registrations N] [--calls FILE|-]\n"
               "             [--timeout S] [--split BYTES] [--header] [--repeat K] [--warmup W]\n"
               "             [--port-file FILE]\n"
               "             [--refuse TEXT | --garbage | --silent] [--drop-after N]\n"
               "             [--refuse-registrations K,L,...]\n",
               why.c_str());
  std::exit(2);
}

long parse_number(const std::string& flag, const std::string& text, long min) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end || errno || v < min) usage("bad value for " + flag + ": " + text);
  return v;
}

Options parse_options(int argc, char** argv) {
  Options o;
  int i = 1;
  if (i < argc && std::string(argv[i]) == "bench") {
    o.bench = true;
    ++i;
  }
  for (; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "bench") {
      o.bench = true;
    } else if (a == "--listen") {
      std::string v = value();
      auto colon = v.rfind(':');
      if (colon == std::string::npos) usage("--listen needs HOST:PORT");
      o.host = v.substr(0, colon);
      o.port = int(parse_number(a, v.substr(colon + 1), 0));
      if (o.port > 65535) usage("port out of range");
    } else if (a == "--registrations") {
      o.registrations = int(parse_number(a, value(), 1));
    } else if (a == "--calls") {
      o.calls_path = value();
    } else if (a == "--timeout") {
      o.timeout_s = double(parse_number(a, value(), 1));
    } else if (a == "--split") {
      o.split = size_t(parse_number(a, value(), 1));
    } else if (a == "--header") {
      o.header = true;
    } else if (a == "--refuse") {
      o.refuse = value();
    } else if (a == "--refuse-registrations") {
      const std::string list = value();
      for (std::size_t at = 0; at <= list.size();) {
        std::size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        o.refuse_registrations.push_back(parse_number(a, list.substr(at, comma - at), 1));
        at = comma + 1;
      }
    } else if (a == "--garbage") {
      o.garbage = true;
    } else if (a == "--silent") {
      o.silent = true;
    } else if (a == "--drop-after") {
      o.drop_after = parse_number(a, value(), 1);
    } else if (a == "--repeat") {
      o.repeat = parse_number(a, value(), 1);
    } else if (a == "--warmup") {
      o.warmup = parse_number(a, value(), 0);
    } else if (a == "--port-file") {
      o.port_file = value();
    } else {
      usage("unknown argument " + a);
    }
  }
  if (o.port < 0) usage("--listen is required");
  if (int(o.refuse.has_value() || !o.refuse_registrations.empty()) + int(o.garbage) + int(o.silent) > 1)
    usage("--refuse, --garbage and --silent exclude each other");
  if (o.bench && !o.calls_path) usage("bench needs --calls");
  return o;
}

// ---------------------------------------------------------------------------
// Calls

enum class ValueKind { String, Char, XString };

struct CallSpec {
  std::string fm;
  std::vector<std::pair<std::string, Bytes>> params;
  std::vector<std::string> requested;
  std::map<std::string, ValueKind> kinds;  // how to print each export
};

Bytes read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ProtocolError{"cannot read " + path};
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

ValueKind parse_kind(const std::string& word) {
  if (word == "string") return ValueKind::String;
  if (word == "char") return ValueKind::Char;
  if (word == "xstring") return ValueKind::XString;
  throw ProtocolError{"unknown value kind " + word};
}

// Throws ProtocolError with the reason for a malformed line.
CallSpec parse_call(const std::string& line) {
  Json j;
  std::string err;
  if (!parse_json(line, j, err)) throw ProtocolError{"bad call line: " + err};
  CallSpec c;
  const Json* fm = j.find("fm");
  if (!fm || fm->kind != Json::String) throw ProtocolError{"call line without \"fm\""};
  c.fm = fm->text;
  if (const Json* params = j.find("params")) {
    if (params->kind != Json::Object) throw ProtocolError{"\"params\" is not an object"};
    for (std::size_t i = 0; i < params->names.size(); ++i) {
      const std::string& name = params->names[i];
      const Json& v = params->values[i];
      if (v.kind == Json::String) {
        c.params.emplace_back(name, Bytes(v.text.begin(), v.text.end()));
      } else if (const Json* h = v.find("hex"); h && h->kind == Json::String) {
        auto bytes = unhex(h->text);
        if (!bytes) throw ProtocolError{"bad hex for " + name};
        c.params.emplace_back(name, *bytes);
      } else if (const Json* f = v.find("file"); f && f->kind == Json::String) {
        c.params.emplace_back(name, read_file_bytes(f->text));
      } else {
        throw ProtocolError{"parameter " + name + " is neither text, {\"hex\"} nor {\"file\"}"};
      }
    }
  }
  if (const Json* ex = j.find("exports")) {
    if (ex->kind != Json::Array) throw ProtocolError{"\"exports\" is not an array"};
    for (const Json& e : ex->items) {
      if (e.kind != Json::String) throw ProtocolError{"export names must be strings"};
      auto colon = e.text.find(':');
      std::string name = e.text.substr(0, colon);
      c.requested.push_back(name);
      if (colon != std::string::npos) c.kinds[name] = parse_kind(e.text.substr(colon + 1));
    }
  }
  if (const Json* types = j.find("types")) {
    if (types->kind != Json::Object) throw ProtocolError{"\"types\" is not an object"};
    for (std::size_t i = 0; i < types->names.size(); ++i) {
      const std::string& name = types->names[i];
      const Json& v = types->values[i];
      if (v.kind != Json::String) throw ProtocolError{"type of " + name + " is not a string"};
      c.kinds.emplace(name, parse_kind(v.text));
    }
  }
  return c;
}

// The RFC_PRO request message of a call. A few fields the server must skip
// come first, as in the requests of a real gateway.
Bytes build_request(const CallSpec& c, bool with_header) {
  Bytes m;
  if (with_header) {
    const uint8_t h[12] = {0xD9, 0xC6, 0xC3, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    m.insert(m.end(), h, h + 12);
  }
  put_field(m, 0x0101, Bytes{0x03, 0x01, 0x01, 0x05, 0x04, 0x01, 0x00, 0x03});
  put_field(m, 0x0007, std::string("127.0.0.1"));
  put_field(m, 0x0130, c.fm);
  for (const auto& [name, value] : c.params) {
    put_field(m, 0x0201, name);
    put_field(m, 0x0203, value);
  }
  for (const auto& name : c.requested) put_field(m, 0x0205, name);
  put_end(m);
  return m;
}

// ---------------------------------------------------------------------------
// Checking what the server sends

std::string type_hex(uint8_t t) { return "0x" + hex(&t, 1); }

// Checks an 80-byte header the server sent: every byte is fixed by the record
// type except the conversation ID and the length at 48.
void check_sent_header(const Bytes& r, uint8_t type, bool end_flag, const std::string& id,
                       uint32_t len48, uint32_t trailer, const std::string& what) {
  auto bad = [&](const std::string& why) { return ProtocolError{what + ": " + why}; };
  if (r.size() < kHeaderSize) throw bad("record of " + std::to_string(r.size()) + " bytes");
  if (r[1] != type) throw bad("record type " + type_hex(r[1]) + ", expected " + type_hex(type));
  Bytes want(kHeaderSize, 0);
  want[0] = 0x06;
  want[1] = type;
  want[2] = 0x07, want[3] = 0x00, want[4] = 0xFF, want[5] = 0xFF;
  want[30] = end_flag ? 1 : 0;
  for (size_t i = 0; i < 8; ++i) want[40 + i] = uint8_t(id[i]);
  for (int k = 0; k < 4; ++k) want[48 + k] = uint8_t(len48 >> (24 - 8 * k));
  for (int k = 0; k < 4; ++k) want[76 + k] = uint8_t(trailer >> (24 - 8 * k));
  for (size_t i = 0; i < kHeaderSize; ++i)
    if (r[i] != want[i])
      throw bad("header byte " + std::to_string(i) + " is " + hex(&r[i], 1) + ", expected " +
                hex(&want[i], 1) + " (header " + hex(r.data(), kHeaderSize) + ")");
}

std::string text16(const Bytes& b, const std::string& what) {
  auto t = from_utf16le(b);
  if (!t) throw ProtocolError{what + " is not UTF-16LE text: " + hex(b)};
  return *t;
}

std::string render_value(const Bytes& v, ValueKind kind) {
  auto as_hex = [&] { return "{\"hex\":\"" + hex(v) + "\"}"; };
  switch (kind) {
    case ValueKind::XString:
      return as_hex();
    case ValueKind::Char: {
      auto t = from_utf16le(v);
      return t ? json_quote(*t) : as_hex();
    }
    case ValueKind::String: {
      Bytes text = v;
      if (!text.empty() && text.back() == 0) text.pop_back();
      if (!valid_utf8(text)) return as_hex();
      return json_quote(std::string(text.begin(), text.end()));
    }
  }
  return as_hex();
}

struct Fixed {
  uint16_t tag;
  Bytes value;
};

// The fields that open every answer of a server registered as `program_id`.
std::vector<Fixed> reply_head(const std::string& program_id) {
  return {
      {0x0101, {0x03, 0x01, 0x01, 0x05, 0x04, 0x01, 0x00, 0x03}},
      {0x0103, {0x00, 0x00, 0x0E, 0x0B}},
      {0x0106, {0x04, 0x01, 0x00, 0x03, 0x00, 0x0A, 0x02, 0x00, 0x00, 0x00, 0x23}},
      {0x0007, utf16le("127.0.0.1")},
      {0x0018, utf16le("::1")},
      {0x0011, utf16le("E")},
      {0x0012, utf16le("753")},
      {0x0013, utf16le("793 127.0.0.1")},
      {0x0130, utf16le(program_id)},
  };
}

// Renders the reply message of `c` (kind from the record trailer) as the
// answer line, checking the fixed reply header and the trailer field.
std::string render_answer(const CallSpec& c, const Bytes& message, bool exception,
                          const std::string& program_id, size_t records) {
  std::vector<Field> f = read_fields(message);
  const std::vector<Fixed> head = reply_head(program_id);
  if (f.size() < head.size() + 1) throw ProtocolError{"reply has only " + std::to_string(f.size()) + " fields"};
  for (size_t i = 0; i < head.size(); ++i)
    if (f[i].tag != head[i].tag || f[i].value != head[i].value)
      throw ProtocolError{"reply header field " + std::to_string(i + 1) + " is tag " +
                          hex(Bytes{uint8_t(f[i].tag >> 8), uint8_t(f[i].tag)}) + " value " + hex(f[i].value)};
  const Field& last = f.back();
  if (last.tag != 0x0667 || last.value != Bytes(8, 0))
    throw ProtocolError{"reply does not end with the 0x0667 trailer field"};
  size_t i = head.size(), end = f.size() - 1;
  std::string out = "{\"fm\":" + json_quote(c.fm);
  if (!exception) {
    std::string exports, tables;
    while (i < end) {
      if (f[i].tag == 0x0201) {
        if (i + 1 >= end || f[i + 1].tag != 0x0203) throw ProtocolError{"export name without a value"};
        std::string name = text16(f[i].value, "export name");
        auto k = c.kinds.find(name);
        if (!exports.empty()) exports += ",";
        exports += json_quote(name) + ":" +
                   render_value(f[i + 1].value, k == c.kinds.end() ? ValueKind::String : k->second);
        i += 2;
      } else if (f[i].tag == 0x0301) {
        if (i + 3 > end || f[i + 1].tag != 0x0330 || f[i + 2].tag != 0x0302 || f[i + 2].value.size() != 8)
          throw ProtocolError{"malformed table"};
        std::string name = text16(f[i].value, "table name");
        uint32_t width = get_be32(&f[i + 2].value[0]), count = get_be32(&f[i + 2].value[4]);
        i += 3;
        std::string rows;
        for (uint32_t r = 0; r < count; ++r, ++i) {
          if (i >= end || f[i].tag != 0x0303) throw ProtocolError{"table " + name + " has too few rows"};
          rows += (r ? ",\"" : "\"") + hex(f[i].value) + "\"";
        }
        if (!tables.empty()) tables += ",";
        tables += json_quote(name) + ":{\"width\":" + std::to_string(width) + ",\"rows\":[" + rows + "]}";
      } else {
        throw ProtocolError{"unexpected field tag " + hex(Bytes{uint8_t(f[i].tag >> 8), uint8_t(f[i].tag)}) +
                            " in a reply"};
      }
    }
    out += ",\"ok\":true,\"exports\":{" + exports + "}";
    if (!tables.empty()) out += ",\"tables\":{" + tables + "}";
  } else if (i < end && f[i].tag == 0x0401) {
    if (i + 1 != end) throw ProtocolError{"fields after the exception key"};
    out += ",\"exception\":" + json_quote(text16(f[i].value, "exception key"));
  } else {
    const uint16_t order[] = {0x0415, 0x0416, 0x0417};
    const char* names[] = {"class", "type", "number"};
    std::string msg;
    for (int k = 0; k < 3; ++k, ++i) {
      if (i >= end || f[i].tag != order[k]) throw ProtocolError{std::string("message without its ") + names[k]};
      msg += std::string(k ? "," : "") + "\"" + names[k] + "\":" + json_quote(text16(f[i].value, names[k]));
    }
    for (int v = 1; i < end && f[i].tag == 0x0410 + v && v <= 4; ++v, ++i)
      msg += ",\"v" + std::to_string(v) + "\":" + json_quote(text16(f[i].value, "message variable"));
    if (i + 1 != end || f[i].tag != 0x0402 || !f[i].value.empty())
      throw ProtocolError{"message does not end with an empty 0x0402 field"};
    out += ",\"message\":{" + msg + "}";
  }
  out += ",\"records\":" + std::to_string(records) + "}";
  return out;
}

// Bench mode's check of an answer, without copying its values or rendering
// it: the fixed reply header, the trailer field, then the outcome. Empty for
// a reply whose EV_ERROR export, when it has one, is empty; otherwise what
// failed. Throws ProtocolError for a malformed message.
std::string answer_failure(const Bytes& m, bool exception, const std::string& program_id) {
  const std::vector<FieldView> f = read_field_views(m);
  auto copy = [&m](const FieldView& v) {
    return Bytes(m.begin() + long(v.at), m.begin() + long(v.at + v.len));
  };
  auto holds = [&m](const FieldView& v, const Bytes& want) {
    return v.len == want.size() && std::equal(want.begin(), want.end(), m.begin() + long(v.at));
  };
  const std::vector<Fixed> head = reply_head(program_id);
  if (f.size() < head.size() + 1) throw ProtocolError{"reply has only " + std::to_string(f.size()) + " fields"};
  for (size_t i = 0; i < head.size(); ++i)
    if (f[i].tag != head[i].tag || !holds(f[i], head[i].value))
      throw ProtocolError{"reply header field " + std::to_string(i + 1) + " differs"};
  if (f.back().tag != 0x0667 || !holds(f.back(), Bytes(8, 0)))
    throw ProtocolError{"reply does not end with the 0x0667 trailer field"};
  const size_t first = head.size();
  if (exception) {
    if (f[first].tag == 0x0401) return "exception " + text16(copy(f[first]), "exception key");
    for (size_t i = first; i + 1 < f.size(); ++i)
      if (f[i].tag == 0x0411) return "message " + text16(copy(f[i]), "message variable");
    return "message without text";
  }
  static const Bytes ev_error = utf16le("EV_ERROR");
  for (size_t i = first; i + 1 < f.size(); ++i) {
    if (f[i].tag != 0x0201 || f[i + 1].tag != 0x0203 || !holds(f[i], ev_error)) continue;
    Bytes text = copy(f[i + 1]);
    while (!text.empty() && text.back() == 0) text.pop_back();
    if (!text.empty()) return "EV_ERROR " + std::string(text.begin(), text.end());
  }
  return "";
}

// ---------------------------------------------------------------------------
// Sessions

std::atomic<bool> g_stop{false};
std::atomic<uint64_t> g_conversations{0};

struct CallResult {
  std::string line;        // the answer line (also for failures)
  bool failed = false;     // a protocol error: the run ends non-zero
  std::string call_error;  // bench mode: why the call itself failed, when it did
  bool not_sent = false;   // the registration had ended: try another one
  size_t sent_bytes = 0;   // wire bytes of the call, both directions
  size_t received_bytes = 0;
  double micros = 0;
};

// A call of bench mode, built once: its request message, sent in records of
// at most `split` payload bytes; only the record headers are made per call.
struct PreparedCall {
  const CallSpec* spec = nullptr;
  Bytes message;
  size_t split = kMaxRequestChunk;
};

class Gateway;

class Session {
 public:
  Session(Gateway& gw, int id, int fd) : gw_(gw), id_(id), conn_(fd) {}
  void start() { thread_ = std::thread([this] { run(); }); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Runs `job` on the session's thread; returns false when the session ended.
  bool post(std::function<void(Session&)> job) {
    std::lock_guard<std::mutex> lock(m_);
    if (ended_) return false;
    job_ = std::move(job);
    cv_.notify_all();
    return true;
  }
  void stop() {
    std::lock_guard<std::mutex> lock(m_);
    stopping_ = true;
    cv_.notify_all();
  }
  int id() const { return id_; }
  CallResult call(const CallSpec& c, bool drop);
  // Bench mode: sends a request built beforehand and checks the answer
  // without rendering it.
  CallResult bench_call(const PreparedCall& p);

 private:
  // Reads the answer of conversation `id` into reply_: its ReplyData
  // records, checked, then the three records that end the call. Returns the
  // number of ReplyData records and sets `trailer`; throws ProtocolError.
  size_t receive_answer(const std::string& id, CallResult& res, uint32_t& trailer);
  std::string next_conversation_id();
  void run();
  void handshake();
  void watch_idle();
  void log(const std::string& what) { std::fprintf(stderr, "gwsim: registration %d: %s\n", id_, what.c_str()); }

  Gateway& gw_;
  int id_;
  Conn conn_;
  std::string program_id_;
  std::mutex m_;
  std::condition_variable cv_;
  std::function<void(Session&)> job_;
  bool stopping_ = false;
  bool ended_ = false;
  bool refused_ = false;
  std::thread thread_;
  Bytes reply_;  // the answer being gathered
  Bytes heads_;  // bench mode: the NI lengths and headers of one request
};

class Gateway {
 public:
  explicit Gateway(const Options& o) : opt(o) {}
  const Options& opt;

  void fail(const std::string& reason) {
    std::lock_guard<std::mutex> lock(m_);
    if (failure_.empty()) failure_ = reason;
    cv_.notify_all();
  }
  std::string failure() {
    std::lock_guard<std::mutex> lock(m_);
    return failure_;
  }
  void add_live(Session* s) {
    std::lock_guard<std::mutex> lock(m_);
    live_.push_back(s);
    cv_.notify_all();
  }
  void remove_live(Session* s) {
    std::lock_guard<std::mutex> lock(m_);
    live_.erase(std::remove(live_.begin(), live_.end(), s), live_.end());
  }
  void adopt(std::unique_ptr<Session> s) {
    std::lock_guard<std::mutex> lock(m_);
    all_.push_back(std::move(s));
  }
  // Waits until `n` registrations are live; false on time-out, stop or failure.
  bool wait_live(size_t n) {
    std::unique_lock<std::mutex> lock(m_);
    auto deadline = Clock::now() + std::chrono::milliseconds(long(opt.timeout_s * 1000));
    while (live_.size() < n) {
      if (g_stop || !failure_.empty() || Clock::now() >= deadline) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    return true;
  }
  std::vector<Session*> live() {
    std::lock_guard<std::mutex> lock(m_);
    return live_;
  }
  // The next live session in round-robin order, waiting for one if none is.
  Session* next_live() {
    if (!wait_live(1)) return nullptr;
    std::lock_guard<std::mutex> lock(m_);
    if (live_.empty()) return nullptr;
    return live_[rr_++ % live_.size()];
  }
  void stop_all() {
    std::vector<Session*> all;
    {
      std::lock_guard<std::mutex> lock(m_);
      for (auto& s : all_) all.push_back(s.get());
    }
    for (Session* s : all) s->stop();
    for (Session* s : all) s->join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Session*> live_;
  std::vector<std::unique_ptr<Session>> all_;
  size_t rr_ = 0;
  std::string failure_;
};

Clock::time_point deadline_of(const Options& o) {
  return Clock::now() + std::chrono::milliseconds(long(o.timeout_s * 1000));
}

void Session::handshake() {
  auto deadline = deadline_of(gw_.opt);
  Bytes reg = conn_.recv_frame(deadline, "the registration packet");
  if (reg.size() != 64 || reg[0] != 0x02 || reg[1] != 0x0B || std::memcmp(&reg[20], "1100", 4) != 0 ||
      reg[29] != 0x06 || reg[54] != 0x06 || reg[55] != 0xCB || reg[56] != 0xFF || reg[57] != 0xFF)
    throw ProtocolError{"malformed registration packet: " + hex(reg)};
  conn_.send_all([&] {
    Bytes out;
    append_frame(out, reg);  // the answer's content is not examined by the server
    return out;
  }());
  Bytes ident = conn_.recv_frame(deadline, "the identification block");
  if (ident.size() != 512) throw ProtocolError{"identification block of " + std::to_string(ident.size()) + " bytes"};
  auto field = [&](size_t at) {
    size_t end = at;
    while (end < at + 128 && ident[end] != 0) ++end;
    return std::string(ident.begin() + long(at), ident.begin() + long(end));
  };
  std::string host = field(0);
  program_id_ = field(128);
  if (program_id_.empty()) throw ProtocolError{"identification block without a program ID"};
  if (std::memcmp(&reg[38], (program_id_ + "        ").data(), 8) != 0)
    throw ProtocolError{"registration packet and identification block name different program IDs"};
  Bytes ready = conn_.recv_frame(deadline, "the ReadyForCall record");
  if (ready.size() != kHeaderSize) throw ProtocolError{"ReadyForCall of " + std::to_string(ready.size()) + " bytes"};
  check_sent_header(ready, kReadyForCall, true, "H0000001", 80, 0xFFFFFFFF, "registration ReadyForCall");

  const Options& o = gw_.opt;
  if (o.silent) {
    log("up (program " + program_id_ + ", host " + host + "), no answer sent");
    return;
  }
  Bytes answer = gateway_header(kReadyForCall, "", 0, false);
  // --refuse refuses every registration; --refuse-registrations only those
  // numbered, each with a text that names it.
  const bool listed = std::find(o.refuse_registrations.begin(), o.refuse_registrations.end(),
                                long(id_)) != o.refuse_registrations.end();
  const bool refuse = o.refuse.has_value() || listed;
  if (refuse) {
    const std::string text = o.refuse ? *o.refuse : "registration " + std::to_string(id_) + " refused";
    const char marker[] = "*ERR*";
    answer.insert(answer.end(), marker, marker + 5);
    answer.push_back(0);
    answer.insert(answer.end(), text.begin(), text.end());
    answer.push_back(0);
  } else if (o.garbage) {
    const uint8_t junk[] = {'G', 'A', 'R', 'B', 'A', 'G', 'E', 0x01, 0xFF, '\n', 0x7F, 'x'};
    answer.insert(answer.end(), junk, junk + sizeof junk);
  }
  for (int k = 0; k < 4; ++k) answer[56 + k] = uint8_t((answer.size() - kHeaderSize) >> (24 - 8 * k));
  Bytes frame;
  append_frame(frame, answer);
  conn_.send_all(frame);
  if (refuse || o.garbage) {
    log(std::string(refuse ? "refused" : "answered with garbage") + " (program " + program_id_ + ")");
    refused_ = true;  // never live; the server is expected to close
    return;
  }
  log("up (program " + program_id_ + ", host " + host + ")");
}

// Reads what arrives on an idle connection: the Close record before the
// server closes it, or the end of the connection.
void Session::watch_idle() {
  Bytes r = conn_.recv_frame(deadline_of(gw_.opt), "an idle record");
  if (r.size() == kHeaderSize && r[1] == kClose) {
    check_sent_header(r, kClose, true, "H0000001", 80, 0xFFFFFFFF, "Close record");
    log("Close received");
    return;
  }
  throw ProtocolError{"unexpected record of type " + type_hex(r.size() > 1 ? r[1] : 0) + " (" +
                      std::to_string(r.size()) + " bytes) on an idle connection"};
}

void Session::run() {
  bool live = false;
  try {
    handshake();
    if (!refused_) {
      live = true;
      gw_.add_live(this);
    }
    while (true) {
      std::function<void(Session&)> job;
      {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait_for(lock, std::chrono::milliseconds(5), [&] { return stopping_ || job_ != nullptr; });
        if (stopping_) break;
        job.swap(job_);
      }
      if (job) {
        job(*this);
        if (conn_.closed()) break;
        continue;
      }
      if (conn_.readable(0)) watch_idle();
    }
  } catch (const ProtocolError& e) {
    if (e.reason == "closed") {
      log("connection closed by the server");
    } else if (!g_stop) {
      gw_.fail("registration " + std::to_string(id_) + ": " + e.reason);
    }
  }
  if (live) gw_.remove_live(this);
  conn_.close_now();
  std::unique_lock<std::mutex> lock(m_);
  ended_ = true;
  if (job_) {  // a job posted as the session ended: run it so its waiter wakes
    auto job = std::move(job_);
    job_ = nullptr;
    lock.unlock();
    job(*this);
  }
}

CallResult Session::call(const CallSpec& c, bool drop) {
  CallResult res;
  const Options& o = gw_.opt;
  const std::string id = next_conversation_id();
  auto fail_line = [&](const std::string& why) {
    res.failed = true;
    res.line = "{\"fm\":" + json_quote(c.fm) + ",\"error\":" + json_quote(why) + "}";
    return res;
  };
  if (conn_.closed()) {
    res.not_sent = true;
    return res;
  }

  Bytes message = build_request(c, o.header);
  size_t chunk = o.split ? o.split : std::max<size_t>(message.size(), 1);
  Bytes out;
  append_frame(out, gateway_header(kCallAnnouncement, id, 0, false));
  size_t announced_size = out.size();
  size_t records = 0, first_record_end = 0;
  for (size_t at = 0; at < message.size(); at += chunk, ++records) {
    size_t n = std::min(chunk, message.size() - at);
    bool last = at + n == message.size();
    Bytes rec = gateway_header(records == 0 ? kRequest : kRequestContinuation, id, uint32_t(n), last);
    rec.insert(rec.end(), message.begin() + long(at), message.begin() + long(at + n));
    append_frame(out, rec);
    if (records == 0) first_record_end = out.size();
  }
  if (drop) {
    // End the connection in the middle of the call: after the announcement,
    // and after the first record when there are several.
    out.resize(records > 1 ? first_record_end : announced_size);
    conn_.send_all(out);
    conn_.close_now();
    gw_.remove_live(this);  // before the answer line, so the next call goes elsewhere
    log("dropped in the middle of a call");
    res.line = "{\"fm\":" + json_quote(c.fm) + ",\"dropped\":true}";
    return res;
  }
  auto t0 = Clock::now();
  try {
    conn_.send_all(out);
    res.sent_bytes = out.size();
    uint32_t trailer = 0;
    const size_t reply_records = receive_answer(id, res, trailer);
    res.micros = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    res.line = render_answer(c, reply_, trailer == 0xFFFF0005, program_id_, reply_records);
  } catch (const ProtocolError& e) {
    conn_.close_now();
    return fail_line(e.reason == "closed" ? "connection closed by the server during the call" : e.reason);
  }
  return res;
}

size_t Session::receive_answer(const std::string& id, CallResult& res, uint32_t& trailer) {
  auto deadline = deadline_of(gw_.opt);
  // Gathered in the session's buffer, which keeps its capacity between
  // calls as a gateway's receive buffer would.
  Bytes& payload = reply_;
  payload.clear();
  size_t reply_records = 0, last_chunk = kMaxReplyChunk;
  trailer = 0;
  Bytes r;
  while (true) {
    // Each reply record's payload goes from the receive buffer straight
    // into the message; only its header is copied out, for the checks.
    size_t size = 0;
    const uint8_t* rec = conn_.recv_frame_view(size, deadline, "the answer");
    res.received_bytes += size + 4;
    if (size < 2 || rec[1] != kReplyData) {
      r.assign(rec, rec + size);
      break;
    }
    if (last_chunk != kMaxReplyChunk)
      throw ProtocolError{"a reply record of " + std::to_string(last_chunk) + " bytes was not the last"};
    if (size < kHeaderSize) throw ProtocolError{"short reply record"};
    uint32_t t = get_be32(&rec[76]);
    if (t != 0xFFFF0009 && t != 0xFFFF0005) throw ProtocolError{"reply record trailer " + hex(&rec[76], 4)};
    if (trailer && t != trailer) throw ProtocolError{"reply records with different trailers"};
    trailer = t;
    size_t n = size - kHeaderSize;
    if (n > kMaxReplyChunk) throw ProtocolError{"reply record of " + std::to_string(n) + " payload bytes"};
    r.assign(rec, rec + kHeaderSize);
    check_sent_header(r, kReplyData, false, id, uint32_t(n), t, "reply record");
    payload.insert(payload.end(), rec + kHeaderSize, rec + size);
    last_chunk = n;
    ++reply_records;
  }
  if (!reply_records) throw ProtocolError{"no reply record before type " + type_hex(r.size() > 1 ? r[1] : 0)};
  if (r.size() != kHeaderSize) throw ProtocolError{"EndOfCall of " + std::to_string(r.size()) + " bytes"};
  check_sent_header(r, kEndOfCall, false, id, 0, 0xFFFF0009, "EndOfCall");
  r = conn_.recv_frame(deadline, "ConversationEnd");
  res.received_bytes += r.size() + 4;
  if (r.size() != kHeaderSize) throw ProtocolError{"ConversationEnd of " + std::to_string(r.size()) + " bytes"};
  check_sent_header(r, kConversationEnd, true, id, 80, 0xFFFF0004, "ConversationEnd");
  r = conn_.recv_frame(deadline, "ReadyForCall");
  res.received_bytes += r.size() + 4;
  if (r.size() != kHeaderSize) throw ProtocolError{"ReadyForCall of " + std::to_string(r.size()) + " bytes"};
  check_sent_header(r, kReadyForCall, true, "H0000001", 80, 0xFFFFFFFF, "ReadyForCall");
  return reply_records;
}

std::string Session::next_conversation_id() {
  char idbuf[16];
  std::snprintf(idbuf, sizeof idbuf, "%08llu",
                static_cast<unsigned long long>(++g_conversations % 100000000ULL));
  return std::string(idbuf, 8);
}

CallResult Session::bench_call(const PreparedCall& p) {
  CallResult res;
  if (conn_.closed()) {
    res.failed = true;
    res.line = "{\"fm\":" + json_quote(p.spec->fm) + ",\"error\":\"the registration had ended\"}";
    return res;
  }
  const std::string id = next_conversation_id();
  // The announcement, then per record its NI length and header from heads_
  // and its payload straight from the prepared message.
  const size_t records = p.message.empty() ? 1 : (p.message.size() + p.split - 1) / p.split;
  const size_t frame_head = 4 + kHeaderSize;
  heads_.resize((records + 1) * frame_head);
  std::vector<std::pair<const uint8_t*, size_t>> pieces;
  pieces.reserve(2 * records + 1);
  auto put_head = [&](size_t slot, const Bytes& header, size_t payload) {
    uint8_t* h = heads_.data() + slot * frame_head;
    const uint32_t n = uint32_t(header.size() + payload);
    h[0] = uint8_t(n >> 24), h[1] = uint8_t(n >> 16), h[2] = uint8_t(n >> 8), h[3] = uint8_t(n);
    std::memcpy(h + 4, header.data(), header.size());
    pieces.emplace_back(h, frame_head);
  };
  put_head(0, gateway_header(kCallAnnouncement, id, 0, false), 0);
  for (size_t k = 0, at = 0; k < records; ++k, at += p.split) {
    const size_t n = std::min(p.split, p.message.size() - at);
    put_head(k + 1, gateway_header(k == 0 ? kRequest : kRequestContinuation, id, uint32_t(n), k + 1 == records), n);
    pieces.emplace_back(p.message.data() + at, n);
  }
  auto t0 = Clock::now();
  try {
    conn_.send_pieces(pieces);
    res.sent_bytes = heads_.size() + p.message.size();
    uint32_t trailer = 0;
    receive_answer(id, res, trailer);
    res.micros = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    res.call_error = answer_failure(reply_, trailer == 0xFFFF0005, program_id_);
  } catch (const ProtocolError& e) {
    conn_.close_now();
    res.failed = true;
    res.line = "{\"fm\":" + json_quote(p.spec->fm) + ",\"error\":" +
               json_quote(e.reason == "closed" ? "connection closed by the server during the call" : e.reason) + "}";
  }
  return res;
}

// ---------------------------------------------------------------------------
// Listening

int listen_on(const Options& o) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(o.port));
  std::string host = o.host == "localhost" ? "127.0.0.1" : o.host;
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) usage("--listen needs an IPv4 address");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void accept_loop(Gateway& gw, int lfd) {
  int next_id = 1;
  while (!g_stop) {
    pollfd pfd{lfd, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto s = std::make_unique<Session>(gw, next_id++, fd);
    Session* raw = s.get();
    gw.adopt(std::move(s));
    raw->start();
  }
}

void on_signal(int) { g_stop = true; }

// ---------------------------------------------------------------------------
// The two modes

std::vector<std::string> read_lines(std::istream& in) {
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line))
    if (line.find_first_not_of(" \t\r") != std::string::npos) lines.push_back(line);
  return lines;
}

// Sends the calls one at a time, round-robin; returns the exit code.
int run_calls(Gateway& gw, std::istream* calls) {
  std::string line;
  long number = 0;
  while (!g_stop && std::getline(*calls, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    ++number;
    CallSpec spec;
    try {
      spec = parse_call(line);
    } catch (const ProtocolError& e) {
      std::fprintf(stderr, "gwsim: call %ld: %s\n", number, e.reason.c_str());
      return 1;
    }
    bool drop = gw.opt.drop_after == number;
    std::optional<CallResult> result;
    while (!result) {  // until a live registration takes the call
      Session* s = gw.next_live();
      if (!s) {
        std::string why = gw.failure();
        std::fprintf(stderr, "gwsim: call %ld: %s\n", number,
                     why.empty() ? "no registration is up" : why.c_str());
        return 1;
      }
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      bool posted = s->post([&](Session& self) {
        CallResult r = self.call(spec, drop);
        std::lock_guard<std::mutex> lock(m);
        if (!r.not_sent) result = std::move(r);
        done = true;
        cv.notify_all();
      });
      if (posted) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return done; });
      }
      // Without an answer the session had ended; it leaves the live list
      // at once, so the next pick is another registration.
      if (!result) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::fprintf(stdout, "%s\n", result->line.c_str());
    std::fflush(stdout);
    if (result->failed) {
      std::fprintf(stderr, "gwsim: call %ld failed\n", number);
      return 1;
    }
  }
  return 0;
}

// What the calls of one session came to.
struct BenchTally {
  std::vector<double> latencies;  // of the timed calls
  size_t sent = 0, received = 0;  // wire bytes of the timed calls
  size_t failed_calls = 0;        // answered with an error (warm-up included)
  std::string first_failure;      // of a failed call or a protocol error
  bool protocol_error = false;
};

// One call of bench mode into `t`; false after a protocol error.
bool bench_one(Session& s, const PreparedCall& c, bool timed, BenchTally& t) {
  CallResult r = s.bench_call(c);
  if (r.failed) {
    t.protocol_error = true;
    if (t.first_failure.empty()) t.first_failure = r.line;
    return false;
  }
  if (!r.call_error.empty()) {
    ++t.failed_calls;
    if (t.first_failure.empty()) t.first_failure = c.spec->fm + ": " + r.call_error;
  }
  if (timed) {
    t.latencies.push_back(r.micros);
    t.sent += r.sent_bytes;
    t.received += r.received_bytes;
  }
  return true;
}

// The calls of FILE, each built once into its request message and sent in
// records of at most --split bytes (28,000 by default, as a gateway sends
// them); only the record headers are made per call, and answers are checked
// but not rendered. The first W (--warmup) calls go first, one after the
// other on one registration; the timed calls then run on all registrations
// at once. A call answered with an error (an exception, a message or a
// non-empty EV_ERROR) counts in "failed_calls"; a protocol error ends the run
// with exit code 1.
int run_bench(Gateway& gw, std::istream* calls) {
  std::vector<CallSpec> specs;
  try {
    for (const auto& l : read_lines(*calls)) specs.push_back(parse_call(l));
  } catch (const ProtocolError& e) {
    std::fprintf(stderr, "gwsim: %s\n", e.reason.c_str());
    return 1;
  }
  if (specs.empty()) {
    std::fprintf(stderr, "gwsim: no calls\n");
    return 1;
  }
  std::vector<PreparedCall> prepared(specs.size());
  for (size_t i = 0; i < specs.size(); ++i) {
    prepared[i].spec = &specs[i];
    prepared[i].message = build_request(specs[i], gw.opt.header);
    prepared[i].split = gw.opt.split ? gw.opt.split : kMaxRequestChunk;
  }
  const size_t total = specs.size() * size_t(gw.opt.repeat);
  const size_t warmup = size_t(gw.opt.warmup);
  std::vector<Session*> sessions = gw.live();
  std::vector<BenchTally> tallies(sessions.size());
  std::atomic<size_t> next{0};
  std::mutex m;
  std::condition_variable cv;
  size_t done_sessions = 0;
  auto run_on_all = [&](bool timed, size_t end) {
    next = timed ? warmup : 0;
    done_sessions = 0;
    const size_t n = timed ? sessions.size() : 1;
    for (size_t i = 0; i < n; ++i) {
      sessions[i]->post([&, i](Session& self) {
        BenchTally& t = tallies[i];
        for (size_t k; !t.protocol_error && (k = next++) < end;) bench_one(self, prepared[k % prepared.size()], timed, t);
        std::lock_guard<std::mutex> lock(m);
        ++done_sessions;
        cv.notify_all();
      });
    }
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done_sessions == n; });
  };
  run_on_all(false, warmup);
  auto t0 = Clock::now();
  run_on_all(true, warmup + total);
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();

  std::vector<double> latencies;
  size_t sent = 0, received = 0, failed_calls = 0;
  std::string first_failure;
  bool protocol_error = false;
  for (const BenchTally& t : tallies) {
    latencies.insert(latencies.end(), t.latencies.begin(), t.latencies.end());
    sent += t.sent;
    received += t.received;
    failed_calls += t.failed_calls;
    if (first_failure.empty()) first_failure = t.first_failure;
    protocol_error = protocol_error || t.protocol_error;
  }
  if (protocol_error) {
    std::fprintf(stderr, "gwsim: bench call failed: %s\n", first_failure.c_str());
    return 1;
  }
  if (!first_failure.empty()) std::fprintf(stderr, "gwsim: first failed call: %s\n", first_failure.c_str());
  if (latencies.empty()) latencies.push_back(0);
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) { return latencies[std::min(latencies.size() - 1, size_t(p * double(latencies.size())))]; };
  const size_t counted = std::max<size_t>(total, 1);
  std::printf(
      "{\"calls\":%zu,\"registrations\":%zu,\"seconds\":%.6f,\"calls_per_s\":%.1f,\"p50_us\":%.1f,"
      "\"p99_us\":%.1f,\"request_bytes\":%zu,\"reply_bytes\":%zu,\"failed_calls\":%zu}\n",
      total, sessions.size(), seconds, double(total) / seconds, pct(0.50), pct(0.99), sent / counted,
      received / counted, failed_calls);
  std::fflush(stdout);
  return 0;
}

int run(int argc, char** argv) {
  Options opt = parse_options(argc, argv);
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<std::istream> file;
  std::istream* calls = nullptr;
  if (opt.calls_path) {
    if (*opt.calls_path == "-") {
      calls = &std::cin;
    } else {
      file = std::make_unique<std::ifstream>(*opt.calls_path);
      if (!*file) usage("cannot read " + *opt.calls_path);
      calls = file.get();
    }
  }

  int lfd = listen_on(opt);
  if (lfd < 0) {
    std::fprintf(stderr, "gwsim: cannot listen on %s:%d: %s\n", opt.host.c_str(), opt.port, std::strerror(errno));
    return 1;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&bound), &len);
  int port = ntohs(bound.sin_port);
  std::fprintf(stderr, "gwsim: listening on %s:%d\n", opt.host.c_str(), port);
  if (!opt.port_file.empty()) {
    std::string tmp = opt.port_file + ".tmp";
    std::ofstream(tmp) << port << "\n";
    std::rename(tmp.c_str(), opt.port_file.c_str());
  }

  Gateway gw(opt);
  std::thread acceptor([&] { accept_loop(gw, lfd); });
  int rc = 0;
  if (!calls) {
    // Hold the registrations until stopped; report the first protocol error.
    while (!g_stop && gw.failure().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } else if (!gw.wait_live(size_t(opt.registrations))) {
    if (!g_stop) {
      std::string why = gw.failure();
      std::fprintf(stderr, "gwsim: %s\n",
                   why.empty() ? ("timed out waiting for " + std::to_string(opt.registrations) + " registrations").c_str()
                               : why.c_str());
      rc = 1;
    }
  } else {
    rc = opt.bench ? run_bench(gw, calls) : run_calls(gw, calls);
  }
  std::string why = gw.failure();
  if (!why.empty() && !g_stop) {
    std::fprintf(stderr, "gwsim: %s\n", why.c_str());
    rc = 1;
  }
  g_stop = true;
  acceptor.join();
  gw.stop_all();
  ::close(lfd);
  return rc;
}

}  // namespace
}  // namespace gwsim

int main(int argc, char** argv) { return gwsim::run(argc, argv); }

// deflate_payload: the compressed package forms that inflate_payload reads,
// for the tools and tests that build packages (the server only reads them).
#include <zlib.h>

#include <stdexcept>

#include "engine/formats/formats.h"

namespace quib_rev {

std::string deflate_payload(std::string_view bytes, bool gzip, int level) {
  const std::string_view magic = gzip ? std::string_view() : std::string_view("QUBZ");
  z_stream z{};
  // Window bits: -15 a raw stream, 31 a gzip stream.
  if (deflateInit2(&z, level, Z_DEFLATED, gzip ? 31 : -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflate failed");
  }
  std::string out(magic.size() + deflateBound(&z, static_cast<uLong>(bytes.size())) + 64, '\0');
  out.replace(0, magic.size(), magic);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data() + magic.size());
  z.avail_out = static_cast<uInt>(out.size() - magic.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(magic.size() + z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

}  // namespace quib_rev

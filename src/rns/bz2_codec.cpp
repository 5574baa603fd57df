#include "rns/bz2_codec.h"

#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace meshlark::rns {

Bytes bz2_compress(ByteView data) {
  if (data.size() > UINT_MAX / 2) throw std::length_error("too large to compress in one piece");
  // bzlib's documented worst case: 1% larger plus 600 bytes.
  unsigned int capacity = static_cast<unsigned int>(data.size() + data.size() / 100 + 601);
  Bytes out(capacity);
  static char nothing = 0;  // bzlib refuses a null source, even for no bytes
  char* source = data.empty() ? &nothing : const_cast<char*>(reinterpret_cast<const char*>(data.data()));
  int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &capacity, source,
                                    static_cast<unsigned int>(data.size()), 9, 0, 0);
  if (rc != BZ_OK) throw std::runtime_error("bz2 compression failed (" + std::to_string(rc) + ")");
  out.resize(capacity);
  return out;
}

const char* describe(Bz2Error error) {
  switch (error) {
    case Bz2Error::corrupt: return "malformed bz2 data";
    case Bz2Error::truncated: return "bz2 stream ends early";
    case Bz2Error::too_large: return "bz2 data decompresses beyond the allowed size";
  }
  return "bz2 error";
}

Bz2Result bz2_decompress(ByteView compressed, std::size_t max_output) {
  Bz2Result result;
  bz_stream stream{};
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return result;
  Bytes out;
  // Grow the output as it comes, never past the cap (plus one byte to tell
  // "exactly at the cap" from "beyond it").
  out.resize(std::min<std::size_t>(std::max<std::size_t>(compressed.size() * 4, 4096), max_output + 1));
  std::size_t produced = 0;
  std::size_t consumed = 0;
  int rc = BZ_OK;
  while (true) {
    std::size_t in_chunk = std::min<std::size_t>(compressed.size() - consumed, UINT_MAX);
    std::size_t out_room = std::min<std::size_t>(out.size() - produced, UINT_MAX);
    stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(compressed.data() + consumed));
    stream.avail_in = static_cast<unsigned int>(in_chunk);
    stream.next_out = reinterpret_cast<char*>(out.data() + produced);
    stream.avail_out = static_cast<unsigned int>(out_room);
    rc = BZ2_bzDecompress(&stream);
    consumed += in_chunk - stream.avail_in;
    produced += out_room - stream.avail_out;
    if (rc == BZ_STREAM_END) break;
    if (rc != BZ_OK) {
      result.error = Bz2Error::corrupt;
      break;
    }
    if (produced > max_output) {
      result.error = Bz2Error::too_large;
      break;
    }
    if (produced == out.size()) {
      out.resize(std::min(out.size() * 2, max_output + 1));
    } else if (consumed == compressed.size() || (in_chunk == stream.avail_in && out_room == stream.avail_out)) {
      result.error = Bz2Error::truncated;  // all input used (or no progress) and the stream has not ended
      break;
    }
  }
  BZ2_bzDecompressEnd(&stream);
  if (rc != BZ_STREAM_END) return result;
  if (produced > max_output) {
    result.error = Bz2Error::too_large;
    return result;
  }
  out.resize(produced);
  result.data = std::move(out);
  return result;
}

}  // namespace meshlark::rns

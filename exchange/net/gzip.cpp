// gzip decompression through zlib, bounded in output size.
#include "exchange/net/gzip.h"

#include <zlib.h>

#include <algorithm>

namespace exchange {

namespace {

constexpr size_t kPadding = 64;

class Inflater {
 public:
  Inflater() { ok_ = inflateInit2(&zs_, 15 + 16) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&zs_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool ok() const { return ok_; }
  z_stream& zs() { return zs_; }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

bool IsGZipHeader(const unsigned char* p, size_t n) {
  return n >= 2 && p[0] == 0x1f && p[1] == 0x8b;
}

}  // namespace

Result<std::string> GZipDecompress(std::string_view data) {
  if (data.empty()) return Error::New("gzip: unexpected EOF");
  if (!IsGZipHeader(reinterpret_cast<const unsigned char*>(data.data()), data.size())) {
    return Error::New("gzip: invalid header");
  }
  Inflater inflater;
  if (!inflater.ok()) return Error::New("gzip: cannot initialise zlib");
  z_stream& zs = inflater.zs();
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());

  std::string out;
  out.resize(std::min<size_t>(std::max<size_t>(data.size() * 4, 256), kGZipMaxOutput) + kPadding);
  size_t used = 0;
  while (true) {
    if (used + kPadding >= out.size()) {
      if (out.size() - kPadding >= kGZipMaxOutput) {
        return Errorf("gzip: output exceeds %v bytes", kGZipMaxOutput);
      }
      out.resize(std::min(out.size() * 2, kGZipMaxOutput + 1 + kPadding));
    }
    // Leave the padding out of what zlib may fill, and one byte beyond the cap
    // so that an over-long stream is detected.
    size_t room = out.size() - kPadding - used;
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = static_cast<uInt>(room);
    int rc = inflate(&zs, Z_NO_FLUSH);
    used += room - zs.avail_out;
    if (used > kGZipMaxOutput) return Errorf("gzip: output exceeds %v bytes", kGZipMaxOutput);
    if (rc == Z_STREAM_END) {
      const auto* rest = zs.next_in;
      if (zs.avail_in == 0) break;
      if (!IsGZipHeader(rest, zs.avail_in)) return Error::New("gzip: invalid header");
      inflateReset(&zs);
      continue;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return Errorf("gzip: %v", zs.msg != nullptr ? zs.msg : "invalid data");
    }
    // All input taken, room left, and still no end: the stream was cut short.
    if (zs.avail_in == 0 && zs.avail_out != 0) return Error::New("gzip: unexpected EOF");
  }
  out.resize(used);
  return out;
}

}  // namespace exchange

#include "metrics/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace unitscope::metrics {
namespace {

// One zlib compressor in gzip mode. zlib's state points back at the z_stream, so it lives on the
// heap and never moves.
class Deflater {
 public:
  Deflater() : stream_(std::make_unique<z_stream>()) {
    if (deflateInit2(stream_.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::bad_alloc();  // zlib fails here only for want of memory
    }
  }
  ~Deflater() { deflateEnd(stream_.get()); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  std::string Compress(std::string_view data) {
    z_stream& zs = *stream_;
    std::string out;
    // Expositions shrink about tenfold: start at an eighth of the input and grow when needed, so
    // that a large scrape neither touches nor keeps an output buffer as big as its input.
    const size_t bound =
        deflateBound(&zs, static_cast<uLong>(std::min<size_t>(data.size(), ULONG_MAX)));
    out.resize(std::min(bound, data.size() / 8 + 4096));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size(), UINT_MAX));
    size_t remaining = data.size();
    int result;
    do {
      uInt chunk = static_cast<uInt>(std::min<size_t>(remaining, UINT_MAX));
      if (zs.avail_in == 0 && remaining > 0) {
        zs.avail_in = chunk;
        remaining -= chunk;
      }
      if (zs.avail_out == 0) {
        size_t used = out.size();
        out.resize(used + used / 2 + 64);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - used, UINT_MAX));
      }
      result = deflate(&zs, remaining == 0 ? Z_FINISH : Z_NO_FLUSH);
    } while (result == Z_OK || result == Z_BUF_ERROR);
    out.resize(zs.total_out);
    out.shrink_to_fit();
    deflateReset(&zs);
    return out;
  }

 private:
  std::unique_ptr<z_stream> stream_;
};

// Compressors kept between scrapes; each is used by one thread at a time.
class DeflaterPool {
 public:
  std::unique_ptr<Deflater> Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto deflater = std::move(idle_.back());
        idle_.pop_back();
        return deflater;
      }
    }
    return std::make_unique<Deflater>();
  }

  void Give(std::unique_ptr<Deflater> deflater) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(deflater));
  }

 private:
  static constexpr size_t kMaxIdle = 4;
  std::mutex mu_;
  std::vector<std::unique_ptr<Deflater>> idle_;
};

DeflaterPool& Pool() {
  // Never destroyed: a scrape may still compress while the process exits.
  static DeflaterPool* pool = new DeflaterPool();
  return *pool;
}

}  // namespace

std::string GzipCompress(std::string_view data) {
  std::unique_ptr<Deflater> deflater = Pool().Take();
  std::string out = deflater->Compress(data);
  Pool().Give(std::move(deflater));
  return out;
}

}  // namespace unitscope::metrics

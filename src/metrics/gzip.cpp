#include "metrics/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace unitscope::metrics {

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

  // Compresses data into out from `used` on and moves `used` past the new bytes; `finish` ends
  // the stream. Expositions shrink about tenfold, so out grows by half whenever it is full
  // rather than being sized for the input.
  void Deflate(std::string_view data, bool finish, std::string& out, size_t& used) {
    z_stream& zs = *stream_;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = 0;
    size_t remaining = data.size();
    for (;;) {
      if (zs.avail_in == 0 && remaining > 0) {
        zs.avail_in = static_cast<uInt>(std::min<size_t>(remaining, UINT_MAX));
        remaining -= zs.avail_in;
      }
      if (used == out.size()) out.resize(used + used / 2 + 4096);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - used, UINT_MAX));
      const bool last = finish && remaining == 0;
      const int result = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
      used = out.size() - zs.avail_out;
      if (result == Z_STREAM_END) return;
      if (result != Z_OK && result != Z_BUF_ERROR) throw std::bad_alloc();  // no other cause
      // Short of the end, whatever zlib still holds goes out with a later piece.
      if (!last && remaining == 0 && zs.avail_in == 0) return;
    }
  }

  void Reset() { deflateReset(stream_.get()); }

 private:
  std::unique_ptr<z_stream> stream_;
};

namespace {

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
    deflater->Reset();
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

GzipWriter::GzipWriter() : deflater_(Pool().Take()) {}

GzipWriter::~GzipWriter() {
  if (deflater_) Pool().Give(std::move(deflater_));
}

void GzipWriter::Write(std::string_view piece) {
  if (!piece.empty()) deflater_->Deflate(piece, false, out_, used_);
}

std::string GzipWriter::Finish() {
  deflater_->Deflate({}, true, out_, used_);
  Pool().Give(std::move(deflater_));
  out_.resize(used_);
  out_.shrink_to_fit();
  return std::move(out_);
}

std::string GzipCompress(std::string_view data) {
  GzipWriter writer;
  writer.Write(data);
  return writer.Finish();
}

}  // namespace unitscope::metrics

#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace unitscope::metrics {

class Deflater;

// gzip at zlib's default level, fed in pieces: a body compressed as it is produced never has to
// exist uncompressed as a whole. Compressor state is pooled and reused between scrapes; one
// writer is used by one thread at a time.
class GzipWriter {
 public:
  GzipWriter();
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  void Write(std::string_view piece);
  // The whole compressed stream, holding no room beyond its bytes; nothing may be written after.
  std::string Finish();

 private:
  std::unique_ptr<Deflater> deflater_;
  std::string out_;  // its first used_ bytes are the stream so far
  size_t used_ = 0;
};

// The data compressed in one piece.
std::string GzipCompress(std::string_view data);

}  // namespace unitscope::metrics

#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "support/child_process.h"

namespace unitscope::test {

// A keep-alive client from a loopback address of its choice, looping one request until told to
// stop; it connects again when the server closes. Answers are framed by Content-Length.
class FloodClient {
 public:
  FloodClient(std::string source, uint16_t port, std::string request,
              const std::atomic<bool>& stop);

  void Run();
  long answers() const { return answers_; }
  // Answers of one class: 2 for 2xx, 5 for 5xx.
  long answers_of_class(int hundreds) const;

 private:
  bool Connect();
  // One request and its whole answer.
  bool Exchange();

  const std::string source_;
  const uint16_t port_;
  const std::string request_;
  const std::atomic<bool>& stop_;
  Fd fd_;
  std::string buffered_;
  long answers_ = 0;
  long by_class_[6] = {};
};

}  // namespace unitscope::test

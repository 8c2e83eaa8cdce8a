#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "server/http_response.h"

namespace unitscope::server {

// Delivers a handler's answer to its connection, from any thread. Copies share one delivery:
// the first Send wins and later ones are ignored.
class ResponseWriter {
 public:
  using Deliver = std::function<void(HttpResponse)>;

  explicit ResponseWriter(Deliver deliver);

  void Send(HttpResponse response) const;
  bool Sent() const;

 private:
  struct State {
    Deliver deliver;
    std::atomic<bool> sent{false};
  };
  std::shared_ptr<State> state_;
};

// A request handler. It answers through the writer exactly once, now or later from another
// thread; it must not block the caller for long.
using Handler = std::function<void(const HttpRequest&, const ResponseWriter&)>;

}  // namespace unitscope::server

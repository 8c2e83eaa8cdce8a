#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "http/http_message.h"

namespace unitscope::http {

// Delivers a handler's answer to its connection, from any thread. Copies share one delivery:
// the first Send wins and later ones are ignored.
class ResponseWriter {
 public:
  using Deliver = std::function<void(HttpResponse)>;

  // When the last copy goes without a Send (a handler that failed on another thread, a job
  // dropped at shutdown), `if_abandoned`, when given, is delivered, so the client is not left
  // waiting.
  explicit ResponseWriter(Deliver deliver, std::optional<HttpResponse> if_abandoned = std::nullopt);

  void Send(HttpResponse response) const;
  bool Sent() const;

 private:
  struct State {
    ~State();
    Deliver deliver;
    std::optional<HttpResponse> if_abandoned;
    std::atomic<bool> sent{false};
  };
  std::shared_ptr<State> state_;
};

// A request handler. It answers through the writer exactly once, now or later from another
// thread; it must not block the caller for long.
using Handler = std::function<void(const HttpRequest&, const ResponseWriter&)>;

}  // namespace unitscope::http

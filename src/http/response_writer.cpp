#include "http/response_writer.h"

namespace unitscope::http {

ResponseWriter::ResponseWriter(Deliver deliver, std::optional<HttpResponse> if_abandoned)
    : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
  state_->if_abandoned = std::move(if_abandoned);
}

ResponseWriter::State::~State() {
  if (sent.load() || !if_abandoned) return;
  // Runs wherever the last copy goes, perhaps while a stack unwinds: nothing may escape.
  try {
    deliver(std::move(*if_abandoned));
  } catch (...) {
  }
}

void ResponseWriter::Send(HttpResponse response) const {
  if (state_->sent.exchange(true)) return;
  state_->deliver(std::move(response));
}

bool ResponseWriter::Sent() const {
  return state_->sent.load();
}

}  // namespace unitscope::http

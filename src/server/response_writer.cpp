/*
 * Hands one answer to the delivery callback, however many copies or threads send.
 */
#include "server/response_writer.h"

namespace unitscope::server {

ResponseWriter::ResponseWriter(Deliver deliver) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

void ResponseWriter::Send(HttpResponse response) const {
  // The exchange is atomic: of two racing senders, one sees false and delivers.
  if (state_->sent.exchange(true)) return;
  state_->deliver(std::move(response));
}

bool ResponseWriter::Sent() const {
  return state_->sent.load();
}

}  // namespace unitscope::server

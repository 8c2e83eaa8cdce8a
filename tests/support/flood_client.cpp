/*
 * Keeps one connection busy with the same request until the shared stop flag is set. Run()
 * connects when it has no socket and then repeats Exchange(); a failed exchange drops the socket,
 * so the next turn connects anew. Bytes received beyond one answer stay in buffered_ for the next
 * exchange and are discarded on a new connection. The counters are not atomic, so read them once
 * Run() has returned.
 */
#include "support/flood_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <thread>
#include <utility>

namespace unitscope::test {

using namespace std::chrono_literals;

FloodClient::FloodClient(std::string source, uint16_t port, std::string request,
                         const std::atomic<bool>& stop)
    : source_(std::move(source)), port_(port), request_(std::move(request)), stop_(stop) {}

void FloodClient::Run() {
  while (!stop_) {
    if (fd_.get() < 0 && !Connect()) {
      // Keeps a refused connection from being retried in a tight loop.
      std::this_thread::sleep_for(10ms);
      continue;
    }
    if (!Exchange()) fd_.reset();
  }
}

long FloodClient::answers_of_class(int hundreds) const {
  return hundreds >= 1 && hundreds <= 5 ? by_class_[hundreds] : 0;
}

bool FloodClient::Connect() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  timeval timeout{1, 0};  // so that a stop is seen while an answer is awaited
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, source_.c_str(), &address.sin_addr);
  // Port 0 is still set here, so the kernel picks the source port; the structure is then refilled
  // with the destination.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  address.sin_port = htons(port_);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return false;
  }
  fd_ = std::move(fd);
  buffered_.clear();
  return true;
}

bool FloodClient::Exchange() {
  if (::send(fd_.get(), request_.data(), request_.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request_.size())) {
    return false;
  }
  for (;;) {
    size_t head = buffered_.find("\r\n\r\n");
    if (head != std::string::npos) {
      size_t length = 0;
      size_t field = buffered_.find("Content-Length: ");
      if (field != std::string::npos && field < head) {
        // 16 is the length of "Content-Length: "; without that field the body counts as empty.
        length = std::stoul(buffered_.substr(field + 16));
      }
      // With the blank line found at 80 and a length of 20, the answer is whole at 104 bytes.
      if (buffered_.size() >= head + 4 + length) {
        // "HTTP/1.1 NNN"
        if (buffered_.size() > 9) {
          // "HTTP/1.1 " takes 9 characters, so a 503 gives the digit 5 here.
          const int digit = buffered_[9] - '0';
          if (digit >= 1 && digit <= 5) ++by_class_[digit];
        }
        buffered_.erase(0, head + 4 + length);
        ++answers_;
        return true;
      }
    }
    char chunk[4096];
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace unitscope::test

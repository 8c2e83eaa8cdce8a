/*
 * Unshares the network namespace, brings loopback up in it, and keeps the outcome in a flag for
 * later queries.
 */
#include "support/server_private_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "support/child_process.h"

namespace unitscope::test {
namespace {

bool private_network = false;

bool BringLoopbackUp() {
  Fd socket_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket_fd.get() < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(socket_fd.get(), SIOCGIFFLAGS, &request) != 0) return false;
  // SIOCSIFFLAGS replaces the whole flag set, so the current flags are read first and kept.
  request.ifr_flags |= IFF_UP;
  return ::ioctl(socket_fd.get(), SIOCSIFFLAGS, &request) == 0;
}

}  // namespace

bool EnterPrivateNetwork() {
  // The static runs the lambda once; a later call returns the first outcome instead of unsharing
  // again.
  static const bool entered = [] {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    return BringLoopbackUp();
  }();
  private_network = entered;
  return entered;
}

bool InPrivateNetwork() {
  return private_network;
}

}  // namespace unitscope::test

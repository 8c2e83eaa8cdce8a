/*
 * Lifts the process's soft open-files limit to its hard one, and works out how many connections
 * fit under a given limit.
 */
#include "service/descriptor_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace unitscope::service {

DescriptorLimit RaiseDescriptorLimit() {
  DescriptorLimit result;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    result.error = std::strerror(errno);
    return result;
  }
  result.soft = limit.rlim_cur;
  if (limit.rlim_cur >= limit.rlim_max) return result;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    result.error = std::strerror(errno);
    return result;
  }
  result.soft = limit.rlim_cur;
  result.raised_from = before;
  return result;
}

uint64_t ConnectionCap(uint64_t wanted, uint64_t limit) {
  // A limit of 1024 leaves room for 960; at 64 or less the unsigned subtraction would give zero or
  // wrap around, so the room is 1.
  uint64_t room = limit > kReservedDescriptors ? limit - kReservedDescriptors : 1;
  return std::max<uint64_t>(1, std::min(wanted, room));
}

}  // namespace unitscope::service

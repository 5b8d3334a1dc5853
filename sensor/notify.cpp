// SPDX-License-Identifier: MIT
#include "sensor/notify.hpp"

#include <cstddef>
#include <cstring>
#include <string>

// Turns the configured socket name into a ready address, then sends each message there as one
// datagram, through sendto or, when a descriptor goes along, sendmsg; a failed send returns false
// and is not retried.
std::optional<NotifyAddress> NotifyAddress::parse(const char* value) {
  if (!value || !*value) return std::nullopt;
  std::string path(value);
  if (path[0] == '@') path[0] = '\0';  // abstract namespace
  else if (path[0] != '/') return std::nullopt;
  NotifyAddress a;
  // A path that fills sun_path exactly is accepted without a terminating null, as length marks its
  // end.
  if (path.size() > sizeof a.address.sun_path) return std::nullopt;
  a.address.sun_family = AF_UNIX;
  std::memcpy(a.address.sun_path, path.data(), path.size());
  // In an abstract name every counted byte matters, so trailing zeros would name another socket:
  // "@name" gives the offset plus 5.
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  return a;
}

bool sendNotify(int socketFd, const NotifyAddress& to, std::string_view message, int passFd) {
  if (socketFd < 0) return false;
  // sendto for plain messages: the system call filter allows it and not sendmsg.
  if (passFd < 0)
    return ::sendto(socketFd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&to.address), to.length) >= 0;
  iovec part{const_cast<char*>(message.data()), message.size()};
  msghdr m{};
  m.msg_name = const_cast<sockaddr_un*>(&to.address);
  m.msg_namelen = to.length;
  m.msg_iov = &part;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN leaves out the trailing padding that CMSG_SPACE reserved in the buffer.
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
  return ::sendmsg(socketFd, &m, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0;
}

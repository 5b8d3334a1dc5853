// SPDX-License-Identifier: MIT
#pragma once
// systemd's notification socket (NOTIFY_SOCKET): one datagram per message,
// optionally with a descriptor for its file descriptor store.
#include <sys/socket.h>
#include <sys/un.h>

#include <optional>
#include <string_view>

struct NotifyAddress {
  sockaddr_un address{};
  socklen_t length = 0;
  // "/run/systemd/notify", or "@name" for an abstract one; nothing for null,
  // empty or anything else.
  static std::optional<NotifyAddress> parse(const char* value);
};

// Never waits: a service manager that does not read must not hold anyone up.
// With passFd >= 0 the descriptor goes along (SCM_RIGHTS).
bool sendNotify(int socketFd, const NotifyAddress& to, std::string_view message, int passFd = -1);

/*
 * Obtains the listening sockets in one of two ways, chosen by what sd_listen_fds reports:
 * descriptors passed in are sorted by their kind, and with none passed the sockets are opened and
 * bound here. OpenListeners drives both paths and, when a helper fails, closes what Listeners
 * already holds, so a bind helper cleans up just what it opened itself. The loopback ports are
 * bound before the Unix socket, so a second router started by hand stops at the held port without
 * touching the first one's socket file.
 */
#include "listeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "accounts.h"
#include "peer_credentials.h"
#include "service_port.h"

namespace router {

namespace {

std::string Errno(int error) { return std::strerror(error); }

// Closes a descriptor unless released: the failure paths below close every
// socket they opened.
class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (m_fd >= 0) close(m_fd);
  }
  int get() const { return m_fd; }
  int release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd;
};

// The front accepts in a loop until EAGAIN, so a blocking listener would stall the event loop.
// F_SETFL replaces the status flags, hence the read of the current ones first.
bool MakeNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
         fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// Passed descriptors are consecutive from SD_LISTEN_FDS_START, which is 3: a count of 3 means 3, 4
// and 5. Returns 0, or 1 as the exit status with *error set.
int FromActivation(int count, Listeners* out, std::string* error) {
  for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) {
    // Both checks return a negative errno when they fail, so comparing with > 0 counts a failed
    // check as no match.
    if (sd_is_socket_unix(fd, SOCK_SEQPACKET, 1, nullptr, 0) > 0) {
      if (out->registrants >= 0) {
        *error = "the service manager passed two listening Unix sockets; expected one";
        return 1;
      }
      out->registrants = fd;
    } else if (sd_is_socket_inet(fd, AF_UNSPEC, SOCK_STREAM, 1, 0) > 0) {
      out->tcp.push_back(fd);
    } else {
      *error = "descriptor " + std::to_string(fd) +
               " from the service manager is neither a listening TCP socket nor a listening "
               "SOCK_SEQPACKET Unix socket";
      return 1;
    }
    // The descriptor is already in *out, so the caller's CloseAll closes it if this fails.
    if (!MakeNonBlocking(fd)) {
      *error = "cannot make descriptor " + std::to_string(fd) + " non-blocking: " + Errno(errno);
      return 1;
    }
  }
  if (out->registrants < 0 || out->tcp.empty()) {
    *error = "the service manager must pass the TCP listeners and the Unix socket; got " +
             std::to_string(out->tcp.size()) + " TCP and " + (out->registrants < 0 ? "no" : "one") +
             " Unix socket";
    return 1;
  }
  return 0;
}

// 127.0.0.1:1237 or [::1]:1237. Nothing when this kernel has no IPv6 (then
// nobody can take [::1] either); -1 with *status set on failure.
int BindLoopback(int family, std::string* error, int* status) {
  Fd fd(socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const std::string name = family == AF_INET ? "127.0.0.1:" : "[::1]:";
  const std::string where = name + std::to_string(host::kServicePort);
  *status = 1;
  if (fd.get() < 0) {
    if (family == AF_INET6 && errno == EAFNOSUPPORT) return -2;
    *error = "cannot open a socket for " + where + ": " + Errno(errno);
    return -1;
  }
  const int on = 1;
  // A restart must not wait for the last run's connections in TIME_WAIT.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_port = htons(host::kServicePort);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *in;
  } else {
    // IPv6 only: the IPv4 side is its own socket above, and a dual-stack
    // socket here would not cover 127.0.0.1 anyway.
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(host::kServicePort);
    in6->sin6_addr = in6addr_loopback;
    length = sizeof *in6;
  }
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    const int bind_error = errno;
    // The kernel knows IPv6 but ::1 is not assigned, as when IPv6 is disabled: skipped like a
    // kernel without it.
    if (family == AF_INET6 && bind_error == EADDRNOTAVAIL) return -2;
    *error = "cannot bind " + where + ": " + Errno(bind_error);
    if (bind_error == EADDRINUSE) {
      *status = kExitPortHeld;
      host::TcpEndpoint taken;
      if (host::TcpEndpointFromSockaddr(reinterpret_cast<sockaddr*>(&address), length, &taken)) {
        if (const auto holder = host::FindListenerOwner(taken)) {
          *error += " (held by " + host::DescribeUser(*holder) + ")";
        }
      }
      *error += "; a restart would not free it";
    }
    return -1;
  }
  if (listen(fd.get(), SOMAXCONN) != 0) {
    *error = "cannot listen on " + where + ": " + Errno(errno);
    return -1;
  }
  return fd.release();
}

// True when a process accepts connections on the socket file at `path`.
bool SomebodyAnswers(const sockaddr_un& address) {
  // Non-blocking, so a full backlog is reported at once instead of holding up the start.
  Fd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (probe.get() < 0) return false;
  if (connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return true;
  }
  // EAGAIN: a live listener whose backlog is full. A socket of another type
  // answers EPROTOTYPE: alive too, and not ours to remove.
  return errno == EAGAIN || errno == EPROTOTYPE;
}

// Returns the listening descriptor, or -1 with *error set. *created is filled once bind has made
// the file, so the caller does not take another process's file for its own.
int BindRegistrants(const std::string& path, std::string* error, std::string* created) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is zero-filled and the path must be shorter than sun_path, so a terminating zero
  // remains: of Linux's 108 bytes a path may use 107.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    *error = "the router socket's path must have 1 to " +
             std::to_string(sizeof address.sun_path - 1) + " bytes: " + path;
    return -1;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  struct stat status {};
  // lstat judges a symbolic link itself, not its target, so a link is refused as not a socket.
  if (lstat(path.c_str(), &status) == 0) {
    if (!S_ISSOCK(status.st_mode)) {
      *error = path + " exists and is not a socket; not removing it";
      return -1;
    }
    if (SomebodyAnswers(address)) {
      *error = "another process answers on " + path;
      return -1;
    }
    // Left behind by a router that did not stop in order: nobody listens.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      *error = "cannot remove the stale socket " + path + ": " + Errno(errno);
      return -1;
    }
  }
  Fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    *error = "cannot open the router socket: " + Errno(errno);
    return -1;
  }
  // Every account's vl40d connects here: the file is made 0666 as bind
  // creates it, so there is no moment with other permissions.
  const mode_t mask = umask(0111);
  // Linux creates the file with 0777 less the mask: 0777 without 0111 is 0666.
  const int bound = bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int bind_error = errno;
  // The mask belongs to the whole process, so it is put back before either outcome of bind is
  // handled.
  umask(mask);
  if (bound != 0) {
    *error = "cannot bind " + path + ": " + Errno(bind_error);
    return -1;
  }
  *created = path;
  if (listen(fd.get(), SOMAXCONN) != 0) {
    *error = "cannot listen on " + path + ": " + Errno(errno);
    // bind has made the file by now, so it is removed again, and the caller is left no path to
    // clean up.
    unlink(path.c_str());
    created->clear();
    return -1;
  }
  return fd.release();
}

void CloseAll(Listeners* out) {
  for (int fd : out->tcp) close(fd);
  out->tcp.clear();
  if (out->registrants >= 0) close(out->registrants);
  out->registrants = -1;
}

std::string BoundPath(int fd) {
  sockaddr_un address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      length <= offsetof(sockaddr_un, sun_path) || address.sun_path[0] == '\0') {
    return "an unnamed socket";
  }
  // The reported length may count the terminating zero: for /run/a Linux reports 9, two for the
  // family and seven for the path, and strnlen stops at 6.
  return std::string(address.sun_path,
                     strnlen(address.sun_path, length - offsetof(sockaddr_un, sun_path)));
}

}  // namespace

int OpenListeners(const std::string& socket_path, Listeners* out, std::string* error) {
  // The argument 1 also unsets the LISTEN_ variables, so child processes do not take these sockets
  // for theirs.
  const int passed = sd_listen_fds(1);
  if (passed < 0) {
    *error = "cannot take the sockets of the service manager: " + Errno(-passed);
    return 1;
  }
  if (passed > 0) {
    const int status = FromActivation(passed, out, error);
    if (status != 0) {
      CloseAll(out);
    } else {
      out->registrants_path = BoundPath(out->registrants);
    }
    return status;
  }
  // -2 can come from the IPv6 call alone, so after the loop tcp holds at least the IPv4 listener.
  for (int family : {AF_INET, AF_INET6}) {
    int status = 0;
    const int fd = BindLoopback(family, error, &status);
    if (fd == -2) continue;  // no IPv6 on this kernel
    if (fd < 0) {
      CloseAll(out);
      return status;
    }
    out->tcp.push_back(fd);
  }
  out->registrants = BindRegistrants(socket_path, error, &out->created_path);
  if (out->registrants < 0) {
    CloseAll(out);
    return 1;
  }
  out->registrants_path = socket_path;
  return 0;
}

}  // namespace router

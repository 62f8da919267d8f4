#include "router_link.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "accounts.h"
#include "router_wire.h"
#include "service_port.h"

namespace host {
namespace {

namespace asio = websocketpp::lib::asio;

// More room than the one descriptor a message may carry: a message with
// more is refused whole, its descriptors closed, instead of being cut.
constexpr std::size_t kMaxDescriptors = 4;

// The line that says the service waits for the router, once.
constexpr char kWaitsForRouter[] =
    "; this account's pages come through it once it answers (VL40D_ROUTER=required: vl40d does "
    "not listen on 127.0.0.1:1237 itself)";

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Errno(int error) { return std::strerror(error); }

bool Trusted(uid_t uid, const std::optional<uid_t>& router_uid) {
  return uid == 0 || (router_uid && uid == *router_uid);
}

std::string Account(uid_t uid) { return DescribeUser(uid); }

// A page's connection as the router accepted it: a TCP socket that is not a
// listener, on the service's port.
bool IsPageConnection(int fd) {
  int value = 0;
  socklen_t length = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &length) != 0 ||
      (value != AF_INET && value != AF_INET6)) {
    return false;
  }
  length = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &length) != 0 || value != SOCK_STREAM) {
    return false;
  }
  length = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &value, &length) != 0 || value != IPPROTO_TCP) {
    return false;
  }
  length = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &length) != 0 || value != 0) {
    return false;
  }
  sockaddr_storage local{};
  length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
  std::uint16_t port = 0;
  if (local.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
  } else if (local.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
  }
  return port == kServicePort;
}

// One message from the router: its byte (or none at the end of the stream)
// and the descriptors it carried, each owned here until handed on.
struct Message {
  ssize_t size = 0;
  char byte = 0;
  bool cut = false;  // the kernel dropped descriptors that did not fit
  std::vector<int> fds;
};

Message ReceiveOne(int socket) {
  Message message;
  iovec data{&message.byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  do {
    message.size = recvmsg(socket, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (message.size < 0 && errno == EINTR);
  if (message.size < 0) return message;
  message.cut = (header.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) != 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      message.fds.push_back(fd);
    }
  }
  return message;
}

void CloseAll(const std::vector<int>& fds) {
  for (const int fd : fds) close(fd);
}

}  // namespace

RouterLink::RouterLink(asio::io_context& io, std::string path, std::optional<uid_t> router_uid,
                       Log log, HandOff hand_off)
    : m_io(io),
      m_path(std::move(path)),
      m_router_uid(router_uid),
      m_log(std::move(log)),
      m_hand_off(std::move(hand_off)),
      m_retry(io),
      m_answer(io) {}

RouterLink::~RouterLink() {
  *m_alive = false;
  Stop();
}

int RouterLink::Connect(std::string* why, int* error) const {
  if (error != nullptr) *error = 0;
  // The folder decides who could have put the socket there.
  const std::string folder = FolderOf(m_path);
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) {
    if (error != nullptr) *error = errno;
    *why = "cannot look at " + folder + ": " + Errno(errno);
    return -1;
  }
  if (!Trusted(st.st_uid, m_router_uid)) {
    *why = folder + " belongs to " + Account(st.st_uid) + ", not to root or the router's account";
    return -1;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *why = folder + " may be written by other accounts";
    return -1;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (m_path.size() >= sizeof address.sun_path) {
    *why = "the path is too long for a socket";
    return -1;
  }
  std::memcpy(address.sun_path, m_path.c_str(), m_path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *why = "cannot make a socket: " + Errno(errno);
    return -1;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (error != nullptr) *error = errno;
    *why = "cannot connect: " + Errno(errno);
    close(fd);
    return -1;
  }
  // Who listens there: the kernel's record of the process behind it.
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    *why = "cannot tell who serves it: " + Errno(errno);
    close(fd);
    return -1;
  }
  if (!Trusted(credentials.uid, m_router_uid)) {
    *why = "it is served by " + Account(credentials.uid) + ", not by root or the router's account";
    close(fd);
    return -1;
  }
  return fd;
}

RouterLink::Start RouterLink::Register() {
  struct stat st {};
  if (lstat(m_path.c_str(), &st) != 0) return Start::kNoRouter;
  std::string why;
  const int fd = Connect(&why);
  if (fd < 0) {
    m_log(Level::kWarning, "not using the router socket " + m_path + ": " + why +
                               "; listening on 127.0.0.1:1237 itself");
    return why.compare(0, 15, "cannot connect:") == 0 ? Start::kUnanswered : Start::kUntrusted;
  }
  pollfd waiting{fd, POLLIN, 0};
  int ready = 0;
  do {
    ready = poll(&waiting, 1, static_cast<int>(kAnswerTime.count()));
  } while (ready < 0 && errno == EINTR);
  const Message answer = ready > 0 ? ReceiveOne(fd) : Message{};
  CloseAll(answer.fds);
  if (answer.size != 1 || answer.byte != router::kRegistered || !answer.fds.empty()) {
    close(fd);
    m_log(Level::kWarning,
          "the router at " + m_path +
              (ready <= 0         ? std::string(" did not answer in time")
               : answer.size == 0 ? std::string(" refused this account's registration: another "
                                                "vl40d of this account is registered with it")
                                  : std::string(" answered something else than a registration")) +
              "; listening on 127.0.0.1:1237 itself");
    return answer.size == 0 && ready > 0 ? Start::kRefused : Start::kUnanswered;
  }
  m_socket = std::make_unique<asio::posix::stream_descriptor>(m_io, fd);
  m_registered = true;
  m_log(Level::kInfo,
        "registered with the router at " + m_path + ": this account's pages come through it");
  Watch();
  return Start::kRegistered;
}

void RouterLink::Await() {
  m_quiet = false;
  m_told = 0;
  Attempt();
}

void RouterLink::Stop() {
  m_stopped = true;
  m_retry.cancel();
  m_answer.cancel();
  if (m_socket) {
    asio::error_code ignored;
    m_socket->close(ignored);
    m_socket.reset();
  }
  UnwatchFolder();
}

void RouterLink::Watch() {
  if (!m_socket) return;
  std::weak_ptr<bool> alive = m_alive;
  m_socket->async_wait(asio::posix::stream_descriptor::wait_read,
                       [this, alive](const asio::error_code& ec) {
                         const auto link = alive.lock();
                         if (!link || !*link || m_stopped) return;
                         if (ec) {
                           if (ec != asio::error::operation_aborted) Lost(ec.message());
                           return;
                         }
                         Receive();
                       });
}

void RouterLink::Receive() {
  for (int n = 0; n < kMaxPerWakeUp && m_socket; ++n) {
    Message message = ReceiveOne(m_socket->native_handle());
    if (message.size < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      Lost(Errno(errno));
      return;
    }
    if (message.size == 0) {
      CloseAll(message.fds);
      Lost("it closed the connection");
      return;
    }
    if (!m_registered) {
      // The first message after connecting says whether the router took
      // the registration.
      CloseAll(message.fds);
      if (message.byte != router::kRegistered || !message.fds.empty()) {
        Lost("it did not take the registration");
        return;
      }
      m_registered = true;
      m_answer.cancel();
      UnwatchFolder();
      m_delay = kFirstRetry;
      m_told = 0;
      m_log(Level::kInfo, "registered with the router at " + m_path +
                              (m_quiet ? std::string(" again")
                                       : std::string(": this account's pages come through it")));
      continue;
    }
    // Exactly one descriptor, all of it received, marked as a page's
    // connection: anything else is dropped whole.
    if (message.cut || message.byte != router::kConnection || message.fds.size() != 1 ||
        !IsPageConnection(message.fds[0])) {
      CloseAll(message.fds);
      continue;
    }
    m_hand_off(message.fds[0]);
  }
  Watch();
}

void RouterLink::Lost(const std::string& why) {
  if (m_socket) {
    asio::error_code ignored;
    m_socket->close(ignored);
    m_socket.reset();
  }
  m_answer.cancel();
  if (!m_registered) {
    // It closed the connection before taking the registration: another
    // vl40d of this account holds it, or the router stopped meanwhile.
    Failed(Waiting::kNotTaken, "it did not take this account's registration (" + why +
                                   "): another vl40d of this account is registered with it, or "
                                   "the router stopped");
    return;
  }
  m_log(Level::kWarning, "lost the router at " + m_path + " (" + why +
                             "): the open pages go on; registering again as soon as it answers");
  m_registered = false;
  m_quiet = true;
  m_told = 0;
  // A router that restarts under socket activation keeps its socket: the
  // registration waits in its queue and is answered first thing.
  m_delay = kFirstRetry;
  Attempt();
}

void RouterLink::Attempt() {
  if (m_stopped || m_socket) return;
  m_retry.cancel();
  // Watched before the look, so that a socket made right after it is seen.
  WatchFolder();
  struct stat st {};
  if (lstat(m_path.c_str(), &st) != 0) {
    Failed(Waiting::kNoSocket, "no socket there yet");
    return;
  }
  std::string why;
  int error = 0;
  const int fd = Connect(&why, &error);
  if (fd < 0) {
    const Waiting kind = error == 0              ? Waiting::kUntrusted
                         : error == ENOENT       ? Waiting::kNoSocket
                         : error == ECONNREFUSED ? Waiting::kRefused
                         : error == EAGAIN       ? Waiting::kBusy
                                                 : Waiting::kOther;
    Failed(kind, kind == Waiting::kRefused ? why + " (nobody serves the socket)"
                 : kind == Waiting::kBusy  ? why + " (its queue is full)"
                                           : why);
    return;
  }
  m_socket = std::make_unique<asio::posix::stream_descriptor>(m_io, fd);
  Watch();
  // However long the router takes, the answer is waited for on this
  // connection: a new one would only queue behind it.
  std::weak_ptr<bool> alive = m_alive;
  m_answer.expires_after(kAnswerTime);
  m_answer.async_wait([this, alive](const asio::error_code& ec) {
    const auto link = alive.lock();
    if (ec || !link || !*link || m_stopped || m_registered || !m_socket) return;
    Failed(Waiting::kUnanswered, "it has not answered the registration within " +
                                     std::to_string(kAnswerTime.count() / 1000) + " s");
  });
}

void RouterLink::Failed(Waiting why, const std::string& text) {
  const auto bit = static_cast<unsigned>(why);
  const auto now = std::chrono::steady_clock::now();
  if (why != m_reason) {
    m_reason = why;
    m_reason_since = now;
  }
  // The first reason is told at once; a later one once it has lasted (a
  // router started by hand makes its socket a moment before it listens),
  // and a late answer has lasted by the time it is noticed.
  const bool lasted =
      m_told == 0 || why == Waiting::kUnanswered || now - m_reason_since >= kAnswerTime;
  if (!m_quiet && (m_told & bit) == 0 && lasted) {
    m_log(Level::kWarning,
          (m_told == 0 ? "waiting for the router at " + m_path + ": " + text + kWaitsForRouter
                       : "still waiting for the router at " + m_path + ": " + text));
    m_told |= bit;
  }
  // A connection still waits for its answer: only the line was due.
  if (m_socket) return;
  Retry();
}

void RouterLink::Retry() {
  if (m_stopped) return;
  m_retry.expires_after(m_delay);
  m_delay = std::min(m_delay * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kRetry));
  std::weak_ptr<bool> alive = m_alive;
  m_retry.async_wait([this, alive](const asio::error_code& ec) {
    const auto link = alive.lock();
    if (ec || !link || !*link || m_stopped) return;
    Attempt();
  });
}

void RouterLink::WatchFolder() {
  if (!m_folder) {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return;
    // The socket made (a router bound it, the service manager started its
    // socket unit), moved there, or its mode or the folder's changed.
    if (inotify_add_watch(fd, FolderOf(m_path).c_str(),
                          IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR) < 0) {
      // No folder yet: the retries alone, and another look at the next one.
      close(fd);
      return;
    }
    m_folder = std::make_unique<asio::posix::stream_descriptor>(m_io, fd);
  }
  if (m_folder_armed) return;
  m_folder_armed = true;
  std::weak_ptr<bool> alive = m_alive;
  m_folder->async_wait(asio::posix::stream_descriptor::wait_read,
                       [this, alive](const asio::error_code& ec) {
                         const auto link = alive.lock();
                         if (ec == asio::error::operation_aborted || !link || !*link) return;
                         m_folder_armed = false;
                         if (m_stopped || !m_folder) return;
                         if (ec) {
                           UnwatchFolder();
                           return;
                         }
                         // Which change it was does not matter: the attempt looks.
                         alignas(inotify_event) char events[4096];
                         while (read(m_folder->native_handle(), events, sizeof events) > 0) {
                         }
                         if (m_registered) return;
                         if (!m_socket) {
                           m_delay = kFirstRetry;
                           Attempt();
                         } else {
                           WatchFolder();
                         }
                       });
}

void RouterLink::UnwatchFolder() {
  if (!m_folder) return;
  asio::error_code ignored;
  m_folder->close(ignored);
  m_folder.reset();
  m_folder_armed = false;
}

}  // namespace host

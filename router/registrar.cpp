#include "registrar.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <string>

#include "accounts.h"
#include "log_line.h"
#include "log_text.h"
#include "router_wire.h"

namespace router {

namespace {

// Registrants accepted per wake-up: a burst of them (every account's vl40d
// reconnecting at once, or one account's connections that close at once)
// shares the loop with the pages. Each costs an accept and a look at its
// peer, no log line unless it lives.
constexpr int kAcceptsPerWakeUp = 64;
// After the router ran out of descriptors: wait before accepting again,
// rather than spin on a listener that stays readable.
constexpr std::chrono::milliseconds kAcceptRetry{100};
// The send buffer of a registration bounds how many descriptors can sit
// unread in one vl40d's queue: a message with a descriptor costs about 760
// bytes of it here, and the kernel doubles the size asked for, so about 64.
// A vl40d that stalls holds up only its own pages, and the descriptors in
// flight, which the kernel counts against the router's account, stay few.
constexpr int kRegistrationSendBuffer = 24 * 1024;
// Lines about registrations that begin and end, per account and minute: a
// vl40d that starts, stops and restarts is told in full; an account that
// connects and closes in a loop writes this many and a count.
constexpr std::size_t kRegistrationLinesPerMinute = 10;

std::string Describe(uid_t account) { return host::Printable(host::DescribeUser(account), 200); }

// Whether the far end of a registration's connection has closed it: a
// connection that ends before it is answered is never registered, and a
// registration whose vl40d has gone does not keep out its successor.
bool HungUp(int fd) {
  pollfd state{fd, POLLRDHUP, 0};
  return poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

}  // namespace

Registrar::Registrar(asio::io_context& io, int listener)
    : m_io(io),
      m_listener(io, listener),
      m_retry(io),
      m_awaited(AwaitedAccounts::Clock::now()),
      m_registrations(std::chrono::minutes(1), kRegistrationLinesPerMinute) {}

Registrar::~Registrar() { Stop(); }

void Registrar::Start() { WaitForRegistrants(); }

void Registrar::Stop() {
  if (m_stopped) return;
  m_stopped = true;
  asio::error_code ignored;
  m_retry.cancel();
  m_listener.close(ignored);
  for (auto& [fd, registrant] : m_registrants) {
    LogLine(Priority::kInfo,
            "unregistered " + Describe(registrant->account) + ": the router stops");
  }
  m_registrants.clear();
}

void Registrar::WaitForRegistrants() {
  if (m_stopped || m_waiting || m_backing_off) return;
  m_waiting = true;
  m_listener.async_wait(asio::posix::stream_descriptor::wait_read,
                        [this](const asio::error_code& ec) {
                          m_waiting = false;
                          if (ec || m_stopped) return;
                          AcceptRegistrants();
                        });
}

void Registrar::AcceptRegistrants() {
  if (m_backing_off) return;  // the retry waits on the listener again
  if (AcceptQueued(kAcceptsPerWakeUp)) WaitForRegistrants();
}

void Registrar::TakeQueued() {
  if (m_stopped || m_backing_off) return;
  AcceptQueued(kAcceptsPerWakeUp);
}

bool Registrar::AcceptQueued(int max) {
  for (int i = 0; i < max; ++i) {
    const int fd =
        accept4(m_listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      Admit(fd);
      continue;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) break;
    if (error == EINTR || error == ECONNABORTED) continue;
    if (m_accept_errors.Allow(std::nullopt, LogThrottle::Clock::now())) {
      LogLine(Priority::kError,
              std::string("cannot accept a registration: ") + std::strerror(error));
    }
    m_backing_off = true;
    m_retry.expires_after(kAcceptRetry);
    m_retry.async_wait([this](const asio::error_code& ec) {
      if (ec) return;
      m_backing_off = false;
      WaitForRegistrants();
    });
    return false;
  }
  return true;
}

void Registrar::Admit(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) {
    LogLine(Priority::kError, std::string("cannot read who registers: ") + std::strerror(errno));
    close(fd);
    return;
  }
  // Gone before its answer: nothing to register, nothing to tell.
  if (HungUp(fd)) {
    close(fd);
    return;
  }
  if (const auto registered = m_registry.Find(peer.uid); registered && HungUp(*registered)) {
    // Its vl40d has ended (a restart) and the loop has not seen it yet: the
    // new one is no second copy.
    Unregister(*registered, "its vl40d closed the connection");
  }
  if (!m_registry.Register(peer.uid, fd)) {
    // A second copy of the account's vl40d (say, in a second session of the
    // same user) reconnects every few seconds: one line a minute is enough.
    std::size_t skipped = 0;
    if (m_refusals.Allow(peer.uid, LogThrottle::Clock::now(), &skipped)) {
      LogLine(Priority::kWarning,
              "refused a second registration of " + Describe(peer.uid) + " (pid " +
                  std::to_string(peer.pid) + "): the first one stays while it lives" +
                  (skipped ? " (" + std::to_string(skipped) + " more since the last line)" : ""));
    }
    close(fd);
    return;
  }
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kRegistrationSendBuffer, sizeof kRegistrationSendBuffer);
  m_registrants[fd] = std::make_unique<Registrant>(m_io, fd, peer.uid);
  // The answer goes out before anything else is done for it, the log line
  // included: a vl40d waits for it.
  const char hello = kRegistered;
  if (send(fd, &hello, 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1) {
    // Closed as it was answered: as if it had never come.
    Unregister(fd, nullptr);
    return;
  }
  LogRegistration(peer.uid,
                  "registered " + Describe(peer.uid) + " (pid " + std::to_string(peer.pid) + ")");
  WatchRegistrant(fd);
  if (m_on_registered) {
    const uid_t account = peer.uid;
    asio::post(m_io, [this, account] {
      if (!m_stopped && m_on_registered) m_on_registered(account);
    });
  }
}

void Registrar::LogRegistration(uid_t account, const std::string& line) {
  std::size_t skipped = 0;
  if (!m_registrations.Allow(account, LogThrottle::Clock::now(), &skipped)) return;
  LogLine(Priority::kInfo,
          line + (skipped ? " (" + std::to_string(skipped) +
                                " more lines of this account's registrations left out)"
                          : ""));
}

void Registrar::WatchRegistrant(int fd) {
  const auto found = m_registrants.find(fd);
  if (found == m_registrants.end()) return;
  found->second->socket.async_wait(
      asio::posix::stream_descriptor::wait_read, [this, fd](const asio::error_code& ec) {
        // Aborted: the registration was closed by Stop or Unregister.
        if (ec == asio::error::operation_aborted || m_stopped) return;
        if (ec) {
          Unregister(fd, "its connection failed");
          return;
        }
        // vl40d sends nothing on this socket: whatever arrives is read and
        // dropped, one message a wake-up. A read of nothing is the end (a
        // packet of length 0 reads the same, and has no other meaning here).
        char discard[64];
        const ssize_t got = recv(fd, discard, sizeof discard, MSG_DONTWAIT);
        if (got == 0) {
          Unregister(fd, "its vl40d closed the connection");
          return;
        }
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          Unregister(fd, "its connection failed");
          return;
        }
        WatchRegistrant(fd);
      });
}

void Registrar::Unregister(int fd, const char* why) {
  const auto found = m_registrants.find(fd);
  if (found == m_registrants.end()) return;
  const uid_t account = found->second->account;
  m_registry.Unregister(account, fd);
  // Destroying the registrant closes the descriptor, so the id is free for
  // reuse only after the registry forgot it.
  m_registrants.erase(found);
  if (why == nullptr) return;
  // Its vl40d may be restarting: its pages wait a moment for the next one.
  m_awaited.Ended(account, AwaitedAccounts::Clock::now());
  LogRegistration(account, "unregistered " + Describe(account) + ": " + why);
}

Registrar::HandOffResult Registrar::HandOff(uid_t account, int fd, int* error) {
  const auto registration = m_registry.Find(account);
  if (!registration) return HandOffResult::kNoRegistration;
  char tag = kConnection;
  iovec data{&tag, 1};
  union {
    char buffer[CMSG_SPACE(sizeof(int))];
    cmsghdr align;
  } control{};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.buffer;
  message.msg_controllen = sizeof control.buffer;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  // Never waits: a vl40d that does not read loses this page, not the others'.
  if (sendmsg(*registration, &message, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) {
    return HandOffResult::kHandedOver;
  }
  *error = errno;
  if (*error == EPIPE || *error == ECONNRESET || *error == ENOTCONN) {
    // Its vl40d ended, or shut its reading side, before the loop saw it: the
    // registration is over, and the page is told so instead of cut off.
    Unregister(*registration, "its vl40d no longer takes connections");
    return HandOffResult::kNoRegistration;
  }
  return HandOffResult::kFailed;
}

}  // namespace router

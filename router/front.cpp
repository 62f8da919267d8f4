#include "front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <string>

#include "accounts.h"
#include "log_line.h"
#include "log_text.h"
#include "peer_credentials.h"

namespace router {

namespace {

// Connections accepted per wake-up of one listener: a flood on one address
// leaves the loop to the other listener and the registrations in between.
constexpr int kAcceptsPerWakeUp = 16;
// Out of descriptors: wait before accepting again instead of spinning.
constexpr std::chrono::milliseconds kAcceptRetry{100};

std::string Describe(uid_t account) { return host::Printable(host::DescribeUser(account), 200); }

std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  std::uint16_t port = 0;
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
    return std::string(text) + ":" + std::to_string(port);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
  inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  port = ntohs(in6->sin6_port);
  return "[" + std::string(text) + "]:" + std::to_string(port);
}

// Whether a page that waited has left meanwhile: closed (or reset) without
// a byte sent, as a port probe does. A page that sent its request and shut
// its side still reads what it is answered.
bool Abandoned(int fd) {
  pollfd state{fd, POLLIN | POLLRDHUP, 0};
  if (poll(&state, 1, 0) <= 0) return false;
  if ((state.revents & (POLLHUP | POLLERR)) != 0) return true;
  int unread = 0;
  return (state.revents & POLLRDHUP) != 0 && ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
}

// One connection that gets the 503: it reads the request head (within
// kHeadTime and kMaxHeadBytes), writes the answer, shuts its sending side
// and reads what the page still sends until the page closes or the time is
// up, so that the page reads the answer instead of a reset.
class UnavailableConnection : public std::enable_shared_from_this<UnavailableConnection> {
 public:
  UnavailableConnection(asio::io_context& io, std::shared_ptr<WaitingLimit> waiting,
                        Account account)
      : m_socket(io), m_timer(io), m_waiting(std::move(waiting)), m_account(account) {}
  ~UnavailableConnection() { m_waiting->Release(m_account); }

  bool Take(int fd, int family) {
    asio::error_code ec;
    m_socket.assign(family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), fd, ec);
    if (!ec) m_socket.non_blocking(true, ec);
    return !ec;
  }

  // Reads the head for `head_time` at most; none left (a page that waited
  // for a registration as long as a head is read): answered at once.
  void Start(std::chrono::steady_clock::duration head_time) {
    Read();
    if (head_time <= std::chrono::steady_clock::duration::zero()) {
      Answer();
    } else {
      Deadline(head_time);
    }
  }

 private:
  enum class State { kReading, kAnswering, kDraining, kClosed };

  void Deadline(std::chrono::steady_clock::duration time) {
    m_timer.expires_after(time);
    m_timer.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec) return;
      if (self->m_state == State::kReading) {
        self->Answer();
      } else {
        self->Close();
      }
    });
  }

  void Read() {
    m_socket.async_read_some(
        asio::buffer(m_buffer),
        [self = shared_from_this()](const asio::error_code& ec, std::size_t size) {
          self->OnRead(ec, size);
        });
  }

  void OnRead(const asio::error_code& ec, std::size_t size) {
    if (m_state == State::kClosed) return;
    if (ec) {
      // The page shut its sending side: it may still read the answer.
      if (ec == asio::error::eof && m_state == State::kReading) {
        m_peer_done = true;
        Answer();
      } else if (ec == asio::error::eof && m_state == State::kAnswering) {
        m_peer_done = true;
      } else {
        Close();
      }
      return;
    }
    if (m_state == State::kReading) {
      m_head.append(m_buffer.data(), std::min(size, kMaxHeadBytes - m_head.size()));
      if (m_head.size() >= kMaxHeadBytes || HeadEnded(m_head)) Answer();
    }
    Read();
  }

  void Answer() {
    m_state = State::kAnswering;
    m_head.clear();
    m_head.shrink_to_fit();
    Deadline(kHeadTime);
    const std::string_view answer = UnavailableAnswer();
    asio::async_write(m_socket, asio::buffer(answer.data(), answer.size()),
                      [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                        if (self->m_state == State::kClosed) return;
                        asio::error_code ignored;
                        if (ec || self->m_peer_done) {
                          self->Close();
                          return;
                        }
                        self->m_socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
                        self->m_state = State::kDraining;
                      });
  }

  void Close() {
    if (m_state == State::kClosed) return;
    m_state = State::kClosed;
    asio::error_code ignored;
    m_socket.close(ignored);
    m_timer.cancel();
  }

  asio::ip::tcp::socket m_socket;
  asio::steady_timer m_timer;
  std::shared_ptr<WaitingLimit> m_waiting;
  Account m_account;
  State m_state = State::kReading;
  bool m_peer_done = false;
  std::string m_head;
  std::array<char, 4096> m_buffer{};
};

}  // namespace

Front::Front(asio::io_context& io, const std::vector<int>& listeners, Registrar& registrar)
    : m_io(io),
      m_registrar(registrar),
      m_waiting(std::make_shared<WaitingLimit>()),
      m_held_timer(io) {
  for (int fd : listeners) m_listeners.push_back(std::make_unique<Listener>(io, fd));
  m_registrar.OnRegistered([this](uid_t account) { Release(account); });
}

Front::~Front() { Stop(); }

void Front::Start() {
  for (auto& listener : m_listeners) Wait(*listener);
}

void Front::Stop() {
  if (m_stopped) return;
  m_stopped = true;
  for (auto& listener : m_listeners) {
    asio::error_code ignored;
    listener->retry.cancel();
    listener->socket.close(ignored);
  }
  m_held_timer.cancel();
  for (const HeldPage& page : m_held) {
    close(page.fd);
    m_waiting->Release(page.account);
  }
  m_held.clear();
}

void Front::Wait(Listener& listener) {
  if (m_stopped) return;
  listener.socket.async_wait(asio::posix::stream_descriptor::wait_read,
                             [this, &listener](const asio::error_code& ec) {
                               if (ec || m_stopped) return;
                               Accept(listener);
                             });
}

void Front::Accept(Listener& listener) {
  for (int i = 0; i < kAcceptsPerWakeUp; ++i) {
    const int fd = accept4(listener.socket.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      Route(fd);
      continue;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) break;
    // The page gave up before we took its connection.
    if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
    if (m_accept_log.Allow(std::nullopt, LogThrottle::Clock::now())) {
      LogLine(Priority::kError,
              std::string("cannot accept a page's connection: ") + std::strerror(error));
    }
    listener.retry.expires_after(kAcceptRetry);
    listener.retry.async_wait([this, &listener](const asio::error_code& ec) {
      if (!ec) Wait(listener);
    });
    return;
  }
  Wait(listener);
}

void Front::Route(int fd) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t local_length = sizeof local;
  socklen_t remote_length = sizeof remote;
  host::TcpEndpoint local_end;
  host::TcpEndpoint remote_end;
  Account account;
  std::string peer = "an unknown peer";
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) == 0 &&
      getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_length) == 0 &&
      host::TcpEndpointFromSockaddr(reinterpret_cast<sockaddr*>(&local), local_length,
                                    &local_end) &&
      host::TcpEndpointFromSockaddr(reinterpret_cast<sockaddr*>(&remote), remote_length,
                                    &remote_end)) {
    peer = AddressText(remote);
    // The far end's owner: the local end is ours, the router's account.
    const host::TcpSocketOwner owner = host::LookUpPeer(local_end, remote_end);
    account = owner.uid;
    if (owner.netlink_error != 0 && !m_told_netlink_unavailable) {
      // Still correct, but each connection now costs a read of every TCP
      // socket on the machine: a unit without AF_NETLINK, or a kernel
      // without socket diagnostics.
      m_told_netlink_unavailable = true;
      LogLine(Priority::kWarning,
              std::string("socket diagnostics over netlink cannot be used (") +
                  std::strerror(owner.netlink_error) +
                  "): the owner of every connection is read from /proc/net/tcp");
    }
  }
  if (account) {
    if (HandOff(*account, fd)) return;
    // Registrations already queued are answered before this page is turned
    // away (after a restart, every vl40d is queued again at once).
    m_registrar.TakeQueued();
    if (HandOff(*account, fd)) return;
    const auto now = AwaitedAccounts::Clock::now();
    if (const auto until = m_registrar.WaitUntil(account, now)) {
      if (!m_waiting->Admit(account)) {
        close(fd);
        return;
      }
      Hold(HeldPage{fd, local.ss_family, *account, peer, now, *until});
      return;
    }
  }
  AnswerUnavailable(fd, local.ss_family, account, peer);
}

bool Front::HandOff(uid_t account, int fd) {
  int error = 0;
  switch (m_registrar.HandOff(account, fd, &error)) {
    case Registrar::HandOffResult::kHandedOver:
      close(fd);
      return true;
    case Registrar::HandOffResult::kFailed: {
      std::size_t skipped = 0;
      if (m_hand_off_log.Allow(account, LogThrottle::Clock::now(), &skipped)) {
        LogLine(
            Priority::kWarning,
            "the vl40d of " + Describe(account) + " did not take a connection (" +
                std::strerror(error) + "): closed it" +
                (skipped ? " (and " + std::to_string(skipped) + " more since the last line)" : ""));
      }
      close(fd);
      return true;
    }
    case Registrar::HandOffResult::kNoRegistration:
      break;
  }
  return false;
}

void Front::Hold(HeldPage page) {
  m_held.push_back(std::move(page));
  ArmHeldTimer();
}

void Front::Release(uid_t account) {
  if (m_stopped) return;
  for (auto it = m_held.begin(); it != m_held.end();) {
    if (it->account != account) {
      ++it;
      continue;
    }
    HeldPage page = std::move(*it);
    it = m_held.erase(it);
    if (Abandoned(page.fd)) {
      close(page.fd);
      m_waiting->Release(account);
      continue;
    }
    if (HandOff(account, page.fd)) {
      m_waiting->Release(account);
      continue;
    }
    // Gone again before its pages went to it: they are told now.
    Log503(account, page.peer);
    Answer503(page.fd, page.family, account, page.arrived);
  }
  ArmHeldTimer();
}

void Front::ArmHeldTimer() {
  if (m_held.empty() || m_stopped) {
    m_held_timer.cancel();
    return;
  }
  auto first = m_held.front().until;
  for (const HeldPage& page : m_held) first = std::min(first, page.until);
  m_held_timer.expires_at(first);
  m_held_timer.async_wait([this](const asio::error_code& ec) {
    if (!ec && !m_stopped) ExpireHeld();
  });
}

void Front::ExpireHeld() {
  const auto now = AwaitedAccounts::Clock::now();
  for (auto it = m_held.begin(); it != m_held.end();) {
    if (it->until > now) {
      ++it;
      continue;
    }
    HeldPage page = std::move(*it);
    it = m_held.erase(it);
    if (Abandoned(page.fd)) {
      close(page.fd);
      m_waiting->Release(page.account);
      continue;
    }
    Log503(page.account, page.peer);
    Answer503(page.fd, page.family, page.account, page.arrived);
  }
  ArmHeldTimer();
}

void Front::Log503(const Account& account, const std::string& peer) {
  std::size_t skipped = 0;
  if (!m_unavailable_log.Allow(account, LogThrottle::Clock::now(), &skipped)) return;
  const std::string more =
      skipped ? " (and " + std::to_string(skipped) + " more since the last line)" : "";
  if (account) {
    LogLine(Priority::kInfo, "no vl40d is registered for " + Describe(*account) +
                                 ": its pages are answered 503" + more);
  } else {
    LogLine(Priority::kInfo,
            "the owner of the connection from " + peer + " cannot be found: answered 503" + more);
  }
}

void Front::AnswerUnavailable(int fd, int family, const Account& account, const std::string& peer) {
  Log503(account, peer);
  if (!m_waiting->Admit(account)) {
    close(fd);
    return;
  }
  Answer503(fd, family, account, AwaitedAccounts::Clock::now());
}

void Front::Answer503(int fd, int family, const Account& account,
                      AwaitedAccounts::Clock::time_point arrived) {
  // The connection releases the place when it ends, whatever happens to it.
  auto connection = std::make_shared<UnavailableConnection>(m_io, m_waiting, account);
  if (!connection->Take(fd, family)) {
    close(fd);
    return;
  }
  connection->Start(arrived + kHeadTime - AwaitedAccounts::Clock::now());
}

}  // namespace router

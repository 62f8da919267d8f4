#include "stop_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <utility>

namespace host {

namespace {

namespace asio = websocketpp::lib::asio;

// Read and written from the signal handler: lock-free atomics only.
std::atomic<int> g_arrived{0};
std::atomic<int> g_wake_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

constexpr std::chrono::milliseconds kPollInterval{100};

struct sigaction g_previous_term;
struct sigaction g_previous_int;

extern "C" void NoteSignal(int signal) {
  const int saved_errno = errno;
  int none = 0;
  g_arrived.compare_exchange_strong(none, signal);
  const int fd = g_wake_fd.load();
  if (fd >= 0) {
    const std::uint64_t one = 1;
    // Fails only when the counter is full, which wakes the loop already.
    [[maybe_unused]] const ssize_t written = write(fd, &one, sizeof one);
  }
  errno = saved_errno;
}

}  // namespace

StopSignal::StopSignal(asio::io_context& io, std::function<void(int signal)> arrived)
    : m_wake(io), m_poll(io), m_arrived(std::move(arrived)) {
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd >= 0) {
    asio::error_code ec;
    m_wake.assign(fd, ec);
    if (ec) {
      close(fd);
    } else {
      g_wake_fd = fd;
    }
  }
  struct sigaction action {};
  action.sa_handler = NoteSignal;
  sigemptyset(&action.sa_mask);
  // A token transfer the signal interrupts goes on: the request it belongs
  // to ends within its own bound, and the stop follows it.
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, &g_previous_term);
  sigaction(SIGINT, &action, &g_previous_int);
  Watch();
}

StopSignal::~StopSignal() {
  sigaction(SIGTERM, &g_previous_term, nullptr);
  sigaction(SIGINT, &g_previous_int, nullptr);
  g_wake_fd = -1;
}

int StopSignal::Arrived() { return g_arrived.load(); }

void StopSignal::Watch() {
  if (!m_wake.is_open()) {
    m_poll.expires_after(kPollInterval);
    m_poll.async_wait([this](const asio::error_code& ec) {
      if (ec) return;
      if (const int signal = Arrived()) {
        m_arrived(signal);
      } else {
        Watch();
      }
    });
    return;
  }
  m_wake.async_wait(asio::posix::stream_descriptor::wait_read, [this](const asio::error_code& ec) {
    if (ec) return;  // the descriptor is closing with this object
    std::uint64_t count = 0;
    // Takes the count back to zero, so the next signal wakes the loop again.
    [[maybe_unused]] const ssize_t taken = read(m_wake.native_handle(), &count, sizeof count);
    Watch();
    if (const int signal = Arrived()) m_arrived(signal);
  });
}

}  // namespace host

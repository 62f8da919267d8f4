#include "desktop_question.h"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "origin.h"

namespace host {
namespace {

namespace asio = websocketpp::lib::asio;

const char kServerName[] = "org.freedesktop.Notifications";
const char kServerPath[] = "/org/freedesktop/Notifications";
const char kServerInterface[] = "org.freedesktop.Notifications";
const char kBusName[] = "org.freedesktop.DBus";
const char kBusPath[] = "/org/freedesktop/DBus";

// A standard name from freedesktop.org's icon naming, so every icon theme
// has it: the question is about handing over a secret.
const char kIcon[] = "dialog-password";
// Action keys are what the server sends back; the labels are what it shows.
const char kAllowKey[] = "allow";
const char kDenyKey[] = "deny";
// Notifications that need an answer should not fade away on their own;
// servers keep critical ones until acted on. The question's own time limit
// withdraws it.
constexpr std::uint8_t kUrgencyCritical = 2;
constexpr std::int32_t kNeverExpire = 0;

// A server that runs but fails GetCapabilities may still be starting up: it
// is asked again this often, this far apart, before nothing is asked of it.
constexpr int kCapabilityRetries = 3;
constexpr std::chrono::seconds kCapabilityRetryPause{1};

// At the service's end, how long the last withdrawals may wait for the bus
// to take them: the end is not held up by a peer that stopped reading.
constexpr std::chrono::milliseconds kStopFlushTime{1000};

// Servers cut a long summary to what fits, and a host name's owner can fill
// its start with a trusted name: the summary names the registrable domain,
// the part nobody else can register.
// One text with a place for the domain, not pieces joined around it: a
// piece that ends right before " to use" reads as "Allow to" to a checker of
// the binary's strings.
std::string Summary(const std::string& domain) {
  std::string summary = "Allow @ to use your VL40 token?";
  summary.replace(summary.find('@'), 1, domain);
  return summary;
}

// The origin is normalised ASCII (lower-case letters, digits, "-._:[]/"), so
// it reads the same under any font and holds nothing a server would take for
// markup.
std::string Body(const std::string& origin) {
  return origin +
         " wants to use your VL40 token: to sign you in with it, or to read or change what it "
         "stores. Allow it only if you opened this site yourself and trust it.";
}

// The group a site's questions count in. An origin that has no domain of its
// own is a group of its own.
std::string DomainOf(const std::string& origin) {
  std::string domain = RegistrableDomain(origin);
  return domain.empty() ? origin : domain;
}

// Why a registrable domain pauses, before "less than 30 s ago"; '@' stands
// for the domain.
const char kPausedUnanswered[] = "nobody answered a question about @";
const char kPausedRefused[] = "the user refused a site of @";
const char kPausedAbandoned[] = "every page waiting on a question about @ left";

// Whether the bus itself sent `m`. Anyone may send a signal straight to our
// unique name, past every match rule, and sd-bus hands it on: only the
// sender, which the bus fills in, tells its own messages apart.
bool FromBus(sd_bus_message* m) {
  const char* sender = sd_bus_message_get_sender(m);
  return sender && std::strcmp(sender, kBusName) == 0;
}

std::string ErrorText(int negative_errno) { return std::strerror(-negative_errno); }

std::string ErrorText(sd_bus_message* m) {
  const sd_bus_error* error = sd_bus_message_get_error(m);
  if (!error) return "an answer from another bus name";
  std::string text = error->name ? error->name : "an error";
  if (error->message) text += std::string(": ") + error->message;
  return text;
}

}  // namespace

// One connection to the session bus and what is known through it: who owns
// the notification server's name, whether it shows actions, and the
// questions open. Ends with the connection: a new one starts from scratch.
class DesktopQuestion::Bus : public std::enable_shared_from_this<Bus> {
 public:
  Bus(DesktopQuestion& question, sd_bus* bus)
      : m_question(question),
        m_bus(bus),
        m_fd(question.m_io),
        m_timer(question.m_io),
        m_retry(question.m_io) {}

  ~Bus() {
    m_timer.cancel();
    m_retry.cancel();
    for (auto& open : m_open) open.second.timer->cancel();
    // The descriptor is sd-bus's own: it closes it.
    if (m_fd.is_open()) m_fd.release();
    // Never flush here: that waits for a peer, and the loop must not wait.
    sd_bus_close_unref(m_bus);
  }

  // False with a reason when the connection cannot be set up.
  bool Start(std::string* why) {
    const int fd = sd_bus_get_fd(m_bus);
    if (fd < 0) {
      *why = ErrorText(fd);
      return false;
    }
    asio::error_code ec;
    m_fd.assign(fd, ec);
    if (ec) {
      *why = ec.message();
      return false;
    }
    const std::string owner_rule = std::string("type='signal',sender='") + kBusName + "',path='" +
                                   kBusPath + "',interface='" + kBusName +
                                   "',member='NameOwnerChanged',arg0='" + kServerName + "'";
    // The answers are matched by interface and path only: who sent them is
    // checked against the owner of the server's name, here, for every one.
    const std::string action_rule = std::string("type='signal',path='") + kServerPath +
                                    "',interface='" + kServerInterface + "',member='ActionInvoked'";
    const std::string closed_rule = std::string("type='signal',path='") + kServerPath +
                                    "',interface='" + kServerInterface +
                                    "',member='NotificationClosed'";
    int r = sd_bus_add_match_async(m_bus, nullptr, owner_rule.c_str(), &Bus::OnOwnerChanged,
                                   nullptr, this);
    if (r >= 0) {
      r = sd_bus_add_match_async(m_bus, nullptr, action_rule.c_str(), &Bus::OnActionInvoked,
                                 nullptr, this);
    }
    if (r >= 0) {
      r = sd_bus_add_match_async(m_bus, nullptr, closed_rule.c_str(), &Bus::OnNotificationClosed,
                                 nullptr, this);
    }
    // Sent after the match, so an owner that comes in between is not missed.
    if (r >= 0) r = CallLookUpOwner();
    if (r < 0) {
      *why = ErrorText(r);
      return false;
    }
    PostPump();
    return true;
  }

  // Empty when a question may be asked; otherwise why not.
  std::string Obstacle() const {
    switch (m_server) {
      case Server::kWithoutActions:
        return "the desktop's notification server shows no actions";
      case Server::kAbsent:
        return "no notification server runs on the session bus";
      case Server::kSilent:
        return "the desktop's notification server does not say what it can show";
      default:
        return std::string();
    }
  }

  bool IsOpen(const std::string& origin) const { return m_open.count(origin) != 0; }
  std::size_t OpenCount() const { return m_open.size(); }
  bool DomainOpen(const std::string& domain) const {
    for (const auto& open : m_open) {
      if (open.second.domain == domain) return true;
    }
    return false;
  }

  void Ask(const std::string& origin, const std::string& domain) {
    Open& open = m_open[origin];
    open.serial = ++m_serial;
    open.domain = domain;
    open.timer = std::make_unique<asio::steady_timer>(m_question.m_io);
    open.timer->expires_after(kAnswerTime);
    std::weak_ptr<Bus> weak = shared_from_this();
    const std::uint64_t serial = open.serial;
    open.timer->async_wait([weak, origin, serial](const asio::error_code& ec) {
      const auto self = weak.lock();
      if (ec || !self) return;
      self->TimedOut(origin, serial);
    });
    m_question.m_log("asking the user whether " + origin + " may use the token");
    if (m_server == Server::kWithActions) {
      Notify(origin, open);
    } else if (m_server == Server::kActivatable) {
      StartServer();
    }
  }

  // False when no question about `origin` is open; otherwise `domain` gets
  // the registrable domain it counted against.
  bool Withdraw(const std::string& origin, std::string* domain) {
    const auto found = m_open.find(origin);
    if (found == m_open.end()) return false;
    Close(found->second.id);
    *domain = found->second.domain;
    m_open.erase(found);
    return true;
  }

  // Takes every question shown back from the desktop without an answer to
  // anyone, and gives those messages a bounded moment to leave. Nothing is
  // handled after: the object only waits to be dropped.
  void Stop() {
    m_stopped = true;
    for (const auto& open : m_open) Close(open.second.id);
    // Their timers end with them.
    m_open.clear();
    Flush();
  }

 private:
  friend class DesktopQuestion;

  enum class Server {
    kUnknown,         // its owner and capabilities are being looked up
    kWithActions,     // questions can be shown
    kWithoutActions,  // it runs, but cannot show the buttons an answer needs
    kSilent,          // it runs, but failed to say what it can show, again and again
    kAbsent,          // no owner, and the bus cannot start one
    kActivatable,     // no owner, but the bus starts one when it is called
    kStarting,        // called to be started
  };

  struct Open {
    std::uint64_t serial = 0;
    std::uint32_t id = 0;  // the server's id for our notification; 0 until it says
    bool sent = false;
    std::string domain;  // the registrable domain the question counts against
    std::unique_ptr<asio::steady_timer> timer;
  };

  static Bus* From(void* userdata) { return static_cast<Bus*>(userdata); }

  // sd-bus runs its callbacks inside sd_bus_process, which must not be
  // entered again: every pump is posted to the loop.
  void PostPump() {
    if (m_pump_posted || m_stopped) return;
    m_pump_posted = true;
    std::weak_ptr<Bus> weak = shared_from_this();
    asio::post(m_question.m_io, [weak] {
      if (const auto self = weak.lock()) {
        self->m_pump_posted = false;
        self->Pump();
      }
    });
  }

  void Pump() {
    for (;;) {
      if (m_stopped) return;
      const int r = sd_bus_process(m_bus, nullptr);
      if (r < 0) {
        Lost(ErrorText(r));
        return;
      }
      if (r == 0) break;
    }
    if (m_stopped) return;
    const int events = sd_bus_get_events(m_bus);
    if (events < 0) {
      Lost(ErrorText(events));
      return;
    }
    std::weak_ptr<Bus> weak = shared_from_this();
    if ((events & POLLIN) && !m_reading) {
      m_reading = true;
      m_fd.async_wait(asio::posix::stream_descriptor::wait_read,
                      [weak](const asio::error_code& ec) {
                        const auto self = weak.lock();
                        if (!self) return;
                        self->m_reading = false;
                        if (ec != asio::error::operation_aborted) self->Pump();
                      });
    }
    if ((events & POLLOUT) && !m_writing) {
      m_writing = true;
      m_fd.async_wait(asio::posix::stream_descriptor::wait_write,
                      [weak](const asio::error_code& ec) {
                        const auto self = weak.lock();
                        if (!self) return;
                        self->m_writing = false;
                        if (ec != asio::error::operation_aborted) self->Pump();
                      });
    }
    std::uint64_t deadline_usec = UINT64_MAX;
    if (sd_bus_get_timeout(m_bus, &deadline_usec) >= 0 && deadline_usec != UINT64_MAX) {
      // Both count CLOCK_MONOTONIC from the same start.
      m_timer.expires_at(Clock::time_point(std::chrono::microseconds(deadline_usec)));
      m_timer.async_wait([weak](const asio::error_code& ec) {
        const auto self = weak.lock();
        if (!ec && self) self->Pump();
      });
    }
  }

  // Writes what is queued until nothing is, the deadline passes or the
  // connection fails: the one place that waits, and only at the end. What
  // is read meanwhile reaches handlers that ignore it, except a late
  // notification id, which is closed and so written too.
  void Flush() {
    const auto deadline = Clock::now() + kStopFlushTime;
    for (;;) {
      const int events = sd_bus_get_events(m_bus);
      if (events < 0 || !(events & POLLOUT)) return;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return;
      pollfd writable{sd_bus_get_fd(m_bus), POLLOUT, 0};
      if (poll(&writable, 1, static_cast<int>(left.count())) <= 0) return;
      // Fails with EBUSY when the stop came from inside a handler: what is
      // queued is then left to the close.
      if (sd_bus_process(m_bus, nullptr) < 0) return;
    }
  }

  void Lost(const std::string& why) {
    // Ends this object: whatever runs it holds a reference until it returns.
    auto self = shared_from_this();
    m_question.BusLost(why);
  }

  void Call(const char* destination, const char* member, sd_bus_message_handler_t reply) {
    const int r = sd_bus_call_method_async(m_bus, nullptr, destination, kServerPath,
                                           kServerInterface, member, reply, this, "");
    if (r < 0) {
      m_question.m_log(std::string("cannot call the notification server: ") + ErrorText(r));
      return;
    }
    PostPump();
  }

  int CallLookUpOwner() {
    return sd_bus_call_method_async(m_bus, nullptr, kBusName, kBusPath, kBusName, "GetNameOwner",
                                    &Bus::OnNameOwner, this, "s", kServerName);
  }

  void LookUpOwner() {
    if (CallLookUpOwner() < 0) {
      SetServer(Server::kAbsent);
      return;
    }
    PostPump();
  }

  // Calling a name the bus can start starts its server: the owner's change
  // then brings its capabilities, and the questions waiting for it go out.
  void StartServer() {
    m_server = Server::kStarting;
    Call(kServerName, "GetCapabilities", &Bus::OnStarted);
  }

  void Notify(const std::string& origin, Open& open) {
    open.sent = true;
    auto* pending = new std::pair<Bus*, std::uint64_t>(this, open.serial);
    const std::string summary = Summary(open.domain);
    const std::string body = Body(origin);
    sd_bus_slot* slot = nullptr;
    // Sent to the owner found, not to the name: the id it gives back is its
    // own, and only it may answer.
    const int r = sd_bus_call_method_async(
        m_bus, &slot, m_owner.c_str(), kServerPath, kServerInterface, "Notify", &Bus::OnNotified,
        pending, "susssasa{sv}i", "vl40d", 0u, kIcon, summary.c_str(), body.c_str(), 4, kAllowKey,
        "Allow", kDenyKey, "Deny", 1, "urgency", "y", kUrgencyCritical, kNeverExpire);
    if (r < 0) {
      delete pending;
      m_question.m_log(std::string("cannot show the question: ") + ErrorText(r));
      Finish(origin, Answer::kNone, nullptr);
      return;
    }
    // The slot owns the pending pair: it is freed with the slot, whether the
    // reply came or the connection ended first.
    sd_bus_slot_set_destroy_callback(slot, [](void* userdata) {
      delete static_cast<std::pair<Bus*, std::uint64_t>*>(userdata);
    });
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
    PostPump();
  }

  // 0: the server has not said which notification it showed yet.
  void Close(std::uint32_t id) {
    if (id == 0) return;
    sd_bus_call_method_async(m_bus, nullptr, m_owner.c_str(), kServerPath, kServerInterface,
                             "CloseNotification", nullptr, nullptr, "u", id);
    PostPump();
  }

  // Ends the question about `origin` and tells the service, which may ask or
  // withdraw again from inside: the entry is gone before it is told.
  // `pause`: why its registrable domain is not asked about again for a
  // while (one of the kPaused… texts), or null.
  void Finish(const std::string& origin, Answer answer, const char* pause) {
    const auto found = m_open.find(origin);
    if (found == m_open.end()) return;
    const std::string domain = found->second.domain;
    found->second.timer->cancel();
    m_open.erase(found);
    m_question.Ended(origin, domain, answer, pause);
  }

  void TimedOut(const std::string& origin, std::uint64_t serial) {
    const auto found = m_open.find(origin);
    if (found == m_open.end() || found->second.serial != serial) return;
    Close(found->second.id);
    Finish(origin, Answer::kNone, kPausedUnanswered);
  }

  // Every question already shown belonged to the server that showed it.
  void DropShown() {
    std::vector<std::string> shown;
    for (const auto& open : m_open) {
      if (open.second.sent) shown.push_back(open.first);
    }
    for (const auto& origin : shown) Finish(origin, Answer::kNone, nullptr);
  }

  // `detail`: what the log line adds to the obstacle.
  void SetServer(Server server, const std::string& detail = std::string()) {
    const std::string before = Obstacle();
    const bool could = m_server == Server::kWithActions;
    m_server = server;
    if (server == Server::kWithActions && !could) {
      m_question.m_log("the desktop can ask about new sites: notification server " + m_owner +
                       " shows actions");
    } else if (!Obstacle().empty() && Obstacle() != before) {
      m_question.m_log("the desktop cannot ask about new sites: " + Obstacle() +
                       (detail.empty() ? "" : " (" + detail + ")") +
                       "; a site is admitted only by a site list (vl40-token allow ORIGIN)");
    }
    if (server == Server::kWithActions) {
      // A question that cannot be shown ends at once, and leaves the map.
      std::vector<std::string> waiting;
      for (const auto& open : m_open) {
        if (!open.second.sent) waiting.push_back(open.first);
      }
      for (const auto& origin : waiting) {
        const auto found = m_open.find(origin);
        if (found != m_open.end() && !found->second.sent) Notify(origin, found->second);
      }
    } else if (!Obstacle().empty()) {
      std::vector<std::string> waiting;
      for (const auto& open : m_open) waiting.push_back(open.first);
      for (const auto& origin : waiting) Finish(origin, Answer::kNone, nullptr);
      m_question.DropLine(std::string(), Answer::kNone);
    }
  }

  // Only the bus's answer names the owner. A reply that is not its own is
  // no answer, and the question is put again.
  static int OnNameOwner(sd_bus_message* m, void* userdata, sd_bus_error*) {
    Bus* self = From(userdata);
    if (self->m_stopped) return 0;
    if (!FromBus(m)) {
      self->LookUpOwner();
      return 0;
    }
    const char* owner = nullptr;
    if (!sd_bus_message_is_method_error(m, nullptr) && sd_bus_message_read(m, "s", &owner) >= 0 &&
        owner && *owner) {
      // Asked twice (at start and at a change in between): the same answer
      // twice changes nothing.
      if (self->m_owner == owner) return 0;
      self->DropShown();
      self->m_owner = owner;
      self->m_server = Server::kUnknown;
      self->m_capability_retries = 0;
      self->Call(owner, "GetCapabilities", &Bus::OnCapabilities);
      return 0;
    }
    self->DropShown();
    self->m_owner.clear();
    self->LookForActivatable();
    return 0;
  }

  void LookForActivatable() {
    const int r = sd_bus_call_method_async(m_bus, nullptr, kBusName, kBusPath, kBusName,
                                           "ListActivatableNames", &Bus::OnActivatable, this, "");
    if (r < 0) {
      SetServer(Server::kAbsent);
      return;
    }
    PostPump();
  }

  static int OnActivatable(sd_bus_message* m, void* userdata, sd_bus_error*) {
    Bus* self = From(userdata);
    if (self->m_stopped) return 0;
    if (!self->m_owner.empty()) return 0;  // an owner came meanwhile
    // Another's reply could say no server exists, and so turn asking off.
    if (!FromBus(m)) {
      self->LookForActivatable();
      return 0;
    }
    bool found = false;
    if (!sd_bus_message_is_method_error(m, nullptr) &&
        sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "s") >= 0) {
      const char* name = nullptr;
      while (sd_bus_message_read(m, "s", &name) > 0) {
        if (std::strcmp(name, kServerName) == 0) found = true;
      }
    }
    self->SetServer(found ? Server::kActivatable : Server::kAbsent);
    if (found && !self->m_open.empty()) self->StartServer();
    return 0;
  }

  // The reply to the call that starts the server. Started, the server takes
  // its name and the owner's change brings the rest; only a bus that could
  // not start it, with no owner come meanwhile, ends the wait.
  static int OnStarted(sd_bus_message* m, void* userdata, sd_bus_error*) {
    Bus* self = From(userdata);
    if (self->m_stopped || self->m_server != Server::kStarting || !self->m_owner.empty()) return 0;
    if (sd_bus_message_is_method_error(m, nullptr) && FromBus(m)) {
      self->SetServer(Server::kAbsent, ErrorText(m));
    } else {
      // Answered, yet its owner's arrival went unseen: ask the bus.
      self->LookUpOwner();
    }
    return 0;
  }

  static int OnCapabilities(sd_bus_message* m, void* userdata, sd_bus_error*) {
    Bus* self = From(userdata);
    // A reply that comes after the owner changed, or after the capabilities
    // are known, says nothing of the server now.
    if (self->m_stopped || self->m_owner.empty() || self->m_server != Server::kUnknown) return 0;
    const char* sender = sd_bus_message_get_sender(m);
    if (sd_bus_message_is_method_error(m, nullptr) || !sender || self->m_owner != sender) {
      self->CapabilitiesFailed(ErrorText(m));
      return 0;
    }
    bool actions = false;
    if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "s") >= 0) {
      const char* capability = nullptr;
      while (sd_bus_message_read(m, "s", &capability) > 0) {
        if (std::strcmp(capability, "actions") == 0) actions = true;
      }
    }
    self->SetServer(actions ? Server::kWithActions : Server::kWithoutActions);
    return 0;
  }

  // A few more tries, then one log line and no questions until the server
  // changes: a server that never answers must not leave every question
  // waiting for its full time.
  void CapabilitiesFailed(const std::string& error) {
    if (m_capability_retries >= kCapabilityRetries) {
      SetServer(Server::kSilent, "notification server " + m_owner + ": " + error);
      return;
    }
    ++m_capability_retries;
    const std::string owner = m_owner;
    std::weak_ptr<Bus> weak = shared_from_this();
    m_retry.expires_after(kCapabilityRetryPause);
    m_retry.async_wait([weak, owner](const asio::error_code& ec) {
      const auto self = weak.lock();
      if (ec || !self || self->m_stopped) return;
      if (self->m_owner != owner || self->m_server != Server::kUnknown) return;
      self->Call(owner.c_str(), "GetCapabilities", &Bus::OnCapabilities);
    });
  }

  // The bus tells everyone a name changed owner; anyone else may send the
  // same words to us alone. Even the bus's own is only a cue: the owner is
  // asked of it again, and its answer is what counts.
  static int OnOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    Bus* self = From(userdata);
    if (self->m_stopped || !FromBus(m)) return 0;
    const char* name = nullptr;
    if (sd_bus_message_read(m, "s", &name) < 0 || std::strcmp(name, kServerName) != 0) return 0;
    self->DropShown();
    self->m_owner.clear();
    self->m_server = Server::kUnknown;
    self->LookUpOwner();
    return 0;
  }

  // The question a signal is about, if it really comes from the server that
  // showed it.
  const std::string* Sent(sd_bus_message* m, std::uint32_t id) const {
    const char* sender = sd_bus_message_get_sender(m);
    if (id == 0 || !sender || m_owner.empty() || m_owner != sender) return nullptr;
    for (const auto& open : m_open) {
      if (open.second.id == id) return &open.first;
    }
    return nullptr;
  }

  static int OnActionInvoked(sd_bus_message* m, void* userdata, sd_bus_error*) {
    Bus* self = From(userdata);
    if (self->m_stopped) return 0;
    std::uint32_t id = 0;
    const char* key = nullptr;
    if (sd_bus_message_read(m, "us", &id, &key) < 0) return 0;
    const std::string* origin = self->Sent(m, id);
    if (!origin) return 0;
    Answer answer;
    if (std::strcmp(key, kAllowKey) == 0) {
      answer = Answer::kAllow;
    } else if (std::strcmp(key, kDenyKey) == 0) {
      answer = Answer::kDeny;
    } else {
      return 0;  // the body clicked ("default"): no answer yet
    }
    const std::string asked = *origin;
    // Servers keep a resident notification after its action.
    self->Close(self->m_open[asked].id);
    self->Finish(asked, answer, answer == Answer::kDeny ? kPausedRefused : nullptr);
    return 0;
  }

  static int OnNotificationClosed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    Bus* self = From(userdata);
    if (self->m_stopped) return 0;
    std::uint32_t id = 0;
    std::uint32_t reason = 0;
    if (sd_bus_message_read(m, "uu", &id, &reason) < 0) return 0;
    const std::string* origin = self->Sent(m, id);
    if (!origin) return 0;
    const std::string asked = *origin;
    self->Finish(asked, Answer::kNone, kPausedUnanswered);
    return 0;
  }

  // Runs after Stop too, while the last messages leave: a notification
  // whose id comes then is taken back like any withdrawn one.
  static int OnNotified(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const auto* pending = static_cast<std::pair<Bus*, std::uint64_t>*>(userdata);
    Bus* self = pending->first;
    const std::uint64_t serial = pending->second;
    std::string origin;
    for (const auto& open : self->m_open) {
      if (open.second.serial == serial) origin = open.first;
    }
    std::uint32_t id = 0;
    const bool shown =
        !sd_bus_message_is_method_error(m, nullptr) && sd_bus_message_read(m, "u", &id) >= 0;
    if (origin.empty()) {
      // Withdrawn before the server said which notification it showed: it
      // is taken back now, or it would stay on the desktop unanswerable.
      if (shown) self->Close(id);
      return 0;
    }
    if (!shown || id == 0) {
      const sd_bus_error* error = sd_bus_message_get_error(m);
      self->m_question.m_log("the notification server did not show the question about " + origin +
                             (error && error->message ? std::string(": ") + error->message : ""));
      self->Finish(origin, Answer::kNone, nullptr);
      return 0;
    }
    self->m_open[origin].id = id;
    return 0;
  }

  DesktopQuestion& m_question;
  sd_bus* m_bus;
  asio::posix::stream_descriptor m_fd;
  asio::steady_timer m_timer;  // sd-bus's own deadlines (method call replies)
  asio::steady_timer m_retry;  // the next GetCapabilities after a failed one
  bool m_reading = false;
  bool m_writing = false;
  bool m_pump_posted = false;
  bool m_stopped = false;
  Server m_server = Server::kUnknown;
  std::string m_owner;                 // the unique name owning kServerName, as the bus last said
  int m_capability_retries = 0;        // of the current owner
  std::map<std::string, Open> m_open;  // by origin
  std::uint64_t m_serial = 0;
};

DesktopQuestion::DesktopQuestion(asio::io_context& io, Log log, Answered answered)
    : m_io(io), m_log(std::move(log)), m_answered(std::move(answered)), m_line_timer(io) {}

DesktopQuestion::~DesktopQuestion() { *m_alive = false; }

void DesktopQuestion::Start() {
  if (!m_stopped) Connect();
}

void DesktopQuestion::Connect() {
  m_last_connect = Clock::now();
  sd_bus* bus = nullptr;
  const int r = sd_bus_open_user(&bus);
  if (r < 0) {
    BusLost(std::string("no session bus (") + ErrorText(r) + ")");
    return;
  }
  sd_bus_set_description(bus, "vl40d");
  auto connection = std::make_shared<Bus>(*this, bus);
  std::string why;
  if (!connection->Start(&why)) {
    m_bus.reset();
    BusLost("cannot use the session bus (" + why + ")");
    return;
  }
  m_bus = std::move(connection);
  m_told_no_bus = false;
}

void DesktopQuestion::BusLost(const std::string& why) {
  const std::shared_ptr<Bus> lost = std::move(m_bus);
  if (!m_told_no_bus) {
    m_told_no_bus = true;
    m_log("the desktop cannot ask about new sites: " + why +
          "; a site is admitted only by a site list (vl40-token allow ORIGIN)");
  }
  if (lost) {
    std::vector<std::string> waiting;
    for (const auto& open : lost->m_open) waiting.push_back(open.first);
    for (const auto& origin : waiting) m_answered(origin, Answer::kNone);
  }
  DropLine(std::string(), Answer::kNone);
}

bool DesktopQuestion::CanAsk(const std::string& origin, std::string* why) {
  why->clear();
  if (m_stopped) {
    *why = "the service is stopping";
    return false;
  }
  if (!m_bus && Clock::now() - m_last_connect >= kReaskPause) Connect();
  if (!m_bus) {
    *why = "there is no session bus to ask on";
    return false;
  }
  if (m_bus->IsOpen(origin)) return true;
  for (const std::string& waiting : m_line) {
    if (waiting == origin) return true;
  }
  *why = m_bus->Obstacle();
  if (!why->empty()) return false;
  const auto now = Clock::now();
  Forget(now);
  const std::string domain = DomainOf(origin);
  const auto paused = m_paused.find(domain);
  if (paused != m_paused.end()) {
    *why = paused->second.why;
    why->replace(why->find('@'), 1, domain);
    *why += " less than " + std::to_string(kReaskPause.count()) + " s ago";
    return false;
  }
  const auto begun = m_begun.find(domain);
  if (begun != m_begun.end() && begun->second.size() >= kMaxQuestionsPerDomain) {
    *why = std::to_string(kMaxQuestionsPerDomain) + " questions about " + domain +
           " began within the last " + std::to_string(kQuestionWindow.count()) + " s";
    return false;
  }
  return true;
}

bool DesktopQuestion::Ask(const std::string& origin) {
  std::string why;
  if (!CanAsk(origin, &why)) return false;
  if (m_bus->IsOpen(origin)) return true;
  for (const std::string& waiting : m_line) {
    if (waiting == origin) return true;
  }
  m_line.push_back(origin);
  Advance();
  return true;
}

void DesktopQuestion::Withdraw(const std::string& origin, Withdrawal why) {
  for (auto it = m_line.begin(); it != m_line.end(); ++it) {
    if (*it == origin) {
      // Never shown: nothing to take back, nothing to pause.
      m_line.erase(it);
      return;
    }
  }
  std::string domain;
  if (!m_bus || !m_bus->Withdraw(origin, &domain)) return;
  if (why == Withdrawal::kAbandoned) {
    // A page that opens, asks and leaves in a loop would otherwise show
    // and take back a question many times a second.
    m_paused[domain] = Pause{Clock::now(), kPausedAbandoned};
    DropLine(domain, Answer::kNotAsked);
  }
  Advance();
}

void DesktopQuestion::Stop() {
  m_stopped = true;
  m_line.clear();
  m_line_timer.cancel();
  const std::shared_ptr<Bus> bus = std::move(m_bus);
  if (bus) bus->Stop();
}

void DesktopQuestion::Ended(const std::string& origin, const std::string& domain, Answer answer,
                            const char* pause) {
  if (pause != nullptr) m_paused[domain] = Pause{Clock::now(), pause};
  m_answered(origin, answer);
  // Its siblings in line would be asked at once: the pause is for them too.
  if (pause != nullptr) DropLine(domain, Answer::kNotAsked);
  Advance();
}

void DesktopQuestion::DropLine(const std::string& domain, Answer answer) {
  std::vector<std::string> dropped;
  for (auto it = m_line.begin(); it != m_line.end();) {
    if (domain.empty() || DomainOf(*it) == domain) {
      dropped.push_back(*it);
      it = m_line.erase(it);
    } else {
      ++it;
    }
  }
  for (const std::string& origin : dropped) m_answered(origin, answer);
}

void DesktopQuestion::Advance() {
  if (!m_bus || m_stopped) return;
  const auto now = Clock::now();
  Forget(now);
  Clock::time_point retry = Clock::time_point::max();
  for (auto it = m_line.begin(); it != m_line.end() && m_bus->OpenCount() < kMaxOpenQuestions;) {
    const std::string domain = DomainOf(*it);
    // Waits for the question about its sibling to end.
    if (m_bus->DomainOpen(domain)) {
      ++it;
      continue;
    }
    const auto begun = m_begun.find(domain);
    if (begun != m_begun.end() && begun->second.size() >= kMaxQuestionsPerDomain) {
      retry = std::min(retry, begun->second.front() + kQuestionWindow);
      ++it;
      continue;
    }
    if (m_last_begun != Clock::time_point{} && now - m_last_begun < kQuestionInterval) {
      retry = std::min(retry, m_last_begun + kQuestionInterval);
      break;
    }
    const std::string origin = *it;
    it = m_line.erase(it);
    m_last_begun = now;
    m_begun[domain].push_back(now);
    m_bus->Ask(origin, domain);
  }
  if (retry == Clock::time_point::max() || retry >= m_line_timer_at) return;
  m_line_timer_at = retry;
  m_line_timer.expires_at(retry);
  std::weak_ptr<bool> alive = m_alive;
  m_line_timer.async_wait([this, alive](const asio::error_code& ec) {
    const auto self = alive.lock();
    if (ec || !self || !*self) return;
    m_line_timer_at = Clock::time_point::max();
    Advance();
  });
}

void DesktopQuestion::Forget(Clock::time_point now) {
  // Old entries go as new ones come: the maps hold only the last window.
  for (auto it = m_paused.begin(); it != m_paused.end();) {
    it = now - it->second.since >= kReaskPause ? m_paused.erase(it) : std::next(it);
  }
  for (auto it = m_begun.begin(); it != m_begun.end();) {
    auto& times = it->second;
    while (!times.empty() && now - times.front() >= kQuestionWindow) times.pop_front();
    it = times.empty() ? m_begun.erase(it) : std::next(it);
  }
}

}  // namespace host

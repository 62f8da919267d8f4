// The endpoint's log type: the library's stock logger for its channels, fed
// only printable lines, in the form of the stream they go to.
//
// The library writes text that a peer chose into its access log: close
// reasons, User-Agent and other header values, the requested path. Under the
// journal a line feed in any of them would start an entry of the peer's own,
// with a leading `<N>` as its priority. Every message, the library's and the
// service's own through get_alog()/get_elog(), goes through Printable here,
// so one write stays one line. The library's own multi-line messages (the
// frame header dump) come out as one line with `\x0a` in them.
//
// Under the journal (journal_line.h) a line is `<N>` and the message (the
// access log keeps its channel, `[connect]`, `[disconnect]`, `[fail]`);
// elsewhere it is `[time] [channel] message`, as the library writes it.
#pragma once

#include <cstddef>
#include <ctime>
#include <iostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <websocketpp/logger/basic.hpp>

#include "journal_line.h"
#include "log_text.h"

namespace host {

// The most bytes of one message that reach the log; the handshake alone may
// be 16 kB of a peer's choosing.
constexpr std::size_t kMaxLogMessage = 1024;

// What a log's policy makes of a line: written at its channel's priority,
// written as a debug line (`<7>`, or `[debug]` outside the journal), or
// left out.
enum class LineFate { kWrite, kDebug, kDrop };

// Writes everything its channels let through.
struct KeepEveryLine {
  static LineFate Fate(websocketpp::log::level, std::string_view) { return LineFate::kWrite; }
};

// The journal's priority of a channel of the error log, or of the access
// log (whose lines about connections are the administrator's record, and the
// rest debugging).
inline Priority ChannelPriority(const websocketpp::log::elevel*, websocketpp::log::level channel) {
  namespace log = websocketpp::log;
  if (channel == log::elevel::fatal) return Priority::kCritical;
  if (channel == log::elevel::rerror) return Priority::kError;
  if (channel == log::elevel::warn) return Priority::kWarning;
  if (channel == log::elevel::info) return Priority::kInfo;
  return Priority::kDebug;
}

inline Priority ChannelPriority(const websocketpp::log::alevel*, websocketpp::log::level channel) {
  namespace log = websocketpp::log;
  return (channel & (log::alevel::connect | log::alevel::disconnect | log::alevel::fail |
                     log::alevel::http)) != 0
             ? Priority::kInfo
             : Priority::kDebug;
}

// The endpoint calls these two writes on the concrete type from its
// configuration, never through the base, so hiding them is enough. `Policy`
// judges the library's own lines, on the message as the library wrote it
// (Policy::Fate): those that say nothing the service has not said already,
// and those that are no error of the service's.
template <typename Concurrency, typename Names, typename Policy = KeepEveryLine>
class PrintableLog : public websocketpp::log::basic<Concurrency, Names> {
  using Base = websocketpp::log::basic<Concurrency, Names>;

 public:
  explicit PrintableLog(
      websocketpp::log::channel_type_hint::value hint = websocketpp::log::channel_type_hint::access)
      : Base(hint), m_fd(FdOf(hint)) {}
  PrintableLog(websocketpp::log::level channels, websocketpp::log::channel_type_hint::value hint =
                                                     websocketpp::log::channel_type_hint::access)
      : Base(channels, hint), m_fd(FdOf(hint)) {}

  void write(websocketpp::log::level channel, const std::string& msg) {
    Write(channel, std::string_view(msg));
  }

  void write(websocketpp::log::level channel, const char* msg) {
    Write(channel, msg == nullptr ? std::string_view() : std::string_view(msg));
  }

 private:
  static int FdOf(websocketpp::log::channel_type_hint::value hint) {
    return hint == websocketpp::log::channel_type_hint::error ? 2 : 1;
  }

  void Write(websocketpp::log::level channel, std::string_view msg) {
    // The frame header channel writes on every reply: escape only what is
    // written.
    if (!this->dynamic_test(channel)) return;
    const LineFate fate = Policy::Fate(channel, msg);
    if (fate == LineFate::kDrop) return;
    std::ostream& out = m_fd == 2 ? std::cerr : std::cout;
    typename Base::scoped_lock_type lock(this->m_lock);
    if (IsJournalStream(m_fd)) {
      out << PriorityPrefix(fate == LineFate::kDebug
                                ? Priority::kDebug
                                : ChannelPriority(static_cast<const Names*>(nullptr), channel));
      if constexpr (std::is_same_v<Names, websocketpp::log::alevel>) {
        out << '[' << Names::channel_name(channel) << "] ";
      }
    } else {
      out << '[' << Now() << "] ["
          << (fate == LineFate::kDebug ? "debug" : Names::channel_name(channel)) << "] ";
    }
    out << Printable(msg, kMaxLogMessage) << '\n';
    out.flush();
  }

  // The library's own form: local time to the second.
  static std::string Now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[32];
    if (localtime_r(&now, &local) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
      return "Unknown";
    }
    return text;
  }

  int m_fd;  // 1 (the access log) or 2 (the error log), as the library chose
};

}  // namespace host

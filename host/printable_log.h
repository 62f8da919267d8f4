// The endpoint's log type: the library's stock logger, fed only printable
// lines.
//
// The library writes text that a peer chose into its access log: close
// reasons, User-Agent and other header values, the requested path. Under the
// journal a line feed in any of them would start an entry of the peer's own,
// with a leading `<N>` as its priority. Every message, the library's and the
// service's own through get_alog()/get_elog(), goes through Printable here,
// so one write stays one line. The library's own multi-line messages (the
// frame header dump) come out as one line with `\x0a` in them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <websocketpp/logger/basic.hpp>

#include "log_text.h"

namespace host {

// The most bytes of one message that reach the log; the handshake alone may
// be 16 kB of a peer's choosing.
constexpr std::size_t kMaxLogMessage = 1024;

// Writes everything its channels let through.
struct KeepEveryLine {
  static bool Drops(websocketpp::log::level, std::string_view) { return false; }
};

// The endpoint calls these two writes on the concrete type from its
// configuration, never through the base, so hiding them is enough. `Quiet`
// names the library's own lines that say nothing the service has not said
// already (Quiet::Drops, judged on the message as the library wrote it).
template <typename Concurrency, typename Names, typename Quiet = KeepEveryLine>
class PrintableLog : public websocketpp::log::basic<Concurrency, Names> {
  using Base = websocketpp::log::basic<Concurrency, Names>;

 public:
  using Base::Base;

  void write(websocketpp::log::level channel, const std::string& msg) {
    // The frame header channel writes on every reply: escape only what is
    // written.
    if (!this->dynamic_test(channel) || Quiet::Drops(channel, msg)) return;
    Base::write(channel, Printable(msg, kMaxLogMessage));
  }

  void write(websocketpp::log::level channel, const char* msg) {
    const std::string_view text = msg == nullptr ? std::string_view() : std::string_view(msg);
    if (!this->dynamic_test(channel) || Quiet::Drops(channel, text)) return;
    Base::write(channel, Printable(text, kMaxLogMessage));
  }
};

}  // namespace host

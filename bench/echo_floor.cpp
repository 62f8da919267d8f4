// The floor of vl40d's own stack: the same WebSocket endpoint, set up exactly
// as the service sets up its own (asio configuration, log channels and sinks,
// address reuse, message and body limits, descriptor limit), answering every
// request at once with a reply of the length the service would give it. No
// server on this stack can answer sooner, so the service's figures are read
// as ratios to this one's, measured in the same run on the same machine.
//
// Usage: echo_floor [port]   (listens on 127.0.0.1, port 1237 by default)
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

namespace {

using Server = websocketpp::server<websocketpp::config::asio>;

const char kListenHost[] = "127.0.0.1";
const char kDefaultPort[] = "1237";
// The service's own limits: a different one would change what the library
// buffers per connection, and with it the memory figure.
constexpr std::size_t kMaxMessageBytes = 1 << 20;

// The service's result texts and their lengths, by method. A request to the
// floor is never carried out: its reply only has to be as long as the
// service's, because on this stack a reply's cost follows its length.
//   GetSN on a connection without an open token: false, "2" (token not open).
//   GenRandom: true, 16 random bytes as 32 hex digits.
//   Read [offset, length]: true, the bytes read as text (the bench fills the
//     storage with non-zero text, so the text is as long as asked for).
//   FindToken: true, the count "1"; the other set-up methods: true, "0".
//   Anything else: false, "3" (refused parameter).
constexpr int kMaxStoragePiece = 60;

struct Answer {
  bool result;
  std::size_t length;
};

// The text of a string member, found by its key as the service's pages and
// the load generator write it ("Key":"value"); empty when absent.
std::string Member(const std::string& payload, const char* key) {
  const std::string pattern = std::string("\"") + key + "\":\"";
  const std::size_t start = payload.find(pattern);
  if (start == std::string::npos) return std::string();
  const std::size_t from = start + pattern.size();
  const std::size_t end = payload.find('"', from);
  if (end == std::string::npos) return std::string();
  return payload.substr(from, end - from);
}

// The second number of a Read's parameter array ("[offset, length]", written
// inside a JSON string); the largest piece when it cannot be read.
std::size_t ReadLength(const std::string& payload) {
  const std::size_t param = payload.find("\"Param\":\"[");
  if (param == std::string::npos) return kMaxStoragePiece;
  const std::size_t comma = payload.find(',', param);
  if (comma == std::string::npos) return kMaxStoragePiece;
  const long n = std::strtol(payload.c_str() + comma + 1, nullptr, 10);
  return n > 0 && n <= kMaxStoragePiece ? static_cast<std::size_t>(n) : kMaxStoragePiece;
}

Answer AnswerFor(const std::string& payload, const std::string& method) {
  if (method == "VL40_GetSN") return {false, 1};
  if (method == "VL40_GenRandom") return {true, 32};
  if (method == "VL40_Read") return {true, ReadLength(payload)};
  if (method == "VL40_FindToken" || method == "VL40_OpenToken" || method == "VL40_Verify" ||
      method == "VL40_Write") {
    return {true, 1};
  }
  return {false, 1};
}

// Same order of keys and the same spacing as the service's envelope.
std::string Reply(const std::string& msg_id, const Answer& answer) {
  std::string out;
  out.reserve(48 + msg_id.size() + answer.length);
  out += "{\"MsgId\":\"";
  out += msg_id;
  out += answer.result ? "\",\"Result\":true,\"Response\":\"" : "\",\"Result\":false,\"Response\":\"";
  out.append(answer.length, '0');
  out += "\"}";
  return out;
}

// As the service does: room for as many connections as the hard limit allows.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string port = argc > 1 ? argv[1] : kDefaultPort;
  RaiseDescriptorLimit();

  Server server;
  server.init_asio();
  // The service's channels, to the library's default sinks (standard output
  // for access, standard error for errors), as it writes them.
  server.set_error_channels(websocketpp::log::elevel::all);
  server.set_access_channels(websocketpp::log::alevel::all);
  server.clear_access_channels(websocketpp::log::alevel::frame_payload);
  server.clear_access_channels(websocketpp::log::alevel::devel);
  server.clear_error_channels(websocketpp::log::elevel::devel);
  server.set_reuse_addr(true);
  server.set_max_message_size(kMaxMessageBytes);
  server.set_max_http_body_size(kMaxMessageBytes);

  server.set_message_handler([&server](websocketpp::connection_hdl hdl, Server::message_ptr msg) {
    const std::string& payload = msg->get_payload();
    const std::string reply = Reply(Member(payload, "MsgId"), AnswerFor(payload, Member(payload, "Method")));
    websocketpp::lib::error_code ec;
    Server::connection_ptr con = server.get_con_from_hdl(hdl, ec);
    if (!ec) ec = con->send(reply.data(), reply.size(), websocketpp::frame::opcode::text);
    if (ec) server.get_elog().write(websocketpp::log::elevel::rerror, "reply not sent: " + ec.message());
  });

  websocketpp::lib::error_code ec;
  server.listen(kListenHost, port, ec);
  if (!ec) server.start_accept(ec);
  if (ec) {
    std::cerr << "echo_floor: cannot listen on " << kListenHost << ":" << port << ": "
              << ec.message() << std::endl;
    return 1;
  }
  server.run();
  return 0;
}

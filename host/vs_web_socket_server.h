// The service's network front: owns the plugin manager and the WebSocket
// endpoint, turns endpoint events into notifications and runs the event loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "plugins_manager.h"
#include "settings.h"

class VSWebSocketServer {
 public:
  using Server = websocketpp::server<websocketpp::config::asio>;

  explicit VSWebSocketServer(const host::Settings& settings);

  // Sets up, listens on 127.0.0.1:1237 and serves until the event loop runs out
  // of work. Returns false, without serving, when it cannot listen.
  bool Run();
  void Initialize();

  void OnConnect(websocketpp::connection_hdl hdl);
  void OnClose(websocketpp::connection_hdl hdl);
  void OnFail(websocketpp::connection_hdl hdl);
  void OnReciveMessage(websocketpp::connection_hdl hdl, Server::message_ptr msg);
  bool OnValidate(websocketpp::connection_hdl hdl);

 private:
  // Accepts one socket at a time, and none while m_open_sockets is at its
  // cap; every socket that ends (OnClose, OnFail) makes room again.
  void StartAccept();
  void OnAccept(Server::connection_ptr con, const websocketpp::lib::error_code& ec);
  void AcceptFailed(const websocketpp::lib::error_code& ec, bool back_off);
  void SocketEnded();

  plugin::PluginsManager m_plugins;
  Server m_server;
  host::Settings m_settings;
  std::size_t m_max_connections;  // completed handshakes; more get HTTP 503
  // Accepted sockets, in their handshake or past it, until they end: a flood
  // of sockets that never finish a handshake cannot exhaust the descriptors.
  std::size_t m_max_sockets;
  std::size_t m_open_sockets = 0;
  bool m_accepting = false;  // an accept is outstanding
  bool m_backing_off = false;
  std::chrono::steady_clock::time_point m_last_accept_error{};
};

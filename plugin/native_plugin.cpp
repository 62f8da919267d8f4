#include "native_plugin.h"

#include <system_error>
#include <utility>

#include "envelope.h"
#include "observer.h"
#include "transport.h"

namespace plugin {

namespace {
ErrorLog& ErrorLogSink() {
  static ErrorLog sink;
  return sink;
}

Transport*& TransportSink() {
  static Transport* transport = nullptr;
  return transport;
}
}  // namespace

void SetErrorLog(ErrorLog log) { ErrorLogSink() = std::move(log); }

void SetTransport(Transport* transport) { TransportSink() = transport; }

void WriteErrorLog(const std::string& line) {
  if (ErrorLogSink()) ErrorLogSink()(line);
}

using notification::Observer;

// The dispatcher acts for the page's site: its Origin header as sent (empty
// for a program, which sends none). Two spellings of one origin only keep
// that site's own sessions apart.
NativePlugin::NativePlugin(notification::ConnectionPtr conn)
    : m_conn(std::move(conn)), m_vl40(m_conn ? TransportSink()->Origin(m_conn) : std::string()) {}

void NativePlugin::Initialize() {
  if (m_initialized) return;
  m_initialized = true;
  m_msg_center.AddObserver(Observer<NativePlugin, notification::MsgNotification>(
      *this, &NativePlugin::MsgNotificationHanlder));
  m_operation_center.AddObserver(Observer<NativePlugin, notification::LoadPluginNotification>(
      *this, &NativePlugin::LoadPluginNotificationHander));
  m_operation_center.AddObserver(Observer<NativePlugin, notification::UnLoadPluginNotification>(
      *this, &NativePlugin::UnLoadPluginNotificationHander));
  m_operation_center.AddObserver(
      Observer<NativePlugin, notification::InvokePluginFunctionNotification>(
          *this, &NativePlugin::InvokeFunctionHander));
  m_response_center.AddObserver(Observer<NativePlugin, notification::ResponseNotification>(
      *this, &NativePlugin::ResponseHanlder));
}

void NativePlugin::Finalize() {
  m_operation_center.PostNotification(std::make_shared<notification::UnLoadPluginNotification>());
}

void NativePlugin::MessageArrive(std::shared_ptr<notification::MsgNotification> msg) {
  Initialize();
  m_msg_center.PostNotification(std::move(msg));
}

void NativePlugin::MsgNotificationHanlder(std::shared_ptr<notification::MsgNotification> msg) {
  const auto& message = msg->msg();
  if (!message) return;
  const std::string& payload = TransportSink()->Payload(message);
  std::string msg_id;
  std::shared_ptr<notification::Notification> request =
      ClassifyRequest(payload.data(), payload.size(), &msg_id);

  if (notification::cast_notification<notification::ResponseNotification>(request) != nullptr) {
    m_response_center.PostNotification(request);
    return;
  }
  if (auto* invocation =
          notification::cast_notification<notification::PluginNotification>(request)) {
    invocation->set_msg_id(std::move(msg_id));
  }
  m_operation_center.PostNotification(request);
}

void NativePlugin::LoadPluginNotificationHander(
    std::shared_ptr<notification::LoadPluginNotification>) {}

void NativePlugin::UnLoadPluginNotificationHander(
    std::shared_ptr<notification::UnLoadPluginNotification>) {}

void NativePlugin::InvokeFunctionHander(
    std::shared_ptr<notification::InvokePluginFunctionNotification> n) {
  char* out = nullptr;
  // Cut at a NUL, "VL40_FindToken\u0000 anything" would run a find and a
  // parameter text would lose its tail unseen. No method has such a name and
  // no parameter text is valid with one: the dispatcher is given a name that
  // matches no method, and answers as for any unknown method.
  const char* method = n->HoldsNul() ? "" : n->func_name();
  const int code = m_vl40.myInvoke(method, n->param(), &out);
  const bool ok = code == 0;
  std::string text;
  if (out != nullptr) {
    text = out;
  } else {
    text =
        std::string("[ ") + n->func_name() + " ] " + (ok ? "function success." : "function faild.");
  }
  auto response = std::make_shared<notification::InvokeFunctionResponse>(ok, std::move(text));
  response->set_msg_id(n->msg_id());
  m_response_center.PostNotification(response);
  m_vl40.MyFree(&out);
}

void NativePlugin::ResponseHanlder(std::shared_ptr<notification::ResponseNotification> n) {
  Send(SerializeReply(n->msg_id(), n->result(), n->Response()));
}

void NativePlugin::Send(const std::string& payload) {
  if (!m_conn) return;
  Transport& transport = *TransportSink();
  if (transport.BufferedAmount(m_conn) > kMaxBufferedReplyBytes) {
    WriteErrorLog("closing a connection that does not read its replies");
    transport.ClosePolicyViolation(m_conn, "replies not read");
    return;
  }
  const std::error_code ec = transport.SendText(m_conn, payload);
  if (ec) WriteErrorLog("reply not sent: " + ec.message());
}

}  // namespace plugin

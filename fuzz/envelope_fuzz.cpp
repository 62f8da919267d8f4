// One received payload through the request envelope, and the reply the
// service would send for it through the reply writer. The payload itself is
// also written back as both strings of a reply, since a reply carries page
// text (its MsgId) and token bytes (storage read back) of any shape.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "envelope.h"
#include "plugin_notification.h"
#include "reply_check.h"

namespace {

using fuzzcheck::CheckReply;
using fuzzcheck::Require;
using notification::InvalidSyntaxResponse;
using notification::InvokePluginFunctionNotification;
using notification::LoadPluginNotification;

// A text the envelope hands on is never empty; it may hold NUL characters,
// which the invocation must then report.
bool UsableText(const std::string &text) { return !text.empty(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string payload(reinterpret_cast<const char *>(data), size);
  std::string msg_id;
  const std::shared_ptr<notification::Notification> request =
      plugin::ClassifyRequest(payload.data(), payload.size(), &msg_id);
  Require(request != nullptr, "no notification for a payload", payload);

  if (auto *rejected = dynamic_cast<InvalidSyntaxResponse *>(request.get())) {
    Require(msg_id.empty(), "a rejection reported a MsgId", payload);
    Require(!rejected->result(), "a rejection reads as success", payload);
    CheckReply(plugin::SerializeReply(rejected->msg_id(), false, rejected->Response()),
               rejected->msg_id(), false, rejected->Response());
  } else if (auto *call = dynamic_cast<InvokePluginFunctionNotification *>(request.get())) {
    Require(UsableText(msg_id), "a call without a usable MsgId", payload);
    Require(call->HoldsNul() || UsableText(call->func_name()), "a call without a method", payload);
    Require(call->HoldsNul() || UsableText(call->param()), "a call without parameter text",
            payload);
    // The parameter text stands in for whatever the method answers.
    CheckReply(plugin::SerializeReply(msg_id, true, call->param()), msg_id, true, call->param());
  } else if (dynamic_cast<LoadPluginNotification *>(request.get()) != nullptr) {
    Require(UsableText(msg_id), "a module load without a usable MsgId", payload);
  } else {
    Require(false, "a payload became an unexpected notification", payload);
  }

  const bool result = size > 0 && (data[0] & 1) != 0;
  CheckReply(plugin::SerializeReply(payload, result, payload), payload, result, payload);
  return 0;
}

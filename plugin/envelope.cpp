#include "envelope.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "plugin_constants.h"
#include "plugin_notification.h"

namespace plugin {
namespace {

// A member is usable when it is a string whose text (up to an escaped NUL,
// since values travel on as NUL-terminated texts) is not empty.
const char* UsableText(const rapidjson::Value& root, const char* key) {
  auto it = root.FindMember(key);
  if (it == root.MemberEnd() || !it->value.IsString()) return nullptr;
  const char* text = it->value.GetString();
  return text[0] != '\0' ? text : nullptr;
}

std::shared_ptr<notification::Notification> Reject(const char* reason) {
  return std::make_shared<notification::InvalidSyntaxResponse>(reason);
}

}  // namespace

std::shared_ptr<notification::Notification> ClassifyRequest(const char* data, std::size_t size,
                                                            std::string* msg_id) {
  if (size == 0) return Reject("Bad request");

  // Iterative parsing accepts the same strict language as the default flags
  // but keeps the stack flat whatever the nesting depth of the payload.
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseIterativeFlag>(data, size);
  if (doc.HasParseError() || !doc.IsObject()) return Reject("Invalid message format");

  const char* id = UsableText(doc, kMsgIdType);
  if (id == nullptr) return Reject("message not have MsgId");

  if (const char* module = UsableText(doc, kModuleType)) {
    *msg_id = id;
    return std::make_shared<notification::LoadPluginNotification>(module);
  }
  if (const char* method = UsableText(doc, kMethodType)) {
    const char* param = UsableText(doc, kParamType);
    *msg_id = id;
    return std::make_shared<notification::InvokePluginFunctionNotification>(
        method, param != nullptr ? param : kNoParams);
  }
  return Reject("not find operation(Module or Method)");
}

std::string RepairUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    std::size_t len = 0;
    // Second-byte bounds exclude overlong forms, UTF-16 surrogates and code
    // points above U+10FFFF, exactly what a strict WebSocket peer refuses.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      len = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    bool valid = len > 0 && i + len <= n;
    for (std::size_t k = 1; valid && k < len; ++k) {
      const unsigned char c = s[i + k];
      valid = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    }
    if (valid) {
      out.append(text, i, len);
      i += len;
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
      ++i;
    }
  }
  return out;
}

std::string SerializeReply(const std::string& msg_id, bool result, const std::string& response) {
  const std::string id = RepairUtf8(msg_id);
  const std::string text = RepairUtf8(response);
  rapidjson::StringBuffer buffer(nullptr, 256);
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key(kMsgIdKey);
  writer.String(id.data(), static_cast<rapidjson::SizeType>(id.size()));
  writer.Key(kResultKey);
  writer.Bool(result);
  writer.Key(kResponseKey);
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace plugin

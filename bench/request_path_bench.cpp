// What one request costs on its way through the service, layer by layer, with
// the virtual token standing in for the hardware. The real token's USB round
// trips dominate in practice; these numbers show what the host adds to them.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "desen.h"
#include "envelope.h"
#include "virtual_bus.h"
#include "vl340hid.h"
#include "vl40.h"

namespace {

const char kRequest[] = R"({"MsgId":"42","Method":"VL40_GetSN","Param":"{}"})";

void BM_ClassifyRequest(benchmark::State& state) {
  std::string msg_id;
  for (auto _ : state) {
    auto n = plugin::ClassifyRequest(kRequest, sizeof kRequest - 1, &msg_id);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ClassifyRequest);

void BM_SerializeReply(benchmark::State& state) {
  for (auto _ : state) {
    auto reply = plugin::SerializeReply("42", true, "5654303030303031");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_SerializeReply);

// One 63-byte span each way, as every exchange on the channel does.
void BM_ChannelCipherRoundTrip(benchmark::State& state) {
  unsigned char key[24];
  for (int i = 0; i < 24; ++i) key[i] = static_cast<unsigned char>(i * 37 + 1);
  unsigned char span[63] = {};
  for (auto _ : state) {
    TDesEncrypt(span, span, 63, key);
    TDesDecrypt(span, span, 63, key);
    benchmark::DoNotOptimize(span);
  }
}
BENCHMARK(BM_ChannelCipherRoundTrip);

// A dispatcher with an open token on a fresh virtual bus; Arg 1 speaks to it
// over the channel, Arg 0 in clear.
class OpenToken {
 public:
  explicit OpenToken(bool channel) {
    g_FindPauseMs = 0;
    ok_ = vtoken::Reset(channel ? "" : "no_session_key") &&
          Call("VL40_FindToken", R"(["0123ABCD"])") == 0 &&
          Call("VL40_OpenToken", R"(["0123ABCD", 1])") == 0 &&
          Call("VL40_Verify", R"([0, "1111111111111111"])") == 0;
  }
  bool ok() const { return ok_; }
  int Call(const char* method, const char* param) {
    char* out = nullptr;
    const int r = vl40_.myInvoke(method, param, &out);
    vl40_.MyFree(&out);
    return r;
  }

 private:
  VL40 vl40_;
  bool ok_ = false;
};

void RunMethod(benchmark::State& state, const char* method, const char* param) {
  OpenToken token(state.range(0) != 0);
  if (!token.ok()) {
    state.SkipWithError("no virtual token");
    return;
  }
  for (auto _ : state) {
    if (token.Call(method, param) != 0) {
      state.SkipWithError("method failed");
      break;
    }
  }
  vtoken::ClearTransfers();
}

void BM_GetSN(benchmark::State& state) { RunMethod(state, "VL40_GetSN", "{}"); }
BENCHMARK(BM_GetSN)->Arg(0)->Arg(1);

// The largest single request: 60 bytes of storage.
void BM_Write60(benchmark::State& state) {
  const std::string param = "[0, 60, \"" + std::string(60, 'w') + "\"]";
  RunMethod(state, "VL40_Write", param.c_str());
}
BENCHMARK(BM_Write60)->Arg(0)->Arg(1);

}  // namespace

// A libusb 0.1 bus for the hostile-token fuzz target: it holds devices that
// claim to be tokens and answers every transfer from the fuzzer's bytes, so
// the device layer meets whatever a broken or malicious device can return.
// It also watches the host: a transfer on a handle the host does not hold, a
// double close, a malformed request, a transfer without a timeout or an
// exchange that polls past its bound stops the run.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hostile {

// The polls an exchange may spend on one request (the device layer's bound).
constexpr int kMaxPollsPerRequest = 40;

// Takes the input: the first bytes describe the devices, the rest is read by
// Byte() as the devices' answers and the target's choices. The previous bus,
// with every handle it gave out, is gone.
void Start(const uint8_t *data, size_t size);
// The next byte of the input; 0 once it is used up.
uint8_t Byte();
bool Exhausted();

int OpenHandles();        // handles the host holds right now
int ClaimedInterfaces();  // interfaces claimed and not yet released
// Whether the bus ever returned this code from a transfer.
bool IsBusError(int code);
// Whether dev is one of this bus's devices.
bool IsBusDevice(const void *dev);

}  // namespace hostile

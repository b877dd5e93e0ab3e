#pragma once
// Prompt TCP acknowledgements. The management protocol sends one chunk and waits for its
// answer, so the unit's side never has more data to piggyback an acknowledgement on; when a unit's
// SSH server writes two small packets in a row (a window adjustment, then the answer), Nagle's
// rule holds the second until ours acknowledges the first, which a delayed acknowledgement does
// only after tens of milliseconds. Acknowledging at once removes these stalls.
#include "qrx_tools/qrxv2/proto/compat/tcp_socket.h"

namespace qrxv2::compat {

// Asks the system to acknowledge data received on this connected TCP socket without delay.
// Linux forgets the request once the exchange looks interactive again, so callers repeat it
// before each read; Windows keeps it; elsewhere it does nothing. Best effort: a refusal costs
// only speed, so it is not reported.
void acknowledge_promptly(NativeSocket socket);

// Whether the system currently holds the request for this socket (Linux only; false elsewhere).
bool acknowledges_promptly(NativeSocket socket);

}  // namespace qrxv2::compat

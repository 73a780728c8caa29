// Fuzzes the SOCKS5 server handshake with whatever a local client might send, fed in two pieces
// as a stream would deliver them, and checks the invariants the engine relies on.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tunnel/QMSSOCKS5Protocol.h"

// Carries the handshake state and the bytes not yet consumed from one piece to the next, as a
// connection would between reads. Each pass appends a piece, runs one handshake step, drops what
// the step consumed, then checks that the action agrees with the new state.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The first byte only picks the cut: with size 10 and a first byte of 13, split is 3, so the
    // pieces are bytes 1-2 and 3-9. A split of 0 or 1 leaves the first piece empty.
    const size_t split = data[0] % (size);
    std::vector<std::uint8_t> buffered;
    QMSSOCKS5State state = QMSSOCKS5State::Greeting;
    for (auto piece : {std::span<const std::uint8_t>(data + 1, split > 0 ? split - 1 : 0),
                       std::span<const std::uint8_t>(data + (split > 0 ? split : 1), size - (split > 0 ? split : 1))}) {
        if (state != QMSSOCKS5State::Greeting && state != QMSSOCKS5State::Request) break;
        buffered.insert(buffered.end(), piece.begin(), piece.end());
        auto step = QMSSOCKS5ProcessHandshake(state, buffered);
        if (step.consumed > buffered.size()) __builtin_trap();
        buffered.erase(buffered.begin(), buffered.begin() + static_cast<long>(step.consumed));
        state = step.state;
        switch (step.action) {
        case QMSSOCKS5HandshakeAction::Finish:
            if (!step.closeAfterLocalWrite || step.reply.empty() || state != QMSSOCKS5State::None) __builtin_trap();
            break;
        case QMSSOCKS5HandshakeAction::Connect:
            if (state != QMSSOCKS5State::Connecting || step.destination.host.empty() ||
                step.destination.host.size() > 255 || step.destination.command != QMSSOCKS5CommandConnect)
                __builtin_trap();
            break;
        case QMSSOCKS5HandshakeAction::UDPAssociate:
            // The length is compared with what is left after the erase, so the request must still
            // be buffered here.
            if (state != QMSSOCKS5State::Request || step.destination.requestLength > buffered.size())
                __builtin_trap();
            break;
        case QMSSOCKS5HandshakeAction::Wait:
            if (state != QMSSOCKS5State::Greeting && state != QMSSOCKS5State::Request) __builtin_trap();
            break;
        }
    }
    return 0;
}

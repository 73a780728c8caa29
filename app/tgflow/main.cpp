// tgflow: turns loopback connections and datagrams into flows offered to the running
// transparent proxy or DNS proxy provider; see platform/netext/FlowInjector.h.

#include <string>
#include <vector>

#include "platform/netext/FlowInjector.h"

int main(int argc, char **argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return netext::runFlowInjector(arguments);
}

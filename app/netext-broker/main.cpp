// The network-extension broker: the stand-in for the system's network-extension daemon.
// Started on demand by the application library; see platform/netext/Broker.h.

#include <string>
#include <vector>

#include "platform/netext/Broker.h"

int main(int argc, char **argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return netext::runBroker(arguments);
}

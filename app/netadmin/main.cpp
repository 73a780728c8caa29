// tallowgate-netadmin: the root helper of the interception (see platform/netext/NetAdmin.h).

#include <string>
#include <vector>

#include "platform/netext/NetAdmin.h"

int main(int argc, char **argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return netext::runNetAdmin(arguments);
}

#include "platform/foundation/ProcessParent.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace foundation {

pid_t parentProcessID(pid_t pid, const std::string &procRoot) {
    std::ifstream in(procRoot + "/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    return parent > 0 ? pid_t(parent) : 0;
}

}  // namespace foundation

// Fuzzes the ssh_config reader and the parser under it with whatever a user's configuration text
// might hold: the text is the input, the aliases are fixed names plus the input's first line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/QMSSystemSSHConfigReader.h"
#include "platform/system/SSHConfigParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const std::string firstLine(text.substr(0, std::min<size_t>(text.find('\n'), 64)));
    const std::vector<std::string> aliases = {"web1", "bastion", firstLine};
    foundation::Dictionary result = QMSSystemSSHConfigReader::parse(text, aliases);
    if (!result.empty()) {
        for (const auto &alias : aliases) {
            const foundation::Dictionary *settings = result.dictionary(alias);
            if (!settings || !settings->contains(SystemSSHHostKey::sshServer) ||
                !settings->contains(SystemSSHHostKey::sshPort))
                __builtin_trap();
            const foundation::Array *route = settings->array(SystemSSHHostKey::systemSSHJumpRoute);
            if (settings->boolean(SystemSSHHostKey::systemSSHJumpInvalid) && route && !route->empty()) __builtin_trap();
        }
    }
    // The two pattern rules on the first line as patterns and the rest as a name.
    const std::string_view rest = firstLine.size() < text.size() ? text.substr(firstLine.size()) : std::string_view();
    QMSSystemSSHConfigReader::hostPatterns(firstLine, rest.substr(0, 4096));
    sys::SSHConfigParser::patternMatches(firstLine, rest.substr(0, 4096));
    return 0;
}

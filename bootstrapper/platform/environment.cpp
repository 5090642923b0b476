// Environment blocks, the same on every OS.
#include "platform/platform.h"

namespace talvero::platform {

std::vector<std::string> with_variable(std::vector<std::string> env, std::string_view name,
                                       std::string_view value) {
    std::string entry(name);
    entry += '=';
    const std::size_t prefix = entry.size();
    entry += value;
    // Every entry of that name goes: a block holding a name twice would leave the
    // child to pick one.
    std::erase_if(env, [&](const std::string& e) {
        return e.size() >= prefix && e.compare(0, prefix, entry, 0, prefix) == 0;
    });
    env.push_back(std::move(entry));
    return env;
}

}  // namespace talvero::platform

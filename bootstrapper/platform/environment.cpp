// Environment blocks, the same on every OS.
#include "platform/system.h"

namespace talvero::platform {

std::vector<std::string> with_variable(std::vector<std::string> env, std::string_view name,
                                       std::string_view value) {
    std::string entry(name);
    entry += '=';
    entry += value;
    // Every entry of that name goes: a block holding a name twice would leave the
    // child to pick one.
    std::erase_if(env, [&](const std::string& e) {
        // A name ends at the first '=' after its first character (Windows keeps
        // hidden entries such as "=C:=C:\work").
        const auto eq = e.find('=', 1);
        return eq != std::string::npos &&
               same_variable_name(std::string_view(e).substr(0, eq), name);
    });
    env.push_back(std::move(entry));
    return env;
}

}  // namespace talvero::platform

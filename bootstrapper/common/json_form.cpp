#include "common/json_form.h"

#include "platform/output_file.h"

#include <fstream>
#include <sstream>

namespace talvero {

namespace {

void write_value(const nlohmann::ordered_json& v, std::string& out) {
    switch (v.type()) {
        case nlohmann::ordered_json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [name, member] : v.items()) {
                if (!first) out += ", ";
                first = false;
                // nlohmann's ASCII-only string form: lower-case \u escapes, surrogate pairs.
                out += nlohmann::ordered_json(name).dump(-1, ' ', true);
                out += ": ";
                write_value(member, out);
            }
            out += '}';
            break;
        }
        case nlohmann::ordered_json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : v) {
                if (!first) out += ", ";
                first = false;
                write_value(element, out);
            }
            out += ']';
            break;
        }
        default:
            out += v.dump(-1, ' ', true);
            break;
    }
}

// One pass over the text: false as soon as the brackets outside strings nest deeper
// than the limit. Text that is not JSON anyway may pass; the parser refuses it.
bool nesting_within(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > limit) return false;
                break;
            case ']':
            case '}':
                --depth;
                break;
            default:
                break;
        }
    }
    return true;
}

}  // namespace

std::string to_launcher_json(const nlohmann::ordered_json& value) {
    std::string out;
    write_value(value, out);
    return out;
}

std::optional<nlohmann::ordered_json> parse_json(std::string_view text) {
    // nlohmann parses without recursion, but writing, comparing and walking a value
    // recurse: the depth is bounded before a value exists.
    if (!nesting_within(text, MAX_JSON_DEPTH)) return std::nullopt;
    auto v = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

std::string text_member(const nlohmann::ordered_json& object, std::string_view name) {
    if (!object.is_object()) return {};
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::optional<nlohmann::ordered_json> read_json_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return parse_json(buf.str());
}

void write_json_file_in_place(const std::filesystem::path& file,
                              const nlohmann::ordered_json& value) {
    const std::string text = to_launcher_json(value);
    platform::OutputFile out(file);
    out.write(text);
    out.close();
}

}  // namespace talvero

#include "common/json_form.h"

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

}  // namespace

std::string to_launcher_json(const nlohmann::ordered_json& value) {
    std::string out;
    write_value(value, out);
    return out;
}

std::optional<nlohmann::ordered_json> parse_json(std::string_view text) {
    auto v = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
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
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot open " + file.string() + " for writing");
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace talvero

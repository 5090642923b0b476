#include "common/json_form.h"

#include "platform/output_file.h"

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

using nlohmann::ordered_json;

// Builds the value the way nlohmann's own DOM parser does (a repeated member name
// keeps its first place and takes its last value), but finds a member name through
// a hash index once an object has more than a few members: ordered_json looks its
// members up one by one, which made an object of n members cost n²/2 comparisons to
// build (some 2 million for a manifest of 2,000 files).
class DomBuilder {
public:
    explicit DomBuilder(ordered_json& root) : root_(root) {}

    bool null() { return value(nullptr); }
    bool boolean(bool v) { return value(v); }
    bool number_integer(ordered_json::number_integer_t v) { return value(v); }
    bool number_unsigned(ordered_json::number_unsigned_t v) { return value(v); }
    bool number_float(ordered_json::number_float_t v, const std::string&) { return value(v); }
    bool string(std::string& v) { return value(std::move(v)); }
    bool binary(ordered_json::binary_t& v) { return value(std::move(v)); }

    bool start_object(std::size_t) {
        open_.push_back({value_slot(ordered_json::value_t::object), {}});
        return true;
    }
    bool key(std::string& name) {
        Open& top = open_.back();
        // The members as the vector they are kept in, in their order.
        auto& members = static_cast<ordered_json::object_t::Container&>(
            *top.value->get_ptr<ordered_json::object_t*>());
        if (top.index.empty() && members.size() < INDEX_FROM) {
            for (auto& member : members) {
                if (member.first == name) {
                    member_ = &member.second;
                    return true;
                }
            }
        } else {
            if (top.index.empty()) {
                for (std::size_t i = 0; i < members.size(); ++i) {
                    top.index.emplace(members[i].first, i);
                }
            }
            const auto [it, added] = top.index.try_emplace(name, members.size());
            if (!added) {
                member_ = &members[it->second].second;
                return true;
            }
        }
        members.emplace_back(std::move(name), nullptr);
        member_ = &members.back().second;
        return true;
    }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        open_.push_back({value_slot(ordered_json::value_t::array), {}});
        return true;
    }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

private:
    static constexpr std::size_t INDEX_FROM = 16;

    struct Open {
        ordered_json* value;
        std::unordered_map<std::string, std::size_t> index;  // of a large object only
    };

    template <class V>
    ordered_json* value_slot(V&& v) {
        if (open_.empty()) {
            root_ = ordered_json(std::forward<V>(v));
            return &root_;
        }
        ordered_json& parent = *open_.back().value;
        if (parent.is_array()) {
            auto& elements = *parent.get_ptr<ordered_json::array_t*>();
            elements.emplace_back(std::forward<V>(v));
            return &elements.back();
        }
        *member_ = ordered_json(std::forward<V>(v));
        return member_;
    }
    template <class V>
    bool value(V&& v) {
        value_slot(std::forward<V>(v));
        return true;
    }

    ordered_json& root_;
    std::vector<Open> open_;
    ordered_json* member_ = nullptr;
};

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
    ordered_json v;
    DomBuilder builder(v);
    if (!ordered_json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
    return v;
}

std::string text_member(const nlohmann::ordered_json& object, std::string_view name) {
    if (!object.is_object()) return {};
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::string member_text(const nlohmann::ordered_json& object, std::string_view name) {
    if (!object.is_object()) return {};
    const auto it = object.find(name);
    if (it == object.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    return it->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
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

// The portable-name rule. The Unicode tables (unicode_data.inc) are generated from
// the build machine's Unicode data by scripts/make-unicode-tables; the launcher
// carries them and asks no library of the OS, so every OS decides alike.
#include "update_verify/portable_names.h"

#include "log_text/log_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

namespace update_verify {

namespace {

struct Decomposition {
    char32_t cp;
    std::uint16_t offset;  // into DECOMPOSITION_POOL
    std::uint8_t length;
};
struct CombiningRange {
    char32_t first;
    char32_t last;
    std::uint8_t ccc;
};
struct SimpleFold {
    char32_t cp;
    char32_t folded;
};

#include "update_verify/unicode_data.inc"

constexpr char32_t HANGUL_S_BASE = 0xAC00;
constexpr char32_t HANGUL_L_BASE = 0x1100;
constexpr char32_t HANGUL_V_BASE = 0x1161;
constexpr char32_t HANGUL_T_BASE = 0x11A7;
constexpr char32_t HANGUL_V_COUNT = 21;
constexpr char32_t HANGUL_T_COUNT = 28;
constexpr char32_t HANGUL_S_COUNT = 19 * HANGUL_V_COUNT * HANGUL_T_COUNT;

constexpr std::string_view RESERVED_CHARS = "<>:\"|?*\\";

// Device names, letter case ignored; "¹", "²" and "³" written as UTF-8.
constexpr std::array<std::string_view, 32> DEVICE_NAMES = {
    "con",         "prn",         "aux",         "nul",         "conin$",      "conout$",
    "com0",        "com1",        "com2",        "com3",        "com4",        "com5",
    "com6",        "com7",        "com8",        "com9",        "lpt0",        "lpt1",
    "lpt2",        "lpt3",        "lpt4",        "lpt5",        "lpt6",        "lpt7",
    "lpt8",        "lpt9",        "com\xC2\xB9", "com\xC2\xB2", "com\xC2\xB3", "lpt\xC2\xB9",
    "lpt\xC2\xB2", "lpt\xC2\xB3",
};

std::uint8_t combining_class(char32_t cp) {
    const auto it =
        std::upper_bound(std::begin(COMBINING_CLASSES), std::end(COMBINING_CLASSES), cp,
                         [](char32_t v, const CombiningRange& r) { return v < r.first; });
    if (it == std::begin(COMBINING_CLASSES)) return 0;
    const CombiningRange& r = *(it - 1);
    return cp <= r.last ? r.ccc : 0;
}

char32_t simple_fold(char32_t cp) {
    const auto it = std::lower_bound(std::begin(SIMPLE_FOLDS), std::end(SIMPLE_FOLDS), cp,
                                     [](const SimpleFold& f, char32_t v) { return f.cp < v; });
    return it != std::end(SIMPLE_FOLDS) && it->cp == cp ? it->folded : cp;
}

// Appends the full canonical decomposition of cp (at most 4 characters).
void append_decomposed(std::u32string& out, char32_t cp) {
    if (cp >= HANGUL_S_BASE && cp < HANGUL_S_BASE + HANGUL_S_COUNT) {
        const char32_t s = cp - HANGUL_S_BASE;
        out += HANGUL_L_BASE + s / (HANGUL_V_COUNT * HANGUL_T_COUNT);
        out += HANGUL_V_BASE + (s % (HANGUL_V_COUNT * HANGUL_T_COUNT)) / HANGUL_T_COUNT;
        if (s % HANGUL_T_COUNT != 0) out += HANGUL_T_BASE + s % HANGUL_T_COUNT;
        return;
    }
    const auto it = std::lower_bound(std::begin(DECOMPOSITIONS), std::end(DECOMPOSITIONS), cp,
                                     [](const Decomposition& d, char32_t v) { return d.cp < v; });
    if (it == std::end(DECOMPOSITIONS) || it->cp != cp) {
        out += cp;
        return;
    }
    out.append(DECOMPOSITION_POOL + it->offset, it->length);
}

// NFD: every character decomposed, then each run of non-starters put in canonical
// order (a stable sort by combining class).
std::u32string nfd(std::u32string_view text) {
    std::u32string out;
    out.reserve(text.size() + text.size() / 2);
    for (const char32_t cp : text) append_decomposed(out, cp);
    for (std::size_t i = 0; i < out.size();) {
        if (combining_class(out[i]) == 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < out.size() && combining_class(out[end]) != 0) ++end;
        std::stable_sort(
            out.begin() + static_cast<std::ptrdiff_t>(i),
            out.begin() + static_cast<std::ptrdiff_t>(end),
            [](char32_t a, char32_t b) { return combining_class(a) < combining_class(b); });
        i = end;
    }
    return out;
}

// The code points of valid UTF-8; nullopt when it is not.
std::optional<std::u32string> decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = talvero::log_text::utf8_sequence(s, i);
        if (len == 0) return std::nullopt;
        const auto b0 = static_cast<unsigned char>(s[i]);
        char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        out += cp;
        i += len;
    }
    return out;
}

bool is_control(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The device a component names, if any: its part before the first dot, trailing
// spaces dropped, compared without letter case.
std::optional<std::string_view> device_named(std::string_view component) {
    std::string_view stem = component.substr(0, component.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    const std::string lower = ascii_lower(stem);
    for (const auto device : DEVICE_NAMES) {
        if (lower == device) return device;
    }
    return std::nullopt;
}

std::string hex_of(char32_t cp) {
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(cp));
    return text;
}

std::optional<std::string> component_fault(std::string_view component) {
    if (component.empty() || component == "." || component == "..") {
        return "has an empty, \".\" or \"..\" component";
    }
    if (component.size() > MAX_COMPONENT_BYTES) {
        return "has a component longer than " + std::to_string(MAX_COMPONENT_BYTES) + " bytes";
    }
    if (component.back() == '.' || component.back() == ' ') {
        return "has a component that ends with a dot or a space";
    }
    if (const auto device = device_named(component)) {
        return "has a component that names the device \"" + std::string(*device) + "\"";
    }
    return std::nullopt;
}

// One node of the tree of names: a folder or a file, under the name first seen.
struct Node {
    std::size_t name_index;  // the name that brought it
    std::string text;        // the component as that name wrote it
    bool is_file;
};

std::vector<std::string_view> components_of(std::string_view name) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t slash = name.find('/', start);
        parts.push_back(name.substr(start, slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

// Two names of the map that one file system would take for the same file or
// folder. Each component's key is looked up among the children of its folder, so
// the work and memory grow with the total length of the names, whatever their depth.
std::optional<NameFault> collision_fault(std::span<const std::string> names) {
    std::map<std::pair<std::size_t, std::u32string>, std::size_t> children;
    std::vector<Node> nodes;
    for (std::size_t n = 0; n < names.size(); ++n) {
        const std::vector<std::string_view> parts = components_of(names[n]);
        std::size_t parent = SIZE_MAX;
        for (std::size_t k = 0; k < parts.size(); ++k) {
            const bool is_file = k + 1 == parts.size();
            // Each name was checked on its own first, so it decodes.
            std::u32string key = caseless_key(decode(parts[k]).value_or(std::u32string()));
            const auto [it, inserted] =
                children.try_emplace({parent, std::move(key)}, nodes.size());
            if (inserted) {
                nodes.push_back({n, std::string(parts[k]), is_file});
                parent = it->second;
                continue;
            }
            const Node& seen = nodes[it->second];
            const std::string& other = names[seen.name_index];
            if (seen.text != parts[k]) {
                return NameFault{names[n], "is taken for „" + other +
                                               "” by a file system that ignores letter case "
                                               "or normalises names"};
            }
            if (seen.is_file || is_file) {
                return NameFault{names[n], "is a file and a folder at once with „" + other + "”"};
            }
            parent = it->second;
        }
    }
    return std::nullopt;
}

}  // namespace

std::u32string caseless_key(std::u32string_view text) {
    // ASCII is its own decomposition, and folds A-Z alone (to a-z).
    if (std::all_of(text.begin(), text.end(), [](char32_t cp) { return cp < 0x80; })) {
        std::u32string folded(text);
        for (char32_t& cp : folded) {
            if (cp >= U'A' && cp <= U'Z') cp += U'a' - U'A';
        }
        return folded;
    }
    std::u32string folded = nfd(text);
    for (char32_t& cp : folded) cp = simple_fold(cp);
    return nfd(folded);
}

std::size_t utf16_units(std::string_view utf8) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t len = std::max<std::size_t>(1, talvero::log_text::utf8_sequence(utf8, i));
        units += len == 4 ? 2 : 1;
        i += len;
    }
    return units;
}

std::optional<std::string> name_fault(std::string_view name) {
    const std::optional<std::u32string> cps = decode(name);
    if (!cps) return "is not UTF-8";
    for (const char32_t cp : *cps) {
        if (is_control(cp)) return "holds the control character " + hex_of(cp);
        if (cp < 0x80 && RESERVED_CHARS.find(static_cast<char>(cp)) != std::string_view::npos) {
            return "holds the character '" + std::string(1, static_cast<char>(cp)) + "'";
        }
    }
    for (const std::string_view component : components_of(name)) {
        if (auto fault = component_fault(component)) return fault;
    }
    return std::nullopt;
}

std::optional<NameFault> names_fault(std::span<const std::string> names) {
    for (const std::string& name : names) {
        if (auto reason = name_fault(name)) return NameFault{name, std::move(*reason)};
    }
    return collision_fault(names);
}

std::optional<NameFault> publishing_fault(std::span<const std::string> names) {
    if (auto fault = names_fault(names)) return fault;
    for (const std::string& name : names) {
        if (utf16_units(name) > MAX_PUBLISHED_PATH_UNITS) {
            return NameFault{name, "is longer than " + std::to_string(MAX_PUBLISHED_PATH_UNITS) +
                                       " characters, too long for a Windows install folder"};
        }
    }
    return std::nullopt;
}

bool portable_file_map(const nlohmann::ordered_json& files) {
    if (!files.is_object()) return false;
    std::vector<std::string> names;
    names.reserve(files.size());
    for (const auto& item : files.items()) names.push_back(item.key());
    return !names_fault(names);
}

}  // namespace update_verify

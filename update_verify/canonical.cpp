// The canonical bytes a manifest signature covers: compact JSON, object members
// sorted by name in byte order (which for UTF-8 is code-point order) at every depth.
// Each name and each scalar is written by nlohmann's default dump(): no white space,
// only the quotation mark, the backslash and characters below U+0020 escaped (\b \f
// \n \r \t, the rest as \u00xx in lower case), everything else as raw UTF-8; its
// strict error handler throws for a string that is not valid UTF-8. The members are
// sorted in place of a copy of the object into an ordered container, which for a
// signed map of 2,000 files cost as much as the writing.
#include "update_verify/update_verify.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace update_verify {

namespace {

using nlohmann::ordered_json;

void write_canonical(const ordered_json& value, std::string& out) {
    if (value.is_object()) {
        using Member = ordered_json::object_t::value_type;
        std::vector<const Member*> members;
        members.reserve(value.size());
        for (const Member& member : *value.get_ptr<const ordered_json::object_t*>()) {
            members.push_back(&member);
        }
        std::sort(members.begin(), members.end(),
                  [](const Member* a, const Member* b) { return a->first < b->first; });
        out += '{';
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i != 0) out += ',';
            out += ordered_json(members[i]->first).dump();
            out += ':';
            write_canonical(members[i]->second, out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const ordered_json& element : value) {
            if (!first) out += ',';
            first = false;
            write_canonical(element, out);
        }
        out += ']';
    } else {
        out += value.dump();
    }
}

}  // namespace

std::string canonical_bytes(const nlohmann::ordered_json& files) {
    std::string out;
    write_canonical(files, out);
    return out;
}

}  // namespace update_verify

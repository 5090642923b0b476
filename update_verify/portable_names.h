// The names a signed file map may hold: only names that every OS the launcher runs
// on can hold as written, each as a file of its own. The publisher refuses to sign
// any other, and the launcher refuses a manifest that holds one.
//
// A name is a relative path with "/" between its components, in UTF-8. It is
// refused when it is not UTF-8; begins with "/" or has an empty, "." or ".."
// component; holds one of < > : " | ? * \ or a control character (general
// category Cc); has a component that ends with a dot or a space, whose part before
// its first dot (trailing spaces ignored) is a device name (con, prn, aux, nul,
// com0-com9, lpt0-lpt9, com¹²³, lpt¹²³, conin$, conout$; letter case ignored, so
// "CON.txt" and "aux.tar.gz" too), or that is longer than MAX_COMPONENT_BYTES.
//
// Two names of one map are refused together when a file system that ignores letter
// case or normalises names would take them, or a folder of one of them, for the
// same: equal under canonical caseless matching (NFD, simple case folding, NFD
// again; Unicode's own tables, carried as source), which holds for two names equal
// after NFC normalisation and for two names equal after case folding. So is a name
// that is also a folder of another ("a.py" and "a.py/b.py").
//
// The length of the whole path depends on the folder it lands in: the launcher
// checks it against the OS's limit where it knows that folder, and the publisher
// holds every name to MAX_PUBLISHED_PATH_UNITS.
//
// None of these throws for any input; each is bounded by the size of its input.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace update_verify {

// No OS the launcher runs on holds a longer component (Linux counts bytes, Windows
// UTF-16 units, never more than the bytes).
inline constexpr std::size_t MAX_COMPONENT_BYTES = 255;

// The publisher's bound on a name, in UTF-16 units: what is left of Windows'
// 259-character path for the name once a long profile folder, the install folder,
// the download staging folder and a download's temporary suffix are taken off.
inline constexpr std::size_t MAX_PUBLISHED_PATH_UNITS = 160;

// Why a name (or two names together) cannot be held everywhere. name is the
// refused name as it stands; reason is an English sentence fragment ("holds the
// character ':'"), naming the other name of a pair.
struct NameFault {
    std::string name;
    std::string reason;
};

// The first fault of one name on its own; nullopt when it has none.
std::optional<std::string> name_fault(std::string_view name);

// The first fault among the names of a map, in their order: a name's own fault,
// then two names that would be taken for the same.
std::optional<NameFault> names_fault(std::span<const std::string> names);

// names_fault, then a name longer than MAX_PUBLISHED_PATH_UNITS.
std::optional<NameFault> publishing_fault(std::span<const std::string> names);

// True when the member names of `files` (a JSON object) have no fault.
bool portable_file_map(const nlohmann::ordered_json& files);

// The comparison key of canonical caseless matching, exposed for its tests.
std::u32string caseless_key(std::u32string_view text);

// The number of UTF-16 units of a UTF-8 text (an invalid byte counts as one).
std::size_t utf16_units(std::string_view utf8);

}  // namespace update_verify

// The launcher's own JSON form: one line, members in the record's order, ", "
// between members and ": " after each name, every character outside ASCII as a
// lower-case \u escape (surrogate pairs beyond U+FFFF), no final line break.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace talvero {

std::string to_launcher_json(const nlohmann::ordered_json& value);

// The deepest nesting of arrays and objects a JSON text from outside may have. The
// launcher's own forms need fewer than 8 levels; a deeper text counts as not JSON, so
// nothing that walks a parsed value recurses further than this.
inline constexpr int MAX_JSON_DEPTH = 64;

// Parses UTF-8 JSON text; std::nullopt when it is not JSON or nests deeper than
// MAX_JSON_DEPTH.
std::optional<nlohmann::ordered_json> parse_json(std::string_view text);

// The member's text when the value is an object whose member `name` is text; the
// empty text when it is not an object, the member is absent or not text.
std::string text_member(const nlohmann::ordered_json& object, std::string_view name);

// A member as a message shows it: text as it stands, any other value as its compact
// JSON (bytes that are not UTF-8 replaced), and "" when it is absent or `object` is not
// an object.
std::string member_text(const nlohmann::ordered_json& object, std::string_view name);

// Reads a whole file as JSON; std::nullopt when it is missing, unreadable or not JSON
// (parse_json's rule).
std::optional<nlohmann::ordered_json> read_json_file(const std::filesystem::path& file);

// Opens the file for writing, empties it and writes the value in the launcher's
// form in one go (no temporary file). Throws on failure.
void write_json_file_in_place(const std::filesystem::path& file,
                              const nlohmann::ordered_json& value);

}  // namespace talvero

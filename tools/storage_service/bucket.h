// A folder served as a bucket: every regular file below the root is an object
// whose name is its relative path with "/" between components.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace storage_service {

class Bucket {
public:
    Bucket(std::string name, std::filesystem::path root);

    const std::string& name() const { return name_; }

    // The file of an object; std::nullopt when the name is not a plain relative
    // path (empty, absolute, "." or ".." components, backslashes, NUL) or no regular
    // file has that name. Names never reach outside the root.
    std::optional<std::filesystem::path> object_file(std::string_view object_name) const;

    struct Page {
        std::vector<std::string> names;
        std::string next_token;  // empty on the last page
    };

    // One page of the names under prefix, at any depth, in byte order. The token
    // is opaque (base64url of the last name of the previous page); an unreadable
    // token starts from the beginning. The folder is read afresh for each page.
    Page list(std::string_view prefix, std::string_view page_token, std::size_t page_size) const;

private:
    std::string name_;
    std::filesystem::path root_;
};

}  // namespace storage_service

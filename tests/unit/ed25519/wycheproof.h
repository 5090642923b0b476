// The Wycheproof EdDSA verification cases (tests/data/wycheproof/ed25519_test.json).
#pragma once

#include "openssl_ed25519.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ed25519_test {

struct WycheproofCase {
    int id;
    std::string comment;
    std::string pub_hex, msg_hex, sig_hex;
    bool valid;
};

// Flattens the groups into one list, copying each group's key into its cases. Every field is read
// with at(), which throws on a missing one, so a file of another layout cannot yield half-filled
// cases.
inline std::vector<WycheproofCase> load_wycheproof() {
    std::ifstream in(TALVERO_WYCHEPROOF_ED25519);
    if (!in) throw std::runtime_error("cannot open " TALVERO_WYCHEPROOF_ED25519);
    const auto doc = nlohmann::json::parse(in);
    std::vector<WycheproofCase> cases;
    for (const auto& group : doc.at("testGroups")) {
        const std::string pub = group.at("publicKey").at("pk");
        for (const auto& t : group.at("tests")) {
            // Only the exact word "valid" counts as acceptance; any other result means the
            // verifier must refuse.
            cases.push_back({t.at("tcId").get<int>(), t.at("comment").get<std::string>(), pub,
                             t.at("msg").get<std::string>(), t.at("sig").get<std::string>(),
                             t.at("result").get<std::string>() == "valid"});
        }
    }
    // Without this count, a list that came out short or empty would let the test pass having
    // checked less.
    if (cases.size() != doc.at("numberOfTests").get<std::size_t>())
        throw std::runtime_error("Wycheproof file: case count differs from numberOfTests");
    return cases;
}

}  // namespace ed25519_test

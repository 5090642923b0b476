// The certificates TLS trusts: the system store plus one extra CA file (the
// deployment's ca_bundle). curl's CAINFO replaces the system store rather than
// adding to it, so both are joined into one PEM text handed over as a blob.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace talvero::net {

struct TrustSet {
    // The system bundle followed by the extra file's text.
    std::string pem;
    // Where the extra file's text begins in pem.
    std::size_t extra_begin = 0;
    // The directory in which the system bundle's certificates also lie under their
    // hashed subject names (curl's CA path), so that a store can look up the one a
    // chain needs instead of parsing all of them; empty where there is none.
    std::string system_dir;
};

// The system bundle and the PEM text of extra_ca_file. Built once and kept until
// the file's path, size or modification time changes. Throws TransportError
// (connect) when the extra file cannot be read: a launcher told to trust a CA it
// cannot load would otherwise fail every handshake with a less clear error.
std::shared_ptr<const TrustSet> trust_store_with(const std::string& extra_ca_file);

}  // namespace talvero::net

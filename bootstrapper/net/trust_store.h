// The certificates TLS trusts: the system store plus one extra CA file (the
// deployment's ca_bundle). curl's CAINFO replaces the system store rather than
// adding to it, so both are joined into one PEM text handed over as a blob.
#pragma once

#include <memory>
#include <string>

namespace talvero::net {

// The system bundle followed by the PEM text of extra_ca_file. Built once and kept
// until the file's path, size or modification time changes. Throws TransportError
// (connect) when the extra file cannot be read: a launcher told to trust a CA it
// cannot load would otherwise fail every handshake with a less clear error.
std::shared_ptr<const std::string> trust_store_with(const std::string& extra_ca_file);

}  // namespace talvero::net

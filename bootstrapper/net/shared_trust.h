// Trusted certificates parsed once for the process. Handed to curl as a blob, a
// bundle of the system's roots (about 150 certificates) is parsed again for every
// connection, some 50 ms each; where the TLS library lets one parsed store serve
// every connection (OpenSSL), the text is parsed once and each connection shares it.
// Where the system's roots also lie in a CA directory, the store parses only the
// extra file's and looks a system root up there by its subject when a chain needs
// it: the same certificates are trusted, without parsing some 150 of them (about
// 40 ms with OpenSSL 3) before the first connection.
#pragma once

#include "net/trust_store.h"

#include <memory>

#include <curl/curl.h>

namespace talvero::net {

// Makes `trust` the only certificates `curl`'s connections trust, through one store
// made from it once (and kept for the process). False, with nothing changed, where
// the TLS library has no such store, for a set other than the first one the process
// shared (the deployment's, in a launcher) and for a set without a certificate: the
// caller then hands the text over as a blob.
bool share_parsed_trust(CURL* curl, const std::shared_ptr<const TrustSet>& trust);

}  // namespace talvero::net

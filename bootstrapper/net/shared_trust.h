// Trusted certificates parsed once for the process. Handed to curl as a blob, a
// bundle of the system's roots (about 150 certificates) is parsed again for every
// connection, some 50 ms each; where the TLS library lets one parsed store serve
// every connection (OpenSSL), the text is parsed once and each connection shares it.
#pragma once

#include <memory>
#include <string>

#include <curl/curl.h>

namespace talvero::net {

// Makes `pem` the only certificates `curl`'s connections trust, through one store
// parsed from it once (and kept for the process). False, with nothing changed,
// where the TLS library has no such store, for a text other than the first one the
// process shared (the deployment's, in a launcher) and for a text without a
// certificate: the caller then hands the text over as a blob.
bool share_parsed_trust(CURL* curl, const std::shared_ptr<const std::string>& pem);

}  // namespace talvero::net

#include "net/shared_trust.h"

namespace talvero::net {

// Schannel checks each chain against the certificates curl hands it: there is no
// store of ours to share.
bool share_parsed_trust(CURL*, const std::shared_ptr<const TrustSet>&) {
    return false;
}

}  // namespace talvero::net

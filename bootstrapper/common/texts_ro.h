// The security log's lines, in Romanian, word for word (each goes in after the
// prefix "bootstrapper: ").
#pragma once

namespace talvero::texts {

// The application manifest's delivery identity and whole-delivery signatures.
inline constexpr const char* LOG_META_BAD =
    "manifest cu semnătură de VERSIUNE invalidă — update refuzat";
inline constexpr const char* LOG_META_ABSENT =
    "manifest fără semnătură de versiune (deploy vechi) — fără apărare la retrogradare";
inline constexpr const char* LOG_DELIVERY_BAD =
    "manifest cu semnătură de LIVRARE invalidă — update refuzat";

}  // namespace talvero::texts

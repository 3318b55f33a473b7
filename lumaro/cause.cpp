/*
 * Turns a failure cause into a specific name and a broad class by indexing one constant table with
 * the enumerator's numeric value, so a row's position alone ties it to its cause.
 */
#include "lumaro/cause.h"

#include <array>

namespace lumaro {
namespace {

// Both views point at string literals, so what the lookups return stays valid for the whole run.
struct CauseNames {
  std::string_view Name;
  std::string_view Class;
};

// In the order of the enum.
constexpr std::array<CauseNames, causeCount> names{{
    {"none", "none"},
    {"invalid_url", "client"},
    {"url_too_long", "client"},
    {"resolve", "network"},
    {"connect_refused", "network"},
    {"connect_timeout", "network"},
    {"tls", "network"},
    {"guarded_address", "policy"},
    {"redirect_limit", "upstream"},
    {"bad_redirect", "upstream"},
    {"upstream_status", "upstream"},
    {"bad_answer", "upstream"},
    {"upstream_silent", "upstream"},
    {"upstream_head_too_large", "upstream"},
    {"closed_early", "upstream"},
    {"bad_gzip", "upstream"},
    {"never_fits", "service"},
    {"abandoned", "client"},
    {"transfer", "service"},
    {"webp_container", "image"},
    {"webp_decode", "image"},
    {"png_encode", "image"},
    {"invalid_request", "client"},
    {"bad_request", "client"},
    {"not_found", "client"},
    {"body_too_large", "client"},
    {"head_too_large", "client"},
    {"memory_short", "service"},
    {"internal", "service"},
    {"client_deadline", "client"},
    {"shed", "service"},
    {"client_left", "client"},
}};

}  // namespace

// The cause must be a declared enumerator, as the index is not checked. Cause::resolve has the
// value 3 and so picks the fourth row.
std::string_view causeName(Cause cause) { return names[static_cast<std::size_t>(cause)].Name; }

std::string_view causeClass(Cause cause) { return names[static_cast<std::size_t>(cause)].Class; }

}  // namespace lumaro

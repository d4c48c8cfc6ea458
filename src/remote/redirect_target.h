#pragma once
// Where a redirect leads: the "Location" of an answer resolved against the request's URL.
#include <string>

#include "remote/url.h"

namespace zubremote {

// Resolves `location` (absolute, network-path, absolute-path, relative-path or query-only, with "."
// and ".." segments removed and its fragment dropped) against `base`. False for a location that is
// not http or https, that holds control bytes, or whose URL is not valid.
bool ResolveRedirect(const URL& base, const std::string& location, URL& out);

// Same scheme, host (without regard to case) and port.
bool SameOrigin(const URL& a, const URL& b);

}  // namespace zubremote

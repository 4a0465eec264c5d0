#pragma once
// A value as one URL path segment: unreserved bytes kept, every other byte as %XX, so that no
// value can reach another path or the query of the address it is put in.
#include <string>
#include <string_view>

namespace web {

std::string PathSegmentEscape(std::string_view s);

}  // namespace web

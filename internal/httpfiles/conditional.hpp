// Conditional requests for a resource that has a modification time but no
// entity tag, as a static file here is: If-Match, If-Unmodified-Since,
// If-None-Match, If-Modified-Since and If-Range.
//
// Without an entity tag only "*" matches a list of tags, weak or strong;
// dates compare to the second, and a date that does not parse, or a file
// without a time, makes its condition count as absent. The order is the
// one HTTP prescribes: If-Match (or, without it, If-Unmodified-Since)
// first, then If-None-Match (or, without it, If-Modified-Since, only for
// GET and HEAD).
#pragma once

#include <ctime>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/core/http.hpp"

namespace veskarine::httpfiles {

enum class Precondition {
  Proceed,      // answer the request as usual
  NotModified,  // answer 304 Not Modified
  Failed,       // answer 412 Precondition Failed
};

// What the conditional header fields of r say about a resource last
// modified at mtime (none when it carries no time).
Precondition CheckPreconditions(const core::http::Request& r, std::optional<std::time_t> mtime);

// Whether the Range header of a GET or HEAD is to be honoured: when r has
// an If-Range, only if it names the resource's own version, i.e. is a date
// equal to mtime (an entity tag never is, as the resource has none).
// Other methods do not look at If-Range.
bool RangeApplies(const core::http::Request& r, std::optional<std::time_t> mtime);

// The entity tag at the start of s after optional white space ("text" or
// W/"text") and what follows it; an empty tag when s does not start with
// one. Visible for its tests.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s);

// Whether a list of entity tags (If-Match, If-None-Match) matches a
// resource without an entity tag: true only when "*" is reached before the
// end or an element that is not a tag. Visible for its tests.
bool listMatchesNoETag(std::string_view list);

}  // namespace veskarine::httpfiles

#pragma once
// RFC 3339 date-time text of the cache encodings ("modTime", "age").
//
// Written: "2006-01-02T15:04:05" in the time's own zone, then "." and the
// nanoseconds with trailing zeros cut (only when not zero), then "Z" for
// offset 0 or "+hh:mm" / "-hh:mm" (the offset's seconds are dropped).
// Years outside 0..9999 and offsets of 24 hours or more cannot be written.
//
// Read: exactly that shape with 1 to 9 fraction digits, "Z" or "±hh:mm";
// month, day (for its month and year), hour 0..23, minute and second 0..59
// are checked. The result carries the written offset (0 for "Z").
//
// Thread-safety: every function is reentrant.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace site::filesystem {

// Appends the text of `t` to `out`; on failure appends nothing and returns
// why.
base::Error AppendTimeText(std::string& out, const base::Time& t);

// The time written in `text`, or nullopt when it is not such a text.
std::optional<base::Time> ParseTimeText(std::string_view text);

}  // namespace site::filesystem

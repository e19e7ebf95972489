#pragma once
// The byte-level reading of a GET reply in the two forms the client reads
// itself, without hiredis: a bulk string ("$<n>\r\n", n bytes, "\r\n") and
// a nil ("$-1\r\n"). Internal to the valkey package; exposed for its tests
// and fuzz target.
//
// Thread-safety: pure functions of their arguments.

#include <cstddef>
#include <string_view>

namespace site::valkey::internal {

// The bulk-string lengths read here; anything longer goes through hiredis
// (the server's own limit is 512 MiB).
inline constexpr size_t kMaxDirectBulk = 512u * 1024 * 1024;
// How far the header line's "\r" is looked for: "$536870912\r\n" and room
// to spare. A header without "\r" in its first kMaxBulkHeader bytes is not
// one of ours.
inline constexpr size_t kMaxBulkHeader = 16;

enum class GetReplyForm {
  kNeedMore,  // the header line is not all in yet; nothing is decided
  kNil,       // "$-1\r\n"
  kBulk,      // a bulk string's header; see GetReplyHead
  kHiredis,   // not a form read here (an error, another type, a header of
              // an unusual form): to be read by hiredis, from the same byte
};

struct GetReplyHead {
  GetReplyForm form = GetReplyForm::kNeedMore;
  // kNil, kBulk: the header line's bytes, its "\r\n" included; a bulk
  // string's value starts at this offset.
  size_t offset = 0;
  // kBulk: the value's length, at most kMaxDirectBulk.
  size_t length = 0;
  // kNil, kBulk: the reply's bytes in all: offset for a nil, offset +
  // length + 2 for a bulk string (its value and the "\r\n" after it, which
  // is skipped unread, as hiredis does).
  size_t consumed = 0;
};

// Reads the start of `in`, the bytes received so far of one reply, as the
// reply to a GET. kBulk comes as soon as the header line is in: the value
// is all there when consumed <= in.size(). Never reads past in.size(), nor
// past the first kMaxBulkHeader + 1 bytes. Once the answer is not
// kNeedMore, the same answer comes for every longer input with the same
// start, so it does not depend on how the bytes arrive.
//
// Accepted headers: "$", then "-1" or a length in decimal without sign or
// leading zero (a lone "0" is the empty value), then "\r\n". Anything else
// starting at in[0] is kHiredis.
GetReplyHead ParseGetReplyHead(std::string_view in);

}  // namespace site::valkey::internal

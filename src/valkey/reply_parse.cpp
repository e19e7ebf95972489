/*
 * Classifies a GET reply by its header line alone: a bulk string, a nil, not enough bytes yet, or
 * anything else, which is marked kHiredis.
 */
#include "valkey/reply_parse.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

namespace site::valkey::internal {

GetReplyHead ParseGetReplyHead(std::string_view in) {
  GetReplyHead head;
  if (in.empty()) return head;  // kNeedMore
  const char* line = in.data();
  if (line[0] != '$') {
    head.form = GetReplyForm::kHiredis;
    return head;
  }
  const size_t scan = std::min(in.size(), kMaxBulkHeader);
  const void* cr = std::memchr(line, '\r', scan);
  if (cr == nullptr) {
    // A shorter input without "\r" may still grow into a header, so it stays kNeedMore.
    if (scan == kMaxBulkHeader) head.form = GetReplyForm::kHiredis;
    return head;
  }
  const size_t line_len =
      static_cast<size_t>(static_cast<const char*>(cr) - line);
  if (line_len + 1 >= in.size()) return head;  // the "\n" is not in yet
  if (line[line_len + 1] != '\n') {
    head.form = GetReplyForm::kHiredis;
    return head;
  }
  const std::string_view digits(line + 1, line_len - 1);
  if (digits == "-1") {
    head.form = GetReplyForm::kNil;
    head.offset = head.consumed = line_len + 2;
    return head;
  }
  size_t len = 0;
  auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), len);
  // from_chars stops at the first non-digit, so "12x" yields 12 and only the end check refuses it;
  // "0" passes, "05" does not.
  if (digits.empty() || ec != std::errc() ||
      end != digits.data() + digits.size() || len > kMaxDirectBulk ||
      (digits.size() > 1 && digits[0] == '0')) {
    head.form = GetReplyForm::kHiredis;
    return head;
  }
  head.form = GetReplyForm::kBulk;
  head.offset = line_len + 2;
  head.length = len;
  // "$5\r\nhello\r\n" gives offset 4, length 5, consumed 11. The body's arrival is not checked, so
  // consumed may exceed in.size().
  head.consumed = line_len + 2 + len + 2;
  return head;
}

}  // namespace site::valkey::internal

// Reads arbitrary bytes as a stream of GET replies with ParseGetReplyHead,
// the way the client reads its socket buffer: each reply from where the
// last one ended, until one is not in yet or is left to hiredis. Checks
// that every answer stays inside the bytes given, that the answers are the
// same however the stream arrives (whole, a byte at a time, or in chunks
// drawn from the first byte), and that a reply read here is one hiredis
// reads the same way, with the same value and length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <hiredis/hiredis.h>

#include "valkey/reply_parse.h"

namespace {

using site::valkey::internal::GetReplyForm;
using site::valkey::internal::GetReplyHead;
using site::valkey::internal::kMaxBulkHeader;
using site::valkey::internal::kMaxDirectBulk;
using site::valkey::internal::ParseGetReplyHead;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Parses `in` from a heap block of exactly its size, so that a read past
// its end is caught by AddressSanitizer.
GetReplyHead ParseExact(std::string_view in) {
  std::unique_ptr<char[]> block(new char[in.size() + (in.empty() ? 1 : 0)]);
  if (!in.empty()) std::memcpy(block.get(), in.data(), in.size());
  return ParseGetReplyHead(std::string_view(block.get(), in.size()));
}

bool Same(const GetReplyHead& a, const GetReplyHead& b) {
  return a.form == b.form && a.offset == b.offset && a.length == b.length &&
         a.consumed == b.consumed;
}

// What one answer says of the bytes `in` it was given.
void CheckAnswer(std::string_view in, const GetReplyHead& h) {
  switch (h.form) {
    case GetReplyForm::kNeedMore:
      // Past the header's longest form, something is decided.
      Check(in.size() <= kMaxBulkHeader);
      Check(h.offset == 0 && h.length == 0 && h.consumed == 0);
      break;
    case GetReplyForm::kHiredis:
      Check(!in.empty());
      Check(h.offset == 0 && h.length == 0 && h.consumed == 0);
      break;
    case GetReplyForm::kNil:
      Check(in.substr(0, h.offset) == "$-1\r\n");
      Check(h.length == 0 && h.consumed == h.offset);
      break;
    case GetReplyForm::kBulk:
      // The header is in, and is "$", digits, "\r\n".
      Check(h.offset >= 4 && h.offset <= kMaxBulkHeader + 1);
      Check(h.offset <= in.size());
      Check(in[0] == '$' && in.substr(h.offset - 2, 2) == "\r\n");
      for (size_t i = 1; i + 2 < h.offset; ++i) {
        Check(in[i] >= '0' && in[i] <= '9');
      }
      Check(h.length <= kMaxDirectBulk);
      Check(h.consumed == h.offset + h.length + 2);
      break;
  }
}

// A reply read here, as hiredis reads the same bytes: exactly `consumed`
// of them make one reply, a nil or a string with the same value.
void CheckAgainstHiredis(std::string_view in, const GetReplyHead& h) {
  redisReader* reader = redisReaderCreate();
  Check(reader != nullptr);
  void* reply = nullptr;
  Check(redisReaderFeed(reader, in.data(), h.consumed - 1) == REDIS_OK);
  Check(redisReaderGetReply(reader, &reply) == REDIS_OK && reply == nullptr);
  Check(redisReaderFeed(reader, in.data() + h.consumed - 1, 1) == REDIS_OK);
  Check(redisReaderGetReply(reader, &reply) == REDIS_OK && reply != nullptr);
  const redisReply* r = static_cast<const redisReply*>(reply);
  if (h.form == GetReplyForm::kNil) {
    Check(r->type == REDIS_REPLY_NIL);
  } else {
    Check(r->type == REDIS_REPLY_STRING);
    Check(std::string_view(r->str, r->len) == in.substr(h.offset, h.length));
  }
  freeReplyObject(reply);
  redisReaderFree(reader);
}

// One step of reading the stream: a reply, or how the reading stopped.
struct Step {
  GetReplyHead head;
  std::string value;  // kBulk with its value in
  bool operator==(const Step& o) const {
    return Same(head, o.head) && value == o.value;
  }
};

// The stream read as the client reads its buffer, with the bytes coming in
// chunks of the sizes `next_chunk` gives (all at once for 0).
template <typename NextChunk>
std::vector<Step> ReadStream(std::string_view stream, NextChunk next_chunk,
                             bool check) {
  std::vector<Step> steps;
  size_t arrived = 0, pos = 0;
  auto more = [&] {
    if (arrived == stream.size()) return false;
    size_t n = next_chunk();
    if (n == 0 || n > stream.size() - arrived) n = stream.size() - arrived;
    arrived += n;
    return true;
  };
  more();
  for (;;) {
    const std::string_view in = stream.substr(pos, arrived - pos);
    const GetReplyHead h = ParseExact(in);
    if (check) CheckAnswer(in, h);
    if (h.form == GetReplyForm::kNeedMore) {
      if (more()) continue;
      steps.push_back({h, {}});
      return steps;
    }
    if (h.form == GetReplyForm::kBulk && h.consumed > in.size()) {
      // The client waits for the rest of the value without reading the
      // header again; the header is read again once the value is in.
      while (arrived - pos < h.consumed && more()) {
      }
      if (arrived - pos >= h.consumed) {
        Check(Same(ParseExact(stream.substr(pos, arrived - pos)), h));
        continue;
      }
      steps.push_back({h, {}});
      return steps;
    }
    if (h.form == GetReplyForm::kHiredis) {
      steps.push_back({h, {}});
      return steps;
    }
    if (check) CheckAgainstHiredis(in, h);
    steps.push_back({h, std::string(in.substr(h.offset, h.length))});
    pos += h.consumed;
  }
}

// Once an answer is given for the start of a reply, every longer start
// gives it too (all answers are decided within kMaxBulkHeader + 1 bytes).
void CheckPrefixes(std::string_view in) {
  const GetReplyHead whole = ParseExact(in);
  bool decided = false;
  GetReplyHead first;
  for (size_t n = 0; n <= in.size() && n <= kMaxBulkHeader + 2; ++n) {
    const GetReplyHead h = ParseExact(in.substr(0, n));
    if (decided) {
      Check(Same(h, first));
    } else if (h.form != GetReplyForm::kNeedMore) {
      decided = true;
      first = h;
    }
  }
  if (decided) Check(Same(whole, first));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint32_t state = 0x9e3779b9u ^ data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1,
                                size - 1);

  const std::vector<Step> whole = ReadStream(
      stream, [] { return size_t{0}; }, true);
  for (size_t i = 0, pos = 0; i < whole.size();
       pos += whole[i].head.consumed, ++i) {
    CheckPrefixes(stream.substr(pos));
  }
  const std::vector<Step> bytewise = ReadStream(
      stream, [] { return size_t{1}; }, false);
  Check(bytewise == whole);
  const std::vector<Step> chunked = ReadStream(
      stream,
      [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return size_t{1} + state % 24;
      },
      true);
  Check(chunked == whole);
  return 0;
}

// Fuzzes the server's request parser against Beast's own message parser,
// fed the same bytes in the same pieces.
// Input: one byte for the body cap (0-255), one for the piece size (1-64),
// then the bytes of one request.
//
// Invariants: both parsers consume the same bytes and fail alike; a parsed
// request has the same method, target, version and fields (names
// canonical, the values of each name in order), its first `cap` body
// bytes, the body's length in all, and the same count of Host fields and
// first Expect value. Where the server's parser refuses a Transfer-Encoding
// other than plain "chunked", Beast's must have seen such a field.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http.hpp>

#include "http/http.h"
#include "http/request_parser.h"

namespace bhttp = boost::beast::http;
using site::http::Header;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string_view View(boost::beast::string_view s) {
  return {s.data(), s.size()};
}

// Beast's string body, except that its reader keeps only what arrives: the
// stock reader reserves the declared length up front, which aborts on a
// Content-Length beyond what memory holds. A length beyond what a string
// can hold at all is refused, as the stock reader refuses it.
struct GrowingBody {
  using value_type = std::string;
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length,
              boost::beast::error_code& ec) {
      ec = {};
      if (length && *length > body_.max_size()) {
        ec = bhttp::error::buffer_overflow;
      }
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers,
                    boost::beast::error_code& ec) {
      ec = {};
      size_t n = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      return n;
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// Whether Beast's message holds a Transfer-Encoding other than the one
// coding "chunked" (over all its fields; empty list elements do not count).
bool OtherCoding(const bhttp::request<GrowingBody>& msg) {
  std::vector<std::string_view> codings;
  for (const auto& f : msg) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    site::http::AnyListElement(View(f.value()), [&](std::string_view t) {
      codings.push_back(t);
      return false;
    });
  }
  return !(codings.size() == 1 &&
           site::http::AsciiEqualFold(codings[0], "chunked"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t cap = data[0];
  const size_t piece = 1 + data[1] % 64;
  const std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);

  site::http::Request req;
  site::http::internal::RequestParser ours(req, cap);
  bhttp::request_parser<GrowingBody> theirs;
  for (bhttp::basic_parser<true>* p :
       {static_cast<bhttp::basic_parser<true>*>(&ours),
        static_cast<bhttp::basic_parser<true>*>(&theirs)}) {
    p->header_limit(8192);
    p->body_limit(boost::none);
    p->eager(true);
  }

  std::string pending;
  size_t at = 0;
  boost::beast::error_code ec1, ec2;
  while (!ours.is_done()) {
    if (at < in.size()) {
      pending.append(in.substr(at, piece));
      at += piece;
    }
    ec1 = {};
    ec2 = {};
    const size_t n1 = ours.put(boost::asio::buffer(pending), ec1);
    const size_t n2 = theirs.put(boost::asio::buffer(pending), ec2);
    if (ec2 == bhttp::error::buffer_overflow) return 0;  // no such string
    if (ec1 == bhttp::error::bad_transfer_encoding && ec2 != ec1) {
      // Refused at the end of the head: Beast's parser, past the same
      // head, must have seen a coding other than plain "chunked" (it may
      // have gone on into the body, or failed there).
      Check(theirs.is_header_done() && OtherCoding(theirs.get()));
      return 0;
    }
    Check(n1 == n2);
    Check(ec1 == ec2);
    Check(ours.is_done() == theirs.is_done());
    Check(ours.is_header_done() == theirs.is_header_done());
    pending.erase(0, n1);
    if (ec1 && ec1 != bhttp::error::need_more) return 0;
    if (at >= in.size() && (n1 == 0 || ec1)) return 0;  // the input ended
  }

  const auto& msg = theirs.get();
  Check(req.method == View(msg.method_string()));
  Check(req.target == View(msg.target()));
  Check(req.version == static_cast<int>(msg.version()));
  // Beast's message files a repeated name after the last field of that
  // name; the Request keeps arrival order. The values of each name are in
  // the same order either way.
  using Fields = std::vector<std::pair<std::string, std::string>>;
  Fields mine = req.header.Fields(), want;
  int hosts = 0;
  for (const auto& f : msg) {
    want.emplace_back(Header::Canonical(View(f.name_string())),
                      std::string(View(f.value())));
    if (f.name() == bhttp::field::host) ++hosts;
  }
  auto by_name = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::stable_sort(mine.begin(), mine.end(), by_name);
  std::stable_sort(want.begin(), want.end(), by_name);
  Check(mine == want);
  Check(ours.hosts() == hosts);
  Check(ours.expect() == View(msg[bhttp::field::expect]));
  const std::string& body = msg.body();
  Check(ours.body_total() == body.size());
  Check(req.body == std::string_view(body).substr(0, cap));
  return 0;
}

#include "http/internal/framing.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace site::http::internal {
namespace {

constexpr std::string_view kDate = "Mon, 02 Jan 2006 15:04:05 GMT";

TEST(FramingTest, HeadFollowsVersionStatusLengthAndTheHandlersFields) {
  struct Case {
    std::string name;
    int version;
    bool is_head;
    int status;
    std::vector<std::pair<std::string, std::string>> fields;
    int64_t content_length;  // the handler's, or -1
    std::string buffered;
    bool final;
    bool wants_close, wants10_keep_alive, request_close;
    std::string head;  // without the status line's and the last CRLF
    bool chunking, close_after;
    int64_t length;
  };
  const std::string date = "Date: " + std::string(kDate) + "\r\n";
  const Case cases[] = {
      {"whole small body gets its length and a sniffed type",
       11,
       false,
       200,
       {},
       -1,
       "hello",
       true,
       false,
       false,
       false,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain; "
       "charset=utf-8\r\n" +
           date,
       false,
       false,
       5},
      {"flushed body on 1.1 goes chunked",
       11,
       false,
       200,
       {{"Content-Type", "text/html"}},
       -1,
       "<p>",
       false,
       false,
       false,
       false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n" + date +
           "Transfer-Encoding: chunked\r\n",
       true,
       false,
       -1},
      {"flushed body on 1.0 ends with the connection",
       10,
       false,
       200,
       {{"Content-Type", "text/html"}},
       -1,
       "<p>",
       false,
       false,
       false,
       false,
       "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n" + date,
       false,
       true,
       -1},
      {"1.0 keep-alive with a length stays open",
       10,
       false,
       200,
       {},
       -1,
       "ab",
       true,
       false,
       true,
       false,
       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: "
       "keep-alive\r\nContent-Type: text/plain; charset=utf-8\r\n" +
           date,
       false,
       false,
       2},
      {"the handler's length is kept, not sniffed from the buffer",
       11,
       false,
       200,
       {{"Content-Length", "10"}, {"Content-Type", "a/b"}},
       10,
       "12345",
       false,
       false,
       false,
       false,
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Type: a/b\r\n" + date,
       false,
       false,
       10},
      {"a length beside chunked coding is dropped",
       11,
       false,
       200,
       {{"Content-Length", "10"}, {"Transfer-Encoding", "chunked"}},
       10,
       "",
       false,
       false,
       false,
       false,
       "HTTP/1.1 200 OK\r\n" + date + "Transfer-Encoding: chunked\r\n",
       true,
       false,
       -1},
      {"identity coding on 1.1 ends with the connection",
       11,
       false,
       200,
       {{"Transfer-Encoding", "identity"}, {"Content-Type", "a/b"}},
       -1,
       "x",
       false,
       false,
       false,
       false,
       "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\n" + date +
           "Connection: close\r\n",
       false,
       true,
       -1},
      {"204 carries no length and no type",
       11,
       false,
       204,
       {},
       -1,
       "",
       true,
       false,
       false,
       false,
       "HTTP/1.1 204 No Content\r\n" + date,
       false,
       false,
       -1},
      {"304 drops type and length",
       11,
       false,
       304,
       {{"Content-Type", "a/b"}, {"Content-Length", "7"}, {"ETag", "\"1\""}},
       7,
       "",
       true,
       false,
       false,
       false,
       "HTTP/1.1 304 Not Modified\r\nEtag: \"1\"\r\n" + date,
       false,
       false,
       7},
      {"HEAD with nothing buffered declares no length and no coding",
       11,
       true,
       200,
       {{"Content-Type", "a/b"}},
       -1,
       "",
       true,
       false,
       false,
       false,
       "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\n" + date,
       false,
       false,
       -1},
      {"Connection: close asked by the client",
       11,
       false,
       200,
       {},
       -1,
       "ok",
       true,
       true,
       false,
       false,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain; "
       "charset=utf-8\r\n" +
           date + "Connection: close\r\n",
       false,
       true,
       2},
      {"an unread request rest overrides the handler's keep-alive",
       11,
       false,
       200,
       {{"Connection", "keep-alive"}},
       -1,
       "ok",
       true,
       false,
       false,
       true,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: "
       "close\r\nContent-Type: text/plain; charset=utf-8\r\n" +
           date,
       false,
       true,
       2},
      {"the handler's own Date and unknown status",
       11,
       false,
       599,
       {{"Date", "yesterday"}, {"X-A", "1"}},
       -1,
       "",
       true,
       false,
       false,
       false,
       "HTTP/1.1 599 status code 599\r\nDate: yesterday\r\nX-A: 1\r\n"
       "Content-Length: 0\r\n",
       false,
       false,
       0},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Header fields;
    for (const auto& [n, v] : cs.fields) fields.Add(n, v);
    HeadInput in;
    in.version = cs.version;
    in.is_head = cs.is_head;
    in.status = cs.status;
    in.fields = &fields;
    in.content_length = cs.content_length;
    in.buffered = cs.buffered;
    in.final = cs.final;
    in.wants_close = cs.wants_close;
    in.wants10_keep_alive = cs.wants10_keep_alive;
    in.request_close = cs.request_close;
    in.close_after = cs.request_close;
    in.date = kDate;
    std::string out;
    const HeadOutput o = FrameHead(in, out);
    EXPECT_EQ(out, cs.head + "\r\n");
    EXPECT_EQ(o.chunking, cs.chunking);
    EXPECT_EQ(o.close_after, cs.close_after);
    EXPECT_EQ(o.content_length, cs.length);
  }
}

}  // namespace
}  // namespace site::http::internal

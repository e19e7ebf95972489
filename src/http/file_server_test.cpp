/*
 * Checks the file server from the outside: a small in-memory tree goes into FileServer, and the
 * FileServerTest cases send requests through Get, then compare status, headers and body. Get keeps
 * one handler for the whole process, so the tests share one tree and vary only the method, the
 * target, the request headers and the headers preset on the response. Expected bodies are exact,
 * down to line ends and error wording, so a changed message in the server fails a test.
 * TypeByExtension is called directly, without a request.
 */
#include "http/file_server.h"

#include <string>

#include <gtest/gtest.h>

#include "http/testing.h"

namespace site::http {
namespace {

using testing::NewRequest;
using testing::Recorder;

// The length is given because the data holds zero bytes: built from the literal alone, the string
// would end after the first 8 of its 16 bytes.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const std::string kRobots = "User-agent: *\nAllow: /\n";

// The tree for all requests. kOutput is allocated once and not deleted, so its text stays valid
// until the process ends, as the other contents do. "page" and "blob" have no extension, which
// leaves their type to be found from the content.
base::FileTree Tree() {
  static const std::string* const kOutput = new std::string("body{margin:0}");
  return base::FileTree({
      {"robots.txt", kRobots},
      {"favicon.png", kPng},
      {"css/output.css", *kOutput},
      {"css/input.css", "@import \"tailwindcss\";"},
      {"fonts/Outfit-Latin-Variable.woff2", "wOF2...."},
      {"js/htmx.min.js", "var htmx=1"},
      {"docs/index.html", "<p>docs</p>"},
      {"page", "<!doctype html><p>hi"},
      {"blob", std::string_view("\x01\x02\x03", 3)},
      {"odd/a b&<c>.txt", "x"},
      {"odd/q?#.txt", "y"},
  });
}

struct Answer {
  int status;
  Header header;
  std::string body;
};

// Runs one request and returns what the recorder holds. `preset` goes into the response header
// before the handler runs and so plays the part of an outer layer; `headers` are added to the
// request, so a name given twice stays twice.
Answer Get(
    const std::string& method, const std::string& target,
    std::initializer_list<std::pair<const char*, const char*>> headers = {},
    std::initializer_list<std::pair<const char*, const char*>> preset = {}) {
  static const Handler h = FileServer(Tree());
  Recorder w;
  for (auto& [k, v] : preset) w.header().Set(k, v);
  Request r = NewRequest(method, target);
  for (auto& [k, v] : headers) r.header.Add(k, v);
  h(w, r);
  return {w.status(), w.sent_header(), w.body()};
}

// POST and DELETE must give the same answer as GET, so each path is tried with all three.
TEST(FileServerTest, ServesFilesWithTypeLengthAndNoValidators) {
  struct Case {
    std::string path, type, body;
  };
  const Case cases[] = {
      {"/robots.txt", "text/plain; charset=utf-8", kRobots},
      {"/favicon.png", "image/png", kPng},
      {"/css/output.css", "text/css; charset=utf-8", "body{margin:0}"},
      {"/fonts/Outfit-Latin-Variable.woff2", "font/woff2", "wOF2...."},
      {"/js/htmx.min.js", "text/javascript; charset=utf-8", "var htmx=1"},
      {"/page", "text/html; charset=utf-8", "<!doctype html><p>hi"},  // sniffed
      {"/blob", "application/octet-stream", "\x01\x02\x03"},          // sniffed
  };
  for (const Case& c : cases) {
    for (const char* method : {"GET", "POST", "DELETE"}) {
      SCOPED_TRACE(std::string(method) + " " + c.path);
      Answer a = Get(method, c.path);
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.header.Get("Content-Type"), c.type);
      EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(c.body.size()));
      EXPECT_EQ(a.header.Get("Accept-Ranges"), "bytes");
      EXPECT_FALSE(a.header.Has("Last-Modified"));
      EXPECT_FALSE(a.header.Has("Etag"));
      EXPECT_EQ(a.body, c.body);
    }
  }
}

// Content-Length still tells the size of the file, 23, although no body follows.
TEST(FileServerTest, HeadSendsHeadersOnly) {
  Answer a = Get("HEAD", "/robots.txt");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(kRobots.size()));
  EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.body, "");
}

TEST(FileServerTest, ConditionalRequestsGetTheFullAnswer) {
  // Without a Last-Modified date there is nothing to compare these dates with, so neither 304 nor
  // 412 may come back.
  for (const char* h : {"If-Modified-Since", "If-Unmodified-Since"}) {
    SCOPED_TRACE(h);
    Answer a =
        Get("GET", "/robots.txt", {{h, "Mon, 02 Jan 2006 15:04:05 GMT"}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, kRobots);
  }
  Answer etag = Get("GET", "/robots.txt", {{"If-None-Match", "\"abc\""}});
  EXPECT_EQ(etag.status, 200);
  // Only the wildcard forms can decide without a validator of our own.
  EXPECT_EQ(Get("GET", "/robots.txt", {{"If-None-Match", "*"}}).status, 304);
  // A listed tag has nothing to match, so the precondition fails; the wildcard below asks only
  // that the file exists.
  EXPECT_EQ(Get("GET", "/robots.txt", {{"If-Match", "\"abc\""}}).status, 412);
  EXPECT_EQ(Get("GET", "/robots.txt", {{"If-Match", "*"}}).status, 200);
}

// The file has 23 bytes, 0 to 22. A suffix "-4" starts at 23 - 4 = 19, an end of 1000 is cut to
// 22, and a suffix longer than the file means the whole file, still as 206. Blanks and an empty
// list item are accepted. "0-0,0-22" asks for 1 + 23 = 24 bytes, more than the file has, and gets
// a plain 200.
TEST(FileServerTest, SingleRanges) {
  struct Case {
    std::string range;
    int status;
    std::string content_range, body;
  };
  const std::string& f = kRobots;  // 23 bytes
  const std::string size = std::to_string(f.size());
  const Case cases[] = {
      {"bytes=0-3", 206, "bytes 0-3/" + size, f.substr(0, 4)},
      {"bytes=5-", 206, "bytes 5-22/" + size, f.substr(5)},
      {"bytes=-4", 206, "bytes 19-22/" + size, f.substr(19)},
      {"bytes=20-1000", 206, "bytes 20-22/" + size, f.substr(20)},
      {"bytes=-1000", 206, "bytes 0-22/" + size, f},
      {"bytes= 1 - 2 ,", 206, "bytes 1-2/" + size, f.substr(1, 2)},
      {"bytes=0-0,0-22", 200, "",
       f},  // more bytes than the file: ranges ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Answer a = Get("GET", "/robots.txt", {{"Range", c.range.c_str()}});
    EXPECT_EQ(a.status, c.status);
    // Header::Get gives the empty text for an absent field, so an empty expectation means that no
    // Content-Range was sent.
    EXPECT_EQ(a.header.Get("Content-Range"), c.content_range);
    EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(a.body, c.body);
  }
  // If-Range cannot match (no validators), so the whole file comes.
  Answer a = Get("GET", "/robots.txt",
                 {{"Range", "bytes=0-3"}, {"If-Range", "\"x\""}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, f);
}

// Two kinds of 416. A well-formed range that touches no byte, such as one starting at 23 or the
// zero-length suffix "-0", names the size in Content-Range; a range that can't be parsed, or runs
// backwards like "5-2", gets no Content-Range.
TEST(FileServerTest, UnsatisfiableAndInvalidRanges) {
  struct Case {
    std::string range, content_range, body;
  };
  const Case cases[] = {
      {"bytes=100-", "bytes */23", "invalid range: failed to overlap\n"},
      {"bytes=23-30", "bytes */23", "invalid range: failed to overlap\n"},
      {"bytes=-0", "bytes */23", "invalid range: failed to overlap\n"},
      {"bytes=abc", "", "invalid range\n"},
      {"bytes=5-2", "", "invalid range\n"},
      {"items=0-1", "", "invalid range\n"},
      {"bytes=--1", "", "invalid range\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Answer a = Get("GET", "/robots.txt", {{"Range", c.range.c_str()}},
                   {{"Cache-Control", "public, max-age=45"}});
    EXPECT_EQ(a.status, 416);
    EXPECT_EQ(a.header.Get("Content-Range"), c.content_range);
    EXPECT_EQ(a.body, c.body);
    // The preset caching header must not stick to the error answer.
    EXPECT_FALSE(a.header.Has("Cache-Control"));
  }
}

// "0-3" gives "User" and "-2" the bytes 21 and 22, a slash and a line feed. The boundary is read
// from the answer and the expected body is built around it, so the test doesn't depend on its
// value, only on its length.
TEST(FileServerTest, SeveralRangesGoAsMultipart) {
  Answer a = Get("GET", "/robots.txt", {{"Range", "bytes=0-3,-2"}});
  ASSERT_EQ(a.status, 206);
  std::string_view ct = a.header.Get("Content-Type");
  // This must stop the test when it fails, since substr(31) below throws on a shorter text. The
  // prefix is 31 characters long.
  ASSERT_EQ(ct.substr(0, 31), "multipart/byteranges; boundary=");
  std::string boundary(ct.substr(31));
  EXPECT_EQ(boundary.size(), 60u);
  const std::string want =
      "--" + boundary +
      "\r\nContent-Range: bytes 0-3/23\r\nContent-Type: text/plain; "
      "charset=utf-8\r\n\r\nUser\r\n--" +
      boundary +
      "\r\nContent-Range: bytes 21-22/23\r\nContent-Type: text/plain; "
      "charset=utf-8\r\n\r\n/\n\r\n--" +
      boundary + "--\r\n";
  EXPECT_EQ(a.body, want);
  EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(want.size()));
}

// "/robots.txt/x" goes below a file, which counts as missing too. Vary has to survive.
TEST(FileServerTest, MissingFileRemovesCacheHeadersButKeepsVary) {
  for (const char* path : {"/nope", "/css/nope.css", "/a/b", "/robots.txt/x"}) {
    SCOPED_TRACE(path);
    Answer a = Get("GET", path, {},
                   {{"Cache-Control", "public, max-age=45"},
                    {"Vary", "HX-Request,Accept-Language,Accept-Encoding"},
                    {"Content-Encoding", "gzip"},
                    {"ETag", "\"x\""},
                    {"Last-Modified", "Mon, 02 Jan 2006 15:04:05 GMT"}});
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "404 page not found\n");
    EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.header.Get("Vary"),
              "HX-Request,Accept-Language,Accept-Encoding");
    for (const char* gone :
         {"Cache-Control", "Content-Encoding", "ETag", "Last-Modified"}) {
      EXPECT_FALSE(a.header.Has(gone)) << gone;
    }
  }
}

// Locations are relative to the request path, and the query is carried over. Bytes outside ASCII
// and control characters in it are escaped with lower-case hex digits. "/nothing/index.html"
// redirects although no such directory exists, so the redirect doesn't depend on a lookup.
TEST(FileServerTest, CanonicalDirectoryAndFileRedirects) {
  struct Case {
    std::string target, location;
  };
  const Case cases[] = {
      {"/css", "css/"},
      {"/css?x=1", "css/?x=1"},
      {"/css?x=\xc3\xbc\t", "css/?x=%c3%bc%09"},
      {"/robots.txt/", "../robots.txt"},
      {"/css/output.css/?v=2", "../output.css?v=2"},
      {"/docs/index.html", "./"},
      {"/nothing/index.html", "./"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = Get("GET", c.target);
    EXPECT_EQ(a.status, 301);
    EXPECT_EQ(a.header.Get("Location"), c.location);
    // Unlike Redirect in http.cpp, which writes a link for GET, these redirects have no body.
    EXPECT_EQ(a.body, "");
  }
}

// Entries come sorted by name, not in the order given to the tree, and "css" is listed once for
// its two files.
TEST(FileServerTest, DirectoryListing) {
  Answer root = Get("POST", "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(root.body,
            "<!doctype html>\n<meta name=\"viewport\" "
            "content=\"width=device-width\">\n<pre>\n"
            "<a href=\"blob\">blob</a>\n"
            "<a href=\"css/\">css/</a>\n"
            "<a href=\"docs/\">docs/</a>\n"
            "<a href=\"favicon.png\">favicon.png</a>\n"
            "<a href=\"fonts/\">fonts/</a>\n"
            "<a href=\"js/\">js/</a>\n"
            "<a href=\"odd/\">odd/</a>\n"
            "<a href=\"page\">page</a>\n"
            "<a href=\"robots.txt\">robots.txt</a>\n"
            "</pre>\n");
  // The link is percent-escaped and the shown text HTML-escaped. An unescaped "?" or "#" in the
  // link would start a query or a fragment.
  Answer odd = Get("GET", "/odd/");
  EXPECT_EQ(odd.body,
            "<!doctype html>\n<meta name=\"viewport\" "
            "content=\"width=device-width\">\n<pre>\n"
            "<a href=\"a%20b&%3Cc%3E.txt\">a b&amp;&lt;c&gt;.txt</a>\n"
            "<a href=\"q%3F%23.txt\">q?#.txt</a>\n"
            "</pre>\n");
}

// This is where the "./" redirect from "/docs/index.html" leads, so the index must be served in
// place of a listing.
TEST(FileServerTest, DirectoryWithIndexServesIt) {
  Answer a = Get("GET", "/docs/");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.body, "<p>docs</p>");
}

// ".." at the root has nothing to go up to and is dropped.
TEST(FileServerTest, DotSegmentsStayInsideTheTree) {
  Answer a = Get("GET", "/../../robots.txt");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, kRobots);
}

// Only the part after the last dot counts, in either letter case, so "h.min.js" is a script and a
// bare ".txt" has a type.
TEST(TypeByExtensionTest, KnownTypes) {
  EXPECT_EQ(TypeByExtension("a.png"), "image/png");
  EXPECT_EQ(TypeByExtension("a.PNG"), "image/png");
  EXPECT_EQ(TypeByExtension(".txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(TypeByExtension("x.css"), "text/css; charset=utf-8");
  EXPECT_EQ(TypeByExtension("f.woff2"), "font/woff2");
  EXPECT_EQ(TypeByExtension("h.min.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(TypeByExtension("i.html"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension("p.jpg"), "image/jpeg");
  EXPECT_EQ(TypeByExtension("p.jpeg"), "image/jpeg");
  EXPECT_EQ(TypeByExtension("p.svg"), "image/svg+xml");
  EXPECT_EQ(TypeByExtension("d.json"), "application/json");
  EXPECT_EQ(TypeByExtension("r.md"), "text/markdown; charset=utf-8");
  EXPECT_EQ(TypeByExtension("noext"), "");
  EXPECT_EQ(TypeByExtension("a.unknownext"), "");
}

}  // namespace
}  // namespace site::http

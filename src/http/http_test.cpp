/*
 * Exercises the HTTP types and helpers from a handler's side: redirects, error answers, content
 * sniffing, path and target parsing, header storage and its wire form, and the borrowed request
 * context. Answers are written into a Recorder and read back as status, sent header and body,
 * while the text helpers are called directly. Many tests are tables: a loop runs each row and
 * SCOPED_TRACE names the failing one. Where a fast form exists beside a general one, both are run
 * on the same data and must agree.
 */
#include "http/http.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/testing.h"

namespace site::http {
namespace {

using testing::NewRequest;
using testing::Recorder;

TEST(RedirectTest, LocationBodyAndContentType) {
  struct Case {
    std::string method, request, url;
    int code;
    std::string location, content_type, body;
  };
  // In the row for "../x?y=1/../2" the directory of "/a/b/c" is "/a/b/", so the path part resolves
  // to "/a/x"; the dots after "?" belong to the query and stay. "///x/../y" has an empty host and
  // is cleaned as a path to "/y", but "//example.com/x/../y" names a host and passes through
  // untouched.
  const Case cases[] = {
      {"GET", "/x", "/de/", 302, "/de/", "text/html; charset=utf-8",
       "<a href=\"/de/\">Found</a>.\n\n"},
      {"GET", "/a/b/c", "d", 302, "/a/b/d", "text/html; charset=utf-8",
       "<a href=\"/a/b/d\">Found</a>.\n\n"},
      {"GET", "/a/b/c", "../x?y=1/../2", 302, "/a/x?y=1/../2",
       "text/html; charset=utf-8", "<a href=\"/a/x?y=1/../2\">Found</a>.\n\n"},
      {"GET", "/a/b", "", 302, "/a/", "text/html; charset=utf-8",
       "<a href=\"/a/\">Found</a>.\n\n"},
      {"GET", "/", "/a//b/./", 307, "/a/b/", "text/html; charset=utf-8",
       "<a href=\"/a/b/\">Temporary Redirect</a>.\n\n"},
      {"GET", "/", "///x/../y", 302, "/y", "text/html; charset=utf-8",
       "<a href=\"/y\">Found</a>.\n\n"},
      {"GET", "/", "/de/\xc3\xbc", 302, "/de/%c3%bc",
       "text/html; charset=utf-8", "<a href=\"/de/\xc3\xbc\">Found</a>.\n\n"},
      {"GET", "/", "/a\"<b>'&", 302, "/a\"<b>'&", "text/html; charset=utf-8",
       "<a href=\"/a&#34;&lt;b&gt;&#39;&amp;\">Found</a>.\n\n"},
      {"GET", "/", "http://example.com/a/../b", 301,
       "http://example.com/a/../b", "text/html; charset=utf-8",
       "<a href=\"http://example.com/a/../b\">Moved Permanently</a>.\n\n"},
      {"GET", "/", "//example.com/x/../y", 302, "//example.com/x/../y",
       "text/html; charset=utf-8",
       "<a href=\"//example.com/x/../y\">Found</a>.\n\n"},
      {"HEAD", "/", "/de/", 302, "/de/", "text/html; charset=utf-8", ""},
      {"POST", "/", "/de/", 302, "/de/", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.request + " -> " + c.url);
    Recorder w;
    Request r = NewRequest(c.method, c.request);
    Redirect(w, r, c.url, c.code);
    EXPECT_EQ(w.status(), c.code);
    EXPECT_EQ(w.sent_header().Get("Location"), c.location);
    // Get gives the empty text for an absent field, which is what the POST row expects: only GET
    // and HEAD get a Content-Type here.
    EXPECT_EQ(w.sent_header().Get("Content-Type"), c.content_type);
    // The link and the Location header are escaped differently: the two UTF-8 bytes of the "/de/"
    // row are "%c3%bc" in Location but stay as they are in the body, where only HTML's special
    // characters are replaced.
    EXPECT_EQ(w.body(), c.body);
  }
}

TEST(RedirectTest, EscapesEveryControlByteInLocation) {
  struct Case {
    std::string url, location;
  };
  // The NUL row needs its explicit length of 4, since a std::string made from the bare literal
  // would end at "/a". The row with "\xff" shows that escaping works byte by byte and does not
  // need valid UTF-8, and the last row that a URL with a host skips path cleaning but not
  // escaping.
  const Case cases[] = {
      {"/a\r\nSet-Cookie: x=1", "/a%0d%0aSet-Cookie: x=1"},
      {"/a\nb", "/a%0ab"},
      {std::string("/a\0b", 4), "/a%00b"},
      {"/a\tb\x7f", "/a%09b%7f"},
      {"/\x01\x1f", "/%01%1f"},
      {"/\xe2\x82\xac/\xff", "/%e2%82%ac/%ff"},
      {"http://h/\r\n", "http://h/%0d%0a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    Recorder w;
    Request r = NewRequest("GET", "/");
    Redirect(w, r, c.url, 302);
    std::string_view loc = w.sent_header().Get("Location");
    EXPECT_EQ(loc, c.location);
    // Checks the rule itself besides the expected text. Reading each byte as unsigned char keeps a
    // value such as 0xC3 at 195 in the range test and in the failure message, also where char is
    // signed.
    for (unsigned char ch : loc)
      EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << int(ch);
  }
}

TEST(RedirectTest, KeepsContentTypeSetBeforeAndSendsNoBody) {
  Recorder w;
  // A type set beforehand marks the answer as the handler's own, so Redirect leaves it alone and
  // adds no HTML link, which would contradict "application/json".
  w.header().Set("Content-Type", "application/json");
  Request r = NewRequest("GET", "/");
  Redirect(w, r, "/x", 302);
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), "");
}

TEST(ErrorTest, PlainTextWithNoSniff) {
  Recorder w;
  // A length left over from an abandoned answer must go: the body written below has 19 bytes, line
  // feed included, so a client told to expect 99 would wait for the rest.
  w.header().Set("Content-Length", "99");
  w.header().Set("Content-Type", "text/html");
  Error(w, "Method Not Allowed", 405);
  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent_header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.sent_header().Has("Content-Length"));
  EXPECT_EQ(w.body(), "Method Not Allowed\n");

  Recorder nf;
  NotFound(nf);
  EXPECT_EQ(nf.status(), 404);
  EXPECT_EQ(nf.body(), "404 page not found\n");
}

TEST(StatusTextTest, KnownAndUnknown) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(302), "Found");
  EXPECT_EQ(StatusText(307), "Temporary Redirect");
  // Pins the older wording; newer HTTP standards call this status "Range Not Satisfiable".
  EXPECT_EQ(StatusText(416), "Requested Range Not Satisfiable");
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  // A code within the valid 2xx range but without an assigned phrase gives the empty text.
  EXPECT_EQ(StatusText(299), "");
}

TEST(DetectContentTypeTest, Signatures) {
  struct Case {
    std::string data, type;
  };
  // A plain literal ends at its first NUL when it becomes a std::string, so the PNG row passes
  // just the 8 signature bytes and the gzip row 3. Rows built with a length keep their NULs: WebP
  // needs all 16 bytes because "WEBP" comes after them, and "text\0" counts as binary only through
  // its fifth byte.
  const Case cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<!doctype HTML>", "text/html; charset=utf-8"},
      {" \t\r\n<html lang=de>", "text/html; charset=utf-8"},
      {"<HEAD>", "text/html; charset=utf-8"},
      {"<div class=x>", "text/html; charset=utf-8"},
      {"<p>text", "text/html; charset=utf-8"},
      {"<!-- x -->", "text/html; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},  // no tag terminator yet
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR", "image/png"},
      {"\xff\xd8\xff\xe0\0\x10JFIF", "image/jpeg"},
      {"GIF89a", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"wOF2\0\1\0\0", "font/woff2"},
      {std::string("\0\x01\0\0", 4), "font/ttf"},
      {"\x1f\x8b\x08\0", "application/x-gzip"},
      {"plain text\nwith lines\n", "text/plain; charset=utf-8"},
      {"\xef\xbb\xbfwith bom", "text/plain; charset=utf-8"},
      {"caf\xc3\xa9", "text/plain; charset=utf-8"},
      {"\x01\x02\x03", "application/octet-stream"},
      {std::string("text\0", 5), "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(DetectContentType(c.data), c.type);
  }
  // Only the first 512 bytes count.
  EXPECT_EQ(DetectContentType(std::string(512, 'a') + std::string(1, '\0')),
            "text/plain; charset=utf-8");
}

TEST(PathTest, CanonicalPath) {
  struct Case {
    std::string in, out;
  };
  // "/a%2F..%2Fb" stays whole because "%2F" is not a separator: the text is one segment that
  // merely contains two dots. "/a/.." and "/a/../" both end at the root, whose single slash also
  // serves as the trailing one.
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//de/", "/de/"},
      {"/de/./x", "/de/x"},
      {"/a/../b", "/b"},
      {"/..", "/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"a/b", "/a/b"},
      {"/a//b//", "/a/b/"},
      {"/a%2F..%2Fb", "/a%2F..%2Fb"},
      {"/./", "/"},
      {"/a/b/", "/a/b/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalPath(c.in), c.out);
    // The result must be a fixed point. IsCanonicalPath is defined as CanonicalPath(p) == p, so it
    // would otherwise reject paths that CanonicalPath had just produced.
    EXPECT_EQ(CanonicalPath(c.out), c.out);
  }
}

TEST(RequestTest, ScopedContextLendsAContextUntilItGoes) {
  static const base::Key<std::string> key{"key"};
  Request r = NewRequest("GET", "/x");
  r.SetContext(base::Context().With(key, std::string("outer")));
  {
    // The argument is evaluated before the constructor moves the request's own context away, so
    // With still builds on the outer one.
    ScopedContext scope(r, r.context().With(key, std::string("inner")));
    // Value returns a pointer, null when the key is missing as the empty context further down
    // shows, so dereferencing it relies on the key having been set.
    EXPECT_EQ(*r.context().Value(key), "inner");
    r.SetPathValue("a", "1");  // stays: the request is not a copy
  }
  // The closing brace ran the destructor, which moved the saved context back; the path value set
  // inside went to the same request and therefore survives.
  EXPECT_EQ(*r.context().Value(key), "outer");
  EXPECT_EQ(r.PathValue("a"), "1");

  // Also when leaving by an exception.
  EXPECT_THROW(
      {
        ScopedContext scope(r, base::Context());
        EXPECT_EQ(r.context().Value(key), nullptr);
        throw std::runtime_error("x");
      },
      std::runtime_error);
  // Unwinding destroyed the scope before the exception was caught, so the outer context is back
  // here too.
  EXPECT_EQ(*r.context().Value(key), "outer");
}

TEST(PathTest, PercentDecode) {
  struct Case {
    std::string in;
    bool plus_as_space, ok;
    std::string out;
  };
  // In "a+b%2B" the plus sign is judged on the undecoded text: the literal "+" becomes a blank
  // while the one produced by "%2B" stays. Hex digits are accepted in both cases, and an escape
  // cut short by the end of the text fails just as one with wrong digits does.
  const Case cases[] = {
      {"", false, true, ""},
      {"/plain/text", false, true, "/plain/text"},
      {"a+b", false, true, "a+b"},
      {"a+b", true, true, "a b"},
      {"a+b%2B", true, true, "a b+"},
      {"%2B+x", false, true, "++x"},
      {"/a%20b%2fc", false, true, "/a b/c"},
      {"\xc3\xbc%C3%BC", false, true, "\xc3\xbc\xc3\xbc"},
      {"x%", false, false, ""},
      {"x%4", true, false, ""},
      {"+%zz", true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The marker shows that a failed call leaves the output alone, even in "+%zz", where a valid
    // character comes before the bad escape.
    std::string out = "unchanged";
    ASSERT_EQ(PercentDecode(c.in, &out, c.plus_as_space), c.ok);
    EXPECT_EQ(out, c.ok ? c.out : "unchanged");
  }
}

TEST(PathTest, ParseTargetForms) {
  struct Case {
    std::string target;
    bool ok;
    std::string path, raw_query, raw_path;
  };
  // Only the first "?" separates the query, so "/a?b?c" has the query "b?c". An absolute form
  // without a path gives an empty path, not "/", and a caller that needs a rooted path must handle
  // that.
  const Case cases[] = {
      {"/a%20b?x=1", true, "/a b", "x=1", "/a%20b"},
      {"/a?b?c", true, "/a", "b?c", "/a"},
      {"/robots.txt", true, "/robots.txt", "", "/robots.txt"},
      {"/a+b?", true, "/a+b", "", "/a+b"},
      {"/de/%C3%BC", true, "/de/\xc3\xbc", "", "/de/%C3%BC"},
      {"http://host:8080/p/q?x", true, "/p/q", "x", "/p/q"},
      {"http://host", true, "", "", ""},
      {"http://host?x", true, "", "x", ""},
      {"*", true, "*", "", "*"},
      {"abc", false, "", "", ""},
      {"", false, "", "", ""},
      {"/%zz", false, "", "", ""},
      {"/%4", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Parsed into a fresh record and into one that held another target.
    Url fresh, reused;
    ASSERT_TRUE(ParseTarget("/old%20path?old=query", &reused));
    ASSERT_EQ(ParseTarget(c.target, &fresh), c.ok);
    ASSERT_EQ(ParseTarget(c.target, &reused), c.ok);
    // Nothing is checked about the record after a failure, so callers should not rely on its
    // contents.
    if (!c.ok) continue;
    for (const Url* u : {&fresh, &reused}) {
      EXPECT_EQ(u->path, c.path);
      EXPECT_EQ(u->raw_query, c.raw_query);
      EXPECT_EQ(u->raw_path, c.raw_path);
    }
  }
}

TEST(PathTest, EscapedPathKeepsValidRawForm) {
  Url u;
  ASSERT_TRUE(ParseTarget("/a%2Fb/c", &u));
  // Decoding turns "%2F" into an ordinary slash, so path alone can no longer tell "/a%2Fb/c" from
  // "/a/b/c"; raw_path preserves the difference.
  EXPECT_EQ(u.path, "/a/b/c");
  EXPECT_EQ(u.EscapedPath(), "/a%2Fb/c");
  // raw_path still decodes to "/a/b/c" and no longer matches, so EscapedPath has to ignore it and
  // escape path instead.
  u.path = "/b/c";  // as middleware shortening the path does
  EXPECT_EQ(u.EscapedPath(), "/b/c");
  ASSERT_TRUE(ParseTarget("/\xc3\xbc x", &u));
  // ParseTarget accepts the raw bytes and the blank, but they are no valid encoding, so the path
  // is escaped anew, with upper-case hex digits unlike the Location header of Redirect.
  EXPECT_EQ(u.EscapedPath(), "/%C3%BC%20x");
}

TEST(HeaderTest, AsciiEqualFoldFoldsOnlyAsciiLetters) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Several unequal pairs differ just in bit 0x20, the one that separates "A" from "a": 0xA4 and
  // 0x84, 0xE4 and 0xC4, NUL and blank. Folding by masking that bit without a letter test would
  // call them equal. The rows with a length check that comparison goes on past a NUL.
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"CONTENT-TYPE", "cOnTeNt-TyPe", true},
      {"", "", true},
      {"a", "", false},
      {"ab", "abc", false},
      {"x-a", "x_a", false},
      {"@", "`", false},  // 0x40 and 0x60 differ only in the case bit
      {"[", "{", false},
      {"\xc3\xa4", "\xc3\x84", false},  // UTF-8 letters keep their case
      {"\xe4", "\xc4", false},          // Latin-1 letters too
      {"\xff", "\xff", true},
      {std::string("a\0b", 3), std::string("A\0B", 3), true},
      {std::string("a\0", 2), std::string("a ", 2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " / " << c.b);
    EXPECT_EQ(AsciiEqualFold(c.a, c.b), c.equal);
    // Tries the other order too, since a fold applied to one argument only could pass in one
    // direction.
    EXPECT_EQ(AsciiEqualFold(c.b, c.a), c.equal);
  }
}

TEST(HeaderTest, CanonicalChangesOnlyTokenNames) {
  struct Case {
    std::string name, canonical;
    bool token;
  };
  // A letter is upper case at the start and after each "-", lower case elsewhere; "_" and "."
  // start no new word, so "x_y.z~1" becomes "X_y.z~1". One byte outside the token set leaves the
  // whole name alone, which is why "conTent:type" keeps its inner capital.
  const Case cases[] = {
      {"content-type", "Content-Type", true},
      {"CONTENT-LENGTH", "Content-Length", true},
      {"x-forwarded-for", "X-Forwarded-For", true},
      {"hx-request", "Hx-Request", true},
      {"etag", "Etag", true},
      {"a--b", "A--B", true},
      {"-x", "-X", true},
      {"x_y.z~1", "X_y.z~1", true},
      {"!#$%&'*+-.^_`|~", "!#$%&'*+-.^_`|~", true},
      {"", "", false},
      {"content type", "content type", false},  // blank: not a token
      {"conTent:type", "conTent:type", false},
      {"x-\xc3\xa4", "x-\xc3\xa4", false},  // non-ASCII: unchanged
      {"x-\xe4rger", "x-\xe4rger", false},
      {"(x)", "(x)", false},
      {std::string("a\0b", 3), std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Header::Canonical(c.name), c.canonical);
    EXPECT_EQ(IsToken(c.name), c.token);
  }
}

TEST(HeaderTest, SetDelAddKeepArrivalOrder) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  Header h;
  h.Add("a", "1");
  h.Add("content-type", "x");
  h.Add("A", "2");
  h.Add("b", "3");
  h.Add("Content-TYPE", "y");
  // Two values are stored under this name; Get returns the one that arrived first.
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "x");
  EXPECT_EQ(h.Values("Content-Type"),
            (std::vector<std::string_view>{"x", "y"}));
  EXPECT_TRUE(h.Has("a"));
  EXPECT_FALSE(h.Has("c"));
  EXPECT_EQ(h.Get("c"), "");

  // Set removes every value and appends the new one at the end.
  h.Set("A", "4");
  EXPECT_EQ(h.Fields(), (Fields{{"Content-Type", "x"},
                                {"B", "3"},
                                {"Content-Type", "y"},
                                {"A", "4"}}));
  h.Set("content-type", "z");
  EXPECT_EQ(h.Fields(),
            (Fields{{"B", "3"}, {"A", "4"}, {"Content-Type", "z"}}));
  h.Set("new", "n");
  // Matches the field added just before despite the different case, so one "New" remains, holding
  // "m".
  h.Set("NEW", "m");
  h.Del("b");
  EXPECT_EQ(h.Fields(),
            (Fields{{"A", "4"}, {"Content-Type", "z"}, {"New", "m"}}));

  // Names that are not tokens are kept as given, also by Set.
  h.Set("x y", "1");
  // Matching folds case for non-token names as well, so this replaces "x y"; the new spelling is
  // then stored as given instead of being canonicalized.
  h.Set("X Y", "2");
  h.Add("\xc3\xa4-x", "3");
  // Replaces the field above because the names differ only in the ASCII "x"; the bytes before it
  // are identical.
  h.Set("\xc3\xa4-X", "4");
  EXPECT_EQ(h.Fields(), (Fields{{"A", "4"},
                                {"Content-Type", "z"},
                                {"New", "m"},
                                {"X Y", "2"},
                                {"\xc3\xa4-X", "4"}}));
  // Non-ASCII letters are not folded.
  EXPECT_FALSE(h.Has("\xc3\x84-x"));

  // Many fields: the storage grows without losing any.
  Header big;
  for (int i = 0; i < 40; ++i) {
    std::string name = std::to_string(i);
    name.insert(name.begin(), 'f');
    big.Add(name, "v");
  }
  // Removes the field at index 7 and appends its replacement, so the count stays 40, "F8" moves
  // down to index 7 and "F7" becomes the last.
  big.Set("F7", "w");
  ASSERT_EQ(big.Fields().size(), 40u);
  EXPECT_EQ(big.Fields().back(),
            (std::pair<std::string, std::string>{"F7", "w"}));
  EXPECT_EQ(big.Fields()[7].first, "F8");
}

TEST(HeaderTest, CanonicalVariantsAgreeWithTheFoldingOnes) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // Gives both headers the same start, with a repeated name and a non-token name between the two,
  // so replacing has to remove more than one field and leave the odd one in place.
  auto fill = [](Header& h) {
    h.Add("content-type", "a");
    h.Add("x y", "b");
    h.Add("CONTENT-TYPE", "c");
    h.Add("vary", "d");
    h.Add("content-length", "e");
  };
  Header folded, exact;
  fill(folded);
  fill(exact);
  // The canonical variants take a literal checked at compile time; "content-type" here would not
  // build. The folding call can therefore use another spelling for the same field.
  EXPECT_EQ(exact.GetCanonical("Content-Type"), folded.Get("content-type"));
  EXPECT_EQ(exact.GetCanonical("Content-Type"), "a");
  EXPECT_EQ(exact.GetCanonical("Etag"), "");
  EXPECT_TRUE(exact.HasCanonical("Vary"));
  EXPECT_FALSE(exact.HasCanonical("Etag"));

  folded.Set("content-TYPE", "f");
  exact.SetCanonical("Content-Type", "f");
  EXPECT_EQ(exact.Fields(), folded.Fields());
  folded.Set("cache-control", "g");
  exact.SetCanonical("Cache-Control", "g");
  folded.Add("vary", "h");
  exact.AddCanonical("Vary", "h");
  folded.Del("content-length");
  exact.DelCanonical("Content-Length");
  EXPECT_EQ(exact.Fields(), folded.Fields());
  // Compares with a written-out list as well, because two variants that were wrong in the same way
  // would still agree with each other.
  EXPECT_EQ(exact.Fields(), (Fields{{"x y", "b"},
                                    {"Vary", "d"},
                                    {"Content-Type", "f"},
                                    {"Cache-Control", "g"},
                                    {"Vary", "h"}}));
}

TEST(HeaderTest, AppendWireFormat) {
  Header h;
  h.Add("content-type", "text/plain");
  h.Add("x-a", " \t padded \t ");
  h.Add("x-b", "a\r\nSet-Cookie: x=1");
  h.Add("x-c", "\r\n v \n");
  h.Add("x-empty", "");
  h.Add("x-blank", " \r\n\t");
  h.Add("bad name", "dropped");
  h.Add("x-\xc3\xa4", "dropped");
  h.Add("x-utf8", "\xc3\xa4");
  std::string out = "HTTP/1.1 200 OK\r\n";
  h.AppendWireFormat(out);
  // Line breaks turn into blanks before the ends are trimmed, so "\r\n v \n" shrinks to "v", while
  // the CR and LF inside the X-B value leave two blanks and the text stays on one line. An empty
  // value still gets its colon and blank.
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/plain\r\n"
            "X-A: padded\r\n"
            "X-B: a  Set-Cookie: x=1\r\n"
            "X-C: v\r\n"
            "X-Empty: \r\n"
            "X-Blank: \r\n"
            "X-Utf8: \xc3\xa4\r\n");

  // Only token names, set in every way a header allows; appended to text
  // already there.
  Header t;
  t.SetCanonical("Vary", " a\r\n");
  t.Set("x-b", "b");
  t.AddCanonical("Etag", "\"e\"");
  t.Add("x-c", "c\nd");
  t.Set("X-B", "b2");
  std::string head = "x";
  t.AppendWireFormat(head);
  EXPECT_EQ(head, "xVary: a\r\nEtag: \"e\"\r\nX-C: c d\r\nX-B: b2\r\n");
  Header empty;
  // An empty header adds nothing at all, so the blank line that ends an HTTP head is not written
  // by AppendWireFormat.
  empty.AppendWireFormat(head);
  EXPECT_EQ(head, "xVary: a\r\nEtag: \"e\"\r\nX-C: c d\r\nX-B: b2\r\n");
  // A name once set that is not a token is left out, also after a copy.
  Header odd = t;
  odd.Set("", "none");
  odd.Set("a b", "ab");
  // The copy must take odd_names_ along with the fields: without the flag AppendWireFormat would
  // not test the names and would write "a b: ab".
  Header copy = odd;
  std::string out2;
  copy.AppendWireFormat(out2);
  EXPECT_EQ(out2, "Vary: a\r\nEtag: \"e\"\r\nX-C: c d\r\nX-B: b2\r\n");

  // Fields named in `skip` are left out; AppendWireField writes one field
  // by the same rules.
  std::string skipped;
  const std::string_view skip[] = {"Etag", "X-B"};
  t.AppendWireFormat(skipped, skip);
  // AppendWireField is static and applies the value rules only; the caller has to guarantee that
  // the name is a token.
  Header::AppendWireField(skipped, "Date", " d\r\n");
  EXPECT_EQ(skipped, "Vary: a\r\nX-C: c d\r\nDate: d\r\n");

  // A CR or LF anywhere inside a value of any length becomes a blank.
  for (size_t len = 1; len <= 40; ++len) {
    // Covers each position in each length, so a scan that handled several bytes at a time would
    // have its block edges and its tail checked.
    for (size_t at = 0; at < len; ++at) {
      for (char c : {'\r', '\n'}) {
        std::string v(len, 'v');
        v[at] = c;
        // The brackets keep the replaced byte off the ends, where the resulting blank would be
        // trimmed away. They also shift it by one: with length 1 and position 0 the value is
        // "<\r>" and index 1 becomes the blank.
        v = "<" + v + ">";
        std::string want = v;
        want[at + 1] = ' ';
        std::string line;
        Header::AppendWireField(line, "X", v);
        ASSERT_EQ(line, "X: " + want + "\r\n") << len << " " << at;
      }
    }
  }
}

TEST(PathTest, CleanAndCanonicalTests) {
  struct Case {
    std::string path;
    bool clean, canonical;
  };
  // The two properties are independent: "/a/" is canonical but not clean because of its trailing
  // slash, "a" is clean but not canonical because it is not rooted, and "a/" is neither. Only
  // segments of exactly one or two dots are special, so "/..." and "/.a/..b/b.." pass both tests.
  const Case cases[] = {
      {"", false, false},          {"/", true, true},
      {"/a", true, true},          {"/a/b.txt", true, true},
      {"/a/", false, true},        {"a", true, false},
      {"a/b", true, false},        {"a/", false, false},
      {".", false, false},         {"..", false, false},
      {"../a", false, false},  // clean, but relative with ".."
      {"//", false, false},        {"/a//b", false, false},
      {"/a/./b", false, false},    {"/a/.", false, false},
      {"/a/..", false, false},     {"/../a", false, false},
      {"/a/../", false, false},    {"/...", true, true},
      {"/.a/..b/b..", true, true}, {"/a/.b/", false, true},
      {"/a%2F..%2Fb", true, true}, {"/\xc3\xa4/x", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(internal::IsCleanPath(c.path), c.clean);
    EXPECT_EQ(internal::IsCanonicalPath(c.path), c.canonical);
    if (c.clean) {
      EXPECT_EQ(CleanPath(c.path), c.path);
    }
    // The equivalence is claimed for rooted paths only: CleanPath leaves "." and "../a" unchanged,
    // yet IsCleanPath answers false for them.
    if (!c.path.empty() && c.path[0] == '/') {
      EXPECT_EQ(CleanPath(c.path) == c.path, c.clean);
    }
    EXPECT_EQ(CanonicalPath(c.path) == c.path, c.canonical);
  }
}

TEST(PathTest, EscapedPathViewIsRawPathOnlyWhenPlain) {
  struct Case {
    std::string target, escaped;
    bool raw;  // the view is raw_path itself
  };
  // With an escape in the target the result equals raw_path in text but lives in storage, as the
  // "/a%2Fb" row shows; only a target needing neither decoding nor escaping avoids the copy.
  const Case cases[] = {
      {"/robots.txt", "/robots.txt", true},
      {"/a/b/", "/a/b/", true},
      {"/a%2Fb", "/a%2Fb", false},  // valid escape, but decoded to compare
      {"/a%20b", "/a%20b", false},
      {"/a b", "/a%20b", false},  // a byte a path does not keep
      {"/\xc3\xbc", "/%C3%BC", false},
      {"/a\"b", "/a%22b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Url u;
    ASSERT_TRUE(ParseTarget(c.target, &u));
    // Must stay alive as long as the view, which may point into it.
    std::string storage;
    std::string_view v = internal::EscapedPath(u, &storage);
    EXPECT_EQ(v, c.escaped);
    EXPECT_EQ(v, u.EscapedPath());
    // Compares addresses, not text: equal pointers prove that the view refers to raw_path itself.
    EXPECT_EQ(v.data() == u.raw_path.data(), c.raw);
  }
  Url changed;
  ASSERT_TRUE(ParseTarget("/de/x", &changed));
  changed.path = "/x";  // no longer what raw_path encodes
  std::string storage;
  EXPECT_EQ(internal::EscapedPath(changed, &storage), "/x");
}

}  // namespace
}  // namespace site::http

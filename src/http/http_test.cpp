#include "http/http.h"

#include <string>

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
    EXPECT_EQ(w.sent_header().Get("Content-Type"), c.content_type);
    EXPECT_EQ(w.body(), c.body);
  }
}

TEST(RedirectTest, EscapesEveryControlByteInLocation) {
  struct Case {
    std::string url, location;
  };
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
    for (unsigned char ch : loc)
      EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << int(ch);
  }
}

TEST(RedirectTest, KeepsContentTypeSetBeforeAndSendsNoBody) {
  Recorder w;
  w.header().Set("Content-Type", "application/json");
  Request r = NewRequest("GET", "/");
  Redirect(w, r, "/x", 302);
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), "");
}

TEST(ErrorTest, PlainTextWithNoSniff) {
  Recorder w;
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
  EXPECT_EQ(StatusText(416), "Requested Range Not Satisfiable");
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(StatusText(299), "");
}

TEST(DetectContentTypeTest, Signatures) {
  struct Case {
    std::string data, type;
  };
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
    EXPECT_EQ(CanonicalPath(c.out), c.out);
  }
}

TEST(PathTest, ParseTargetForms) {
  struct Case {
    std::string target;
    bool ok;
    std::string path, raw_query;
  };
  const Case cases[] = {
      {"/a%20b?x=1", true, "/a b", "x=1"},
      {"/a?b?c", true, "/a", "b?c"},
      {"/de/%C3%BC", true, "/de/\xc3\xbc", ""},
      {"http://host:8080/p/q?x", true, "/p/q", "x"},
      {"http://host", true, "", ""},
      {"http://host?x", true, "", "x"},
      {"*", true, "*", ""},
      {"abc", false, "", ""},
      {"", false, "", ""},
      {"/%zz", false, "", ""},
      {"/%4", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Url u;
    ASSERT_EQ(ParseTarget(c.target, &u), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.raw_query, c.raw_query);
  }
}

TEST(PathTest, EscapedPathKeepsValidRawForm) {
  Url u;
  ASSERT_TRUE(ParseTarget("/a%2Fb/c", &u));
  EXPECT_EQ(u.path, "/a/b/c");
  EXPECT_EQ(u.EscapedPath(), "/a%2Fb/c");
  u.path = "/b/c";  // as middleware shortening the path does
  EXPECT_EQ(u.EscapedPath(), "/b/c");
  ASSERT_TRUE(ParseTarget("/\xc3\xbc x", &u));
  EXPECT_EQ(u.EscapedPath(), "/%C3%BC%20x");
}

}  // namespace
}  // namespace site::http

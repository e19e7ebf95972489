#include "webdav/multistatus.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace site::webdav {
namespace {

// As lighttpd 1.4.69 answers (trimmed): props in a 200 propstat, missing
// ones in a 404 propstat with a default xmlns, an unknown content type as
// an element in no namespace.
constexpr std::string_view kLighttpd = R"(<?xml version="1.0" encoding="utf-8"?>
<D:multistatus xmlns:D="DAV:" xmlns:ns0="urn:uuid:c2f41010-65b3-11d1-a29f-00aa00c14882/">
<D:response>
<D:href>/remote.php/dav/files/test/website/about/</D:href>
<D:propstat>
<D:prop>
<D:getcontentlength>4096</D:getcontentlength><D:getlastmodified ns0:dt="dateTime.rfc1123">Tue, 22 Dec 2026 02:29:24 GMT</D:getlastmodified><D:getcontenttype>httpd/unix-directory</D:getcontenttype><D:resourcetype><D:collection/></D:resourcetype></D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
<D:propstat>
<D:prop>
<displayname xmlns="DAV:"/></D:prop>
<D:status>HTTP/1.1 404 Not Found</D:status>
</D:propstat>
</D:response>
<D:response>
<D:href>/remote.php/dav/files/test/website/about/.hidden</D:href>
<D:propstat>
<D:prop>
<D:getcontentlength>2</D:getcontentlength><D:getlastmodified ns0:dt="dateTime.rfc1123">Tue, 14 Nov 2023 22:13:20 GMT</D:getlastmodified><D:resourcetype/></D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
<D:propstat>
<D:prop>
<displayname xmlns="DAV:"/><getcontenttype xmlns=""/></D:prop>
<D:status>HTTP/1.1 404 Not Found</D:status>
</D:propstat>
</D:response>
<D:response>
<D:href>/remote.php/dav/files/test/website/about/my%20pic%C3%BC.jpg</D:href>
<D:propstat>
<D:prop>
<D:getcontentlength>1</D:getcontentlength><D:getlastmodified ns0:dt="dateTime.rfc1123">Tue, 22 Dec 2026 02:29:24 GMT</D:getlastmodified><D:getcontenttype>image/jpeg</D:getcontenttype><D:resourcetype/></D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
</D:multistatus>
)";

// Apache mod_dav: several prefixes bound to DAV:, lower-case escapes, raw
// reserved characters, entities in the XML.
constexpr std::string_view kApache = R"(<?xml version="1.0" encoding="utf-8"?>
<D:multistatus xmlns:D="DAV:" xmlns:ns0="DAV:">
<D:response xmlns:lp1="DAV:" xmlns:lp2="http://apache.org/dav/props/" xmlns:g0="DAV:">
<D:href>/remote.php/dav/files/test/website/gr%c3%bc%c3%9fe/</D:href>
<D:propstat>
<D:prop>
<lp1:resourcetype><D:collection/></lp1:resourcetype>
<lp1:getlastmodified>Sat, 01 Feb 2025 10:00:00 GMT</lp1:getlastmodified>
<D:getcontenttype>httpd/unix-directory</D:getcontenttype>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
<D:propstat>
<D:prop>
<g0:displayname/>
<g0:getcontentlength/>
</D:prop>
<D:status>HTTP/1.1 404 Not Found</D:status>
</D:propstat>
</D:response>
<D:response xmlns:lp1="DAV:" xmlns:lp2="http://apache.org/dav/props/" xmlns:g0="DAV:">
<D:href>/remote.php/dav/files/test/website/gr%c3%bc%c3%9fe/Tom&amp;Jerry's+1;x.md</D:href>
<D:propstat>
<D:prop>
<lp1:resourcetype/>
<lp1:getcontentlength>42</lp1:getcontentlength>
<lp1:getlastmodified>Sat, 01 Feb 2025 10:00:01 GMT</lp1:getlastmodified>
<D:getcontenttype>text/markdown</D:getcontenttype>
<lp2:executable>F</lp2:executable>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
</D:multistatus>
)";

// rclone: displayname, re-declared xmlns:D on nested elements, full-URL
// hrefs.
constexpr std::string_view kRclone = R"(<?xml version="1.0" encoding="UTF-8"?>
<D:multistatus xmlns:D="DAV:"><D:response xmlns:D="DAV:"><D:href>http://127.0.0.1:8080/remote.php/dav/files/test/website/</D:href><D:propstat xmlns:D="DAV:"><D:prop><D:displayname xmlns:D="DAV:"></D:displayname><D:resourcetype xmlns:D="DAV:"><D:collection xmlns:D="DAV:"/></D:resourcetype><D:getlastmodified xmlns:D="DAV:">Wed, 01 Jan 2025 00:00:00 GMT</D:getlastmodified></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response><D:response xmlns:D="DAV:"><D:href>https://cloud.example/remote.php/dav/files/test/website/b%5B1%5D.png</D:href><D:propstat xmlns:D="DAV:"><D:prop><D:displayname xmlns:D="DAV:">b[1].png</D:displayname><D:getcontentlength xmlns:D="DAV:">123456789012</D:getcontentlength><D:getcontenttype xmlns:D="DAV:">image/png</D:getcontenttype><D:resourcetype xmlns:D="DAV:"></D:resourcetype><D:getlastmodified xmlns:D="DAV:">Thu, 29 Feb 2024 23:59:59 GMT</D:getlastmodified></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>)";

// nginx dav-ext: missing properties left out, a default namespace.
constexpr std::string_view kNginx = R"(<?xml version="1.0" encoding="utf-8" ?>
<multistatus xmlns="DAV:">
<response><href>/remote.php/dav/files/test/website/</href><propstat><prop><displayname>website</displayname><getlastmodified>Tue, 22 Dec 2026 02:29:24 GMT</getlastmodified><resourcetype><collection/></resourcetype></prop><status>HTTP/1.1 200 OK</status></propstat></response>
<response><href>/remote.php/dav/files/test/website/x[1].md</href><propstat><prop><displayname>x[1].md</displayname><getcontentlength>7</getcontentlength><getlastmodified>Tue, 22 Dec 2026 02:29:24 GMT</getlastmodified><resourcetype/></prop><status>HTTP/1.1 200 OK</status></propstat></response>
</multistatus>
)";

struct WantEntry {
  std::string name, path;
  int64_t size;
  uint32_t mode;
  int64_t mtime;
  bool dir;
  std::string type;
};

std::vector<fs::File> Listing(std::string_view body, std::string_view folder) {
  auto r = ParseMultistatus(body);
  EXPECT_FALSE(r.err) << r.err.Text();
  std::vector<fs::File> out;
  for (size_t i = 1; i < r.value.size(); ++i) {
    if (const PropStat* p = r.value[i].FirstOk()) {
      out.push_back(ListingEntry(r.value[i], *p, folder));
    }
  }
  return out;
}

void ExpectEntries(const std::vector<fs::File>& got,
                   const std::vector<WantEntry>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].path, want[i].path);
    EXPECT_EQ(got[i].size, want[i].size);
    EXPECT_EQ(got[i].mode, want[i].mode);
    EXPECT_EQ(got[i].mod_time.unix_seconds, want[i].mtime);
    EXPECT_EQ(got[i].mod_time.offset_seconds, 0);
    EXPECT_EQ(got[i].is_dir, want[i].dir);
    EXPECT_EQ(got[i].content_type, want[i].type);
  }
}

TEST(MultistatusTest, LighttpdListing) {
  auto r = ParseMultistatus(kLighttpd);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.value.size(), 3u);
  ASSERT_NE(r.value[0].FirstOk(), nullptr);
  EXPECT_TRUE(r.value[0].FirstOk()->collection);
  ASSERT_EQ(r.value[1].propstats.size(), 2u);
  EXPECT_FALSE(r.value[1].propstats[1].Ok());
  EXPECT_TRUE(r.value[1].propstats[1].has_displayname);
  // <getcontenttype xmlns=""/> is not the DAV: property.
  EXPECT_FALSE(r.value[1].propstats[1].has_content_type);
  ExpectEntries(Listing(kLighttpd, "/about"),
                {{".hidden", "/about/.hidden", 2, 436, 1700000000, false, ""},
                 {"my picü.jpg", "/about/my picü.jpg", 1, 436, 1797906564,
                  false, "image/jpeg"}});
}

TEST(MultistatusTest, ApachePrefixesAndLowerCaseEscapes) {
  auto r = ParseMultistatus(kApache);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.value.size(), 2u);
  EXPECT_TRUE(r.value[0].FirstOk()->collection);
  EXPECT_EQ(r.value[0].href,
            "/remote.php/dav/files/test/website/gr%c3%bc%c3%9fe/");
  ExpectEntries(Listing(kApache, "grüße/"),
                {{"Tom&Jerry's+1;x.md", "/grüße/Tom&Jerry's+1;x.md", 42, 436,
                  1738404001, false, "text/markdown"}});
  auto self = StatEntry(r.value[0], *r.value[0].FirstOk(), "/grüße");
  EXPECT_EQ(self.name, "grüße");
  EXPECT_EQ(self.path, "/grüße/");
  EXPECT_EQ(self.size, 0);
  EXPECT_EQ(self.mode, 2147484157u);
  EXPECT_EQ(self.content_type, "httpd/unix-directory");
}

TEST(MultistatusTest, RcloneRedeclaredNamespacesAndFullUrls) {
  auto r = ParseMultistatus(kRclone);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.value.size(), 2u);
  ExpectEntries(Listing(kRclone, "/"), {{"b[1].png", "/b[1].png", 123456789012,
                                         436, 1709251199, false, "image/png"}});
  // The root's displayname is empty: the href names it.
  auto root = StatEntry(r.value[0], *r.value[0].FirstOk(), "");
  EXPECT_EQ(root.name, "website");
  EXPECT_EQ(root.path, "/");
  EXPECT_TRUE(root.is_dir);
  EXPECT_EQ(root.mod_time.unix_seconds, 1735689600);
}

TEST(MultistatusTest, NginxDefaultNamespaceAndMissingProps) {
  ExpectEntries(Listing(kNginx, "/"),
                {{"x[1].md", "/x[1].md", 7, 436, 1797906564, false, ""}});
  auto r = ParseMultistatus(kNginx);
  ASSERT_FALSE(r.err);
  auto st = StatEntry(r.value[1], *r.value[1].FirstOk(), "/x[1].md");
  EXPECT_EQ(st.name, "x[1].md");
  EXPECT_EQ(st.path, "/x[1].md");
}

TEST(MultistatusTest, MatchesNamespaceNotPrefix) {
  constexpr std::string_view body =
      R"(<a:multistatus xmlns:a="DAV:" xmlns:o="urn:other">
<a:response><a:href>/f/</a:href><a:propstat><a:prop><a:resourcetype><a:collection/></a:resourcetype></a:prop><a:status>HTTP/1.1 200 OK</a:status></a:propstat></a:response>
<a:response><a:href>/f/x</a:href>
<o:propstat><a:prop><a:getcontentlength>999</a:getcontentlength></a:prop><a:status>HTTP/1.1 200 OK</a:status></o:propstat>
<a:propstat><a:prop>
  <o:getcontentlength>5</o:getcontentlength>
  <D:getcontentlength xmlns:D="DAV:"> 12 </D:getcontentlength>
  <o:resourcetype><a:collection/></o:resourcetype>
  <a:resourcetype><o:collection/></a:resourcetype>
  <a:getcontenttype>text/plain<o:x>junk</o:x></a:getcontenttype>
</a:prop><a:status>HTTP/1.1 200 OK</a:status></a:propstat>
</a:response></a:multistatus>)";
  ExpectEntries(Listing(body, "/f/"),
                {{"x", "/f/x", 12, 436, 0, false, "text/plain"}});
}

TEST(MultistatusTest, FirstPropstatWithStatus200) {
  constexpr std::string_view body =
      R"(<multistatus xmlns="DAV:"><response><href>/a</href>
<propstat><prop><getcontentlength>1</getcontentlength></prop><status>HTTP/1.1 403 Forbidden</status></propstat>
<propstat><prop><getcontentlength>2</getcontentlength></prop><status>HTTP/1.1 200 OK</status></propstat>
<propstat><prop><getcontentlength>3</getcontentlength></prop><status>HTTP/1.1 200 OK</status></propstat>
</response><response><href>/b</href><status>HTTP/1.1 404 Not Found</status></response>
<response><href>/c</href><href>/d</href><propstat><prop/><status>HTTP/1.1 200 OK</status></propstat></response>
</multistatus>)";
  auto r = ParseMultistatus(body);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.value.size(), 3u);
  ASSERT_NE(r.value[0].FirstOk(), nullptr);
  EXPECT_EQ(r.value[0].FirstOk()->content_length, "2");
  EXPECT_EQ(r.value[1].FirstOk(), nullptr);
  EXPECT_EQ(r.value[2].href, "/c");
}

TEST(MultistatusTest, RefusesWhatIsNotAMultistatus) {
  const std::string_view bodies[] = {
      "",
      "   ",
      "<multistatus xmlns=\"DAV:\"><response>",
      "<multistatus xmlns=\"urn:not-dav\"/>",
      "<html><body>404</body></html>",
      "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY a \"aaaa\">]><multistatus "
      "xmlns=\"DAV:\">&a;</multistatus>",
      "<multistatus xmlns=\"DAV:\"/><extra/>",
      "<D:multistatus xmlns:D=\"DAV:\"><x:response/></D:multistatus>",
  };
  for (auto b : bodies) {
    SCOPED_TRACE(b);
    auto r = ParseMultistatus(b);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Text().rfind("malformed multistatus: ", 0), 0u)
        << r.err.Text();
  }
  auto empty = ParseMultistatus("<multistatus xmlns='DAV:'/>");
  EXPECT_FALSE(empty.err);
  EXPECT_TRUE(empty.value.empty());
}

TEST(MultistatusTest, EntryFieldsFromProperties) {
  struct Case {
    std::string label;
    std::string href;
    PropStat props;
    std::string folder;
    WantEntry want;
  };
  auto file = [](std::string len, std::string date) {
    PropStat p;
    p.status = "HTTP/1.1 200 OK";
    p.has_content_length = !len.empty();
    p.content_length = len;
    p.has_last_modified = !date.empty();
    p.last_modified = date;
    return p;
  };
  PropStat folder = file("4096", "");
  folder.collection = true;
  PropStat named = file("1", "");
  named.has_displayname = true;
  named.displayname = "shown";
  const Case cases[] = {
      {"plain",
       "/d/a.md",
       file("10", "Tue, 22 Dec 2026 02:29:24 GMT"),
       "/d",
       {"a.md", "/d/a.md", 10, 436, 1797906564, false, ""}},
      {"no size",
       "/d/a.md",
       file("", ""),
       "d/",
       {"a.md", "/d/a.md", 0, 436, 0, false, ""}},
      {"bad size",
       "/d/a.md",
       file("12x", "yesterday"),
       "/d/",
       {"a.md", "/d/a.md", 0, 436, 0, false, ""}},
      {"negative size",
       "/d/a",
       file("-3", ""),
       "/d/",
       {"a", "/d/a", 0, 436, 0, false, ""}},
      {"folder size ignored",
       "/d/sub/",
       folder,
       "/d",
       {"sub", "/d/sub/", 0, 2147484157u, 0, true, ""}},
      {"root folder",
       "/x/",
       file("1", ""),
       "",
       {"x", "/x", 1, 436, 0, false, ""}},
      {"upper escapes",
       "/d/%C3%BC%20x",
       file("1", ""),
       "/",
       {"ü x", "/ü x", 1, 436, 0, false, ""}},
      {"bad escape uses displayname",
       "/d/100%",
       named,
       "/d",
       {"shown", "/d/shown", 1, 436, 0, false, ""}},
      {"full url",
       "https://h:1/d/f.png?x=1",
       file("1", ""),
       "/d",
       {"f.png", "/d/f.png", 1, 436, 0, false, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Response resp{c.href, {c.props}};
    ExpectEntries({ListingEntry(resp, c.props, c.folder)}, {c.want});
  }
}

TEST(MultistatusTest, StatNamePrefersDisplayname) {
  PropStat p;
  p.status = "HTTP/1.1 200 OK";
  EXPECT_EQ(StatEntry({"/d/a%20b.md", {p}}, p, "/d/a b.md").name, "a b.md");
  EXPECT_EQ(StatEntry({"/d/100%", {p}}, p, "/d/100%").name, "100%");
  p.has_displayname = true;
  EXPECT_EQ(StatEntry({"/d/a.md", {p}}, p, "/d/a.md").name, "a.md");
  p.displayname = "Shown Name";
  EXPECT_EQ(StatEntry({"/d/a.md", {p}}, p, "/d/a.md").name, "Shown Name");
  EXPECT_EQ(StatEntry({"/d/a.md", {p}}, p, "d/a.md").path, "d/a.md");
}

TEST(MultistatusTest, PercentDecode) {
  EXPECT_EQ(PercentDecode("a%20b%2Fc%2fd+e"), "a b/c/d+e");
  EXPECT_EQ(PercentDecode("%c3%BC"), "\xc3\xbc");
  EXPECT_EQ(PercentDecode(""), "");
  for (std::string_view bad : {"%", "%2", "%zz", "a%g1", "%%20"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(PercentDecode(bad));
  }
}

TEST(MultistatusTest, HrefPathAndLastSegment) {
  struct Case {
    std::string_view href, path, last;
  };
  const Case cases[] = {
      {"/a/b/", "/a/b/", "b"},
      {"/a/b", "/a/b", "b"},
      {"http://h:8080/a/b%20c", "/a/b%20c", "b%20c"},
      {"HTTPS://h/a/", "/a/", "a"},
      {"https://h", "/", ""},
      {"https://h?q", "/", ""},
      {"//h/x/y", "/x/y", "y"},
      {"/a/b?x=/c", "/a/b", "b"},
      {"/a/b#frag", "/a/b", "b"},
      {"/", "/", ""},
      {"rel/x", "rel/x", "x"},
      {"/a:b/c://d", "/a:b/c://d", "d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.href);
    EXPECT_EQ(HrefPath(c.href), c.path);
    EXPECT_EQ(HrefLastSegment(c.href), c.last);
  }
}

TEST(MultistatusTest, PlaceOfHrefs) {
  constexpr std::string_view kFolder =
      "http://127.0.0.1:8080/remote.php/dav/files/test/website/gr%C3%BC%C3%9Fe";
  constexpr std::string_view kBase = "/remote.php/dav/files/test/website";
  struct Case {
    std::string href;
    HrefPlace want;
  };
  const std::string dir = std::string(kBase) + "/gr%C3%BC%C3%9Fe";
  const Case cases[] = {
      // What real servers write.
      {dir + "/", HrefPlace::kSelf},
      {dir, HrefPlace::kSelf},
      {std::string(kBase) + "/gr%c3%bc%c3%9fe/", HrefPlace::kSelf},
      {std::string(kBase) + "/grüße/a.md", HrefPlace::kChild},
      {dir + "/a%20b.md", HrefPlace::kChild},
      {dir + "/sub/", HrefPlace::kChild},
      {dir + "/Tom&Jerry's+1;x.md", HrefPlace::kChild},
      {dir + "/x[1].md", HrefPlace::kChild},
      {dir + "/100%", HrefPlace::kChild},  // named by its displayname
      {"http://127.0.0.1:8080" + dir + "/a.md", HrefPlace::kChild},
      {"HTTPS://127.0.0.1" + dir + "/a.md", HrefPlace::kChild},
      {"//127.0.0.1:9" + dir + "/a.md", HrefPlace::kChild},
      {"http://u@127.0.0.1" + dir + "/a.md?x=1#f", HrefPlace::kChild},
      {std::string("/remote.php//dav/files/test/website/gr%C3%BC%C3%9Fe//a"),
       HrefPlace::kChild},
      {"a.md", HrefPlace::kChild},
      {"", HrefPlace::kSelf},
      // Hostile or foreign.
      {"http://evil.example" + dir + "/a.md", HrefPlace::kElsewhere},
      {"//evil.example" + dir + "/a.md", HrefPlace::kElsewhere},
      {"http://127.0.0.1.evil.example" + dir + "/a.md", HrefPlace::kElsewhere},
      {"/remote.php/dav/files/other/website/gr%C3%BC%C3%9Fe/a.md",
       HrefPlace::kElsewhere},
      {dir + "/../../../../../../etc/passwd", HrefPlace::kElsewhere},
      {dir + "/%2e%2e/%2E%2E/x", HrefPlace::kElsewhere},
      {dir + "/./a.md", HrefPlace::kElsewhere},
      {dir + "/..", HrefPlace::kElsewhere},
      {dir + "/.", HrefPlace::kElsewhere},
      {"../a.md", HrefPlace::kElsewhere},
      {dir + "/sub/deeper.md", HrefPlace::kElsewhere},
      {dir + "x/a.md", HrefPlace::kElsewhere},
      {std::string(kBase) + "/a.md", HrefPlace::kElsewhere},
      {std::string(kBase) + "/", HrefPlace::kElsewhere},
      {"/etc/passwd", HrefPlace::kElsewhere},
      {"/", HrefPlace::kElsewhere},
      {std::string(kBase) + "/gr%zz/a.md", HrefPlace::kElsewhere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.href);
    EXPECT_EQ(PlaceOf(c.href, kFolder), c.want);
  }
  // The root of a base URL that ends with "/"; IPv6 hosts.
  EXPECT_EQ(PlaceOf("/dav/a", "http://h/dav/"), HrefPlace::kChild);
  EXPECT_EQ(PlaceOf("http://[::1]:1/dav/a", "http://[::1]:2/dav/"),
            HrefPlace::kChild);
  EXPECT_EQ(PlaceOf("http://[::2]/dav/a", "http://[::1]/dav/"),
            HrefPlace::kElsewhere);
}

TEST(MultistatusTest, EntryNames) {
  for (std::string_view good : {"a", "a b.md", "...", ".hidden", "Grüße", "%"})
    EXPECT_TRUE(IsEntryName(good)) << good;
  for (std::string_view bad :
       {std::string_view(""), std::string_view("."), std::string_view(".."),
        std::string_view("a/b"), std::string_view("/"),
        std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(IsEntryName(bad)) << bad;
  }
  // A Stat name skips what is not an entry name.
  PropStat p;
  p.status = "HTTP/1.1 200 OK";
  p.has_displayname = true;
  p.displayname = "../../x";
  EXPECT_EQ(StatEntry({"/d/a.md", {p}}, p, "/d/a.md").name, "a.md");
  EXPECT_EQ(StatEntry({"/d/a%2Fb", {p}}, p, "/d/ab").name, "ab");
  EXPECT_EQ(StatEntry({"/d/a%00b", {p}}, p, "/d/ab").name, "ab");
}

TEST(MultistatusTest, ParseHttpDate) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> unix;
  };
  const Case cases[] = {
      {"Tue, 22 Dec 2026 02:29:24 GMT", 1797906564},
      {"  Thu, 01 Jan 1970 00:00:00 GMT\n", 0},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"thu, 29 feb 2024 23:59:59 UTC", 1709251199},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Wed, 29 Feb 2023 00:00:00 GMT", std::nullopt},
      {"Tue, 22 Dec 2026 24:00:00 GMT", std::nullopt},
      {"Tue, 22 Dec 2026 02:29:60 GMT", std::nullopt},
      {"Tue, 32 Dec 2026 02:29:24 GMT", std::nullopt},
      {"Tue, 22 Dez 2026 02:29:24 GMT", std::nullopt},
      {"Xyz, 22 Dec 2026 02:29:24 GMT", std::nullopt},
      {"Tue, 22 Dec 2026 02:29:24 CET", std::nullopt},
      {"Tue, 2 Dec 2026 02:29:24 GMT", std::nullopt},
      {"2026-12-22T02:29:24Z", std::nullopt},
      {"Tuesday, 22-Dec-26 02:29:24 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseHttpDate(c.text);
    ASSERT_EQ(t.has_value(), c.unix.has_value());
    if (t) {
      EXPECT_EQ(t->unix_seconds, *c.unix);
      EXPECT_EQ(t->nanos, 0);
      EXPECT_EQ(t->offset_seconds, 0);
    }
  }
}

TEST(MultistatusTest, ParseContentLength) {
  EXPECT_EQ(ParseContentLength("0"), 0);
  EXPECT_EQ(ParseContentLength(" 42\n"), 42);
  EXPECT_EQ(ParseContentLength("9223372036854775807"), INT64_MAX);
  for (std::string_view bad : {"", " ", "-1", "+1", "1.5", "1e3",
                               "9223372036854775808", "0x10", "1 2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseContentLength(bad));
  }
}

}  // namespace
}  // namespace site::webdav

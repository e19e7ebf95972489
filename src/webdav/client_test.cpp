#include "webdav/client.h"

#include <dirent.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/servers.h"
#include "webdav/fake_peer_test_util.h"

namespace site::webdav {
namespace {

using fs::FileInfo;
using fs::PathError;
using fs::StatusError;

constexpr std::time_t kTime1 = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
constexpr std::time_t kTime2 = 1600000000;

std::string Binary() {
  std::string b;
  for (int i = 0; i < 3000; ++i) b.push_back(static_cast<char>((i * 7) & 0xFF));
  b.insert(0, std::string("\xFF\xD8\xFF\xE0\0\0JFIF\0", 11));
  return b;
}

// A content tree: pages with markdown and pictures, odd names, an empty
// folder and a dot-file.
void Populate(test::DavServer& dav) {
  dav.WriteFile("about/index.md", "# About\n\nText.\n");
  dav.WriteFile("about/my pic.jpg", Binary());
  dav.WriteFile("about/Grüße & 100%.md", "# Grüße\n");
  dav.WriteFile("about/.hidden", "x");
  dav.WriteFile("about/notes.unknownext", "plain");
  dav.MakeDir("about/empty");
  dav.WriteFile("about/gallery/one.png", "\x89PNG\r\n");
  dav.WriteFile("cover.jpg", Binary());
  for (const char* p :
       {"about/index.md", "about/my pic.jpg", "about/Grüße & 100%.md",
        "about/.hidden", "about/notes.unknownext", "about/empty",
        "about/gallery/one.png", "about/gallery", "cover.jpg"}) {
    dav.SetModTime(p, kTime1);
  }
  dav.SetModTime("about/index.md", kTime2);
}

// The entry names of a local folder in directory order, as the server
// reads them.
std::vector<std::string> DirOrder(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

Options OptionsFor(const test::DavServer& dav) {
  Options o;
  o.base_url = dav.base_url();
  o.user = dav.user();
  o.password = dav.password();
  return o;
}

const FileInfo& Info(const fs::Entry& e) {
  auto* fi = dynamic_cast<const FileInfo*>(e.get());
  EXPECT_NE(fi, nullptr);
  return *fi;
}

// Checks err is PathError{op, path} with a StatusError `status` cause.
void ExpectStatus(const base::Error& err, const std::string& op,
                  const std::string& path, int status,
                  const std::string& text) {
  ASSERT_TRUE(err);
  auto* pe = base::As<PathError>(err);
  ASSERT_NE(pe, nullptr) << err.Text();
  EXPECT_EQ(pe->op(), op);
  EXPECT_EQ(pe->path(), path);
  auto* se = base::As<StatusError>(err);
  ASSERT_NE(se, nullptr) << err.Text();
  EXPECT_EQ(se->status(), status);
  EXPECT_EQ(se->Text(), text);
  EXPECT_EQ(err.Text(), op + " " + path + ": " + text);
}

// Checks err is PathError{op, path} without a status, its text holding `why`.
void ExpectTransport(const base::Error& err, const std::string& op,
                     const std::string& path, const std::string& why) {
  ASSERT_TRUE(err);
  auto* pe = base::As<PathError>(err);
  ASSERT_NE(pe, nullptr) << err.Text();
  EXPECT_EQ(pe->op(), op);
  EXPECT_EQ(pe->path(), path);
  EXPECT_EQ(base::As<StatusError>(err), nullptr) << err.Text();
  EXPECT_NE(err.Text().find(why), std::string::npos) << err.Text();
}

class DavClientTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    dav_ = test::DavServer::Start({.auth = GetParam()});
    ASSERT_TRUE(dav_);
    Populate(*dav_);
    client_ = Open(OptionsFor(*dav_));
  }

  std::unique_ptr<test::DavServer> dav_;
  std::unique_ptr<Client> client_;
};

INSTANTIATE_TEST_SUITE_P(Auth, DavClientTest,
                         ::testing::Values("digest", "basic"));

TEST_P(DavClientTest, ConnectSucceeds) {
  EXPECT_FALSE(client_->Connect()) << "connect";
}

TEST_P(DavClientTest, ListsFolderWithAllFieldsInServerOrder) {
  for (std::string folder : {"/about", "/about/", "about"}) {
    SCOPED_TRACE(folder);
    auto r = client_->ReadDir(folder);
    ASSERT_FALSE(r.err) << r.err.Text();

    std::vector<std::string> names;
    for (auto& e : r.value) names.push_back(e->Name());
    EXPECT_EQ(names, DirOrder(dav_->root() / "about"));

    struct Want {
      std::string path;
      int64_t size;
      uint32_t mode;
      int64_t mtime;
      bool dir;
      std::string type;
    };
    const std::map<std::string, Want> want = {
        {"index.md",
         {"/about/index.md", 15, 436, kTime2, false,
          "text/markdown; charset=utf-8"}},
        {"my pic.jpg",
         {"/about/my pic.jpg", 3011, 436, kTime1, false, "image/jpeg"}},
        {"Grüße & 100%.md",
         {"/about/Grüße & 100%.md", 10, 436, kTime1, false,
          "text/markdown; charset=utf-8"}},
        {".hidden", {"/about/.hidden", 1, 436, kTime1, false, ""}},
        {"notes.unknownext",
         {"/about/notes.unknownext", 5, 436, kTime1, false, ""}},
        {"empty",
         {"/about/empty/", 0, 2147484157u, kTime1, true,
          "httpd/unix-directory"}},
        {"gallery",
         {"/about/gallery/", 0, 2147484157u, kTime1, true,
          "httpd/unix-directory"}},
    };
    ASSERT_EQ(r.value.size(), want.size());
    for (auto& e : r.value) {
      SCOPED_TRACE(e->Name());
      auto it = want.find(e->Name());
      ASSERT_NE(it, want.end());
      const Want& w = it->second;
      ASSERT_NE(dynamic_cast<const fs::File*>(e.get()), nullptr);
      EXPECT_EQ(Info(e).Path(), w.path);
      EXPECT_EQ(e->Size(), w.size);
      EXPECT_EQ(e->Mode(), w.mode);
      EXPECT_EQ(e->ModTime().unix_seconds, w.mtime);
      EXPECT_EQ(e->ModTime().nanos, 0);
      EXPECT_EQ(e->ModTime().offset_seconds, 0);
      EXPECT_EQ(e->IsDir(), w.dir);
      EXPECT_EQ(Info(e).ContentType(), w.type);
    }
  }
}

TEST_P(DavClientTest, ListsRootAndEmptyFolder) {
  for (std::string root : {"", "/"}) {
    SCOPED_TRACE(root);
    auto r = client_->ReadDir(root);
    ASSERT_FALSE(r.err) << r.err.Text();
    std::set<std::string> paths;
    for (auto& e : r.value) paths.insert(Info(e).Path());
    EXPECT_EQ(paths, (std::set<std::string>{"/about/", "/cover.jpg"}));
  }
  auto empty = client_->ReadDir("/about/empty/");
  ASSERT_FALSE(empty.err) << empty.err.Text();
  EXPECT_TRUE(empty.value.empty());
}

TEST_P(DavClientTest, ListedPathsWorkAgain) {
  auto r = client_->ReadDir("/about");
  ASSERT_FALSE(r.err) << r.err.Text();
  for (auto& e : r.value) {
    SCOPED_TRACE(Info(e).Path());
    if (e->IsDir()) {
      EXPECT_FALSE(client_->ReadDir(Info(e).Path()).err);
    } else {
      auto read = client_->Read(Info(e).Path());
      ASSERT_FALSE(read.err) << read.err.Text();
      EXPECT_EQ(static_cast<int64_t>(read.value.size()), e->Size());
    }
    auto st = client_->Stat(Info(e).Path());
    ASSERT_FALSE(st.err) << st.err.Text();
    EXPECT_EQ(st.value->Name(), e->Name());
  }
}

TEST_P(DavClientTest, StatsFilesAndFolders) {
  struct Case {
    std::string path, name, want_path;
    int64_t size;
    uint32_t mode;
    bool dir;
    std::string type;
  };
  const Case cases[] = {
      {"/about/index.md", "index.md", "/about/index.md", 15, 436, false,
       "text/markdown; charset=utf-8"},
      {"about/my pic.jpg", "my pic.jpg", "about/my pic.jpg", 3011, 436, false,
       "image/jpeg"},
      {"/about/Grüße & 100%.md", "Grüße & 100%.md", "/about/Grüße & 100%.md",
       10, 436, false, "text/markdown; charset=utf-8"},
      {"/about", "about", "/about/", 0, 2147484157u, true,
       "httpd/unix-directory"},
      {"/about/gallery/", "gallery", "/about/gallery/", 0, 2147484157u, true,
       "httpd/unix-directory"},
      {"/", "website", "/", 0, 2147484157u, true, "httpd/unix-directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = client_->Stat(c.path);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value->Name(), c.name);
    EXPECT_EQ(Info(r.value).Path(), c.want_path);
    EXPECT_EQ(r.value->Size(), c.size);
    EXPECT_EQ(r.value->Mode(), c.mode);
    EXPECT_EQ(r.value->IsDir(), c.dir);
    EXPECT_EQ(Info(r.value).ContentType(), c.type);
  }
  auto r = client_->Stat("/about/index.md");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value->ModTime().unix_seconds, kTime2);
}

TEST_P(DavClientTest, ReadsBytesExactly) {
  auto r = client_->Read("/about/my pic.jpg");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value, Binary());
  auto md = client_->Read("about/Grüße & 100%.md");
  ASSERT_FALSE(md.err) << md.err.Text();
  EXPECT_EQ(md.value, "# Grüße\n");
  dav_->WriteFile("zero.txt", "");
  auto zero = client_->Read("/zero.txt");
  ASSERT_FALSE(zero.err) << zero.err.Text();
  EXPECT_EQ(zero.value, "");
}

TEST_P(DavClientTest, MissingPathsAreStatusErrors) {
  ExpectStatus(client_->ReadDir("/nope").err, "PROPFIND", "/nope", 404,
               "404 Not Found");
  ExpectStatus(client_->ReadDir("/nope/").err, "PROPFIND", "/nope/", 404,
               "404 Not Found");
  ExpectStatus(client_->Stat("/about/nope.md").err, "PROPFIND",
               "/about/nope.md", 404, "404 Not Found");
  ExpectStatus(client_->Read("/about/nope.md").err, "ReadStream",
               "/about/nope.md", 404, "404 Not Found");
}

TEST_P(DavClientTest, ReadDirOfFileIs405) {
  ExpectStatus(client_->ReadDir("/about/index.md").err, "ReadDir",
               "/about/index.md", 405, "405 Method Not Allowed");
}

TEST_P(DavClientTest, DotsInsideNamesAreFine) {
  dav_->WriteFile("...", "dots");
  dav_->WriteFile("a..b/.x.", "x");
  auto r = client_->Read("/...");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value, "dots");
  auto x = client_->Read("/a..b/.x.");
  ASSERT_FALSE(x.err) << x.err.Text();
  EXPECT_EQ(x.value, "x");
  auto* pe = base::As<PathError>(client_->Read("/about/../cover.jpg").err);
  EXPECT_NE(pe, nullptr);
}

TEST_P(DavClientTest, WrongPasswordFailsWithoutShowingIt) {
  Options o = OptionsFor(*dav_);
  o.password = "Wr0ng pass";
  auto bad = Open(o);
  base::Error err = bad->Connect();
  ExpectStatus(err, "OPTIONS", "/", 401, "401 Unauthorized");
  base::Error read = bad->Read("/about/index.md").err;
  ExpectStatus(read, "ReadStream", "/about/index.md", 401, "401 Unauthorized");
  for (const base::Error& e : {err, read}) {
    EXPECT_EQ(e.Text().find("Wr0ng"), std::string::npos);
    EXPECT_EQ(e.Text().find(dav_->password()), std::string::npos);
  }
}

TEST_P(DavClientTest, KilledServerGivesPathErrorAndRecovers) {
  ASSERT_FALSE(client_->ReadDir("/about").err);  // a live pooled connection
  dav_->Stop();
  ExpectTransport(client_->ReadDir("/about").err, "ReadDir", "/about",
                  "onnect");
  ExpectTransport(client_->Stat("/about").err, "ReadDir", "/about", "onnect");
  ExpectTransport(client_->Read("/cover.jpg").err, "ReadStream", "/cover.jpg",
                  "onnect");
  base::Error connect = client_->Connect();
  auto* pe = base::As<PathError>(connect);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->op(), "OPTIONS");
  ASSERT_TRUE(dav_->Restart());
  auto r = client_->Read("/cover.jpg");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value, Binary());
}

int Count(const std::string& log, std::string_view what) {
  int n = 0;
  for (size_t p = 0; (p = log.find(what, p)) != std::string::npos; ++p) ++n;
  return n;
}
int Lines(const std::string& log) { return Count(log, "\n"); }
// The 401 answers in the server's access log.
int Count401(const std::string& log) { return Count(log, "\" 401 "); }

TEST_P(DavClientTest, OneChallengePerHandleNotPerRequest) {
  constexpr int kRequests = 30;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_FALSE(client_->Stat("/about/index.md").err);
    ASSERT_FALSE(client_->Read("/about/index.md").err);
    ASSERT_FALSE(client_->ReadDir("/about").err);
  }
  std::string log = dav_->AwaitAccessLog(3 * kRequests + 1);
  EXPECT_EQ(Lines(log), 3 * kRequests + 1) << log;
  EXPECT_EQ(Count401(log), 1) << log;

  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRequests; ++i) {
        if (client_->Read("/cover.jpg").err) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // A fresh handle pays one challenge (none for Basic); a reused one none.
  // Every request's line, and the line of every challenge among them.
  const int answered = 3 * kRequests + kThreads * kRequests;
  log = dav_->AwaitAccessLog(answered);
  for (int i = 0; i < 10 && Lines(log) < answered + Count401(log); ++i) {
    log = dav_->AwaitAccessLog(answered + Count401(log));
  }
  int challenges = Count401(log);
  EXPECT_LE(challenges, GetParam() == "digest" ? kThreads : 1) << log;
  EXPECT_EQ(Lines(log), answered + challenges);
}

TEST(DavClientDigestTest, ReusesNonceWithIncreasingCountOnOneConnection) {
  auto dav = test::DavServer::Start({.auth = "digest"});
  ASSERT_TRUE(dav);
  dav->WriteFile("a.md", "a");
  testing::RecordingProxy proxy(dav->port());
  Options o = OptionsFor(*dav);
  o.base_url = proxy.url("/remote.php/dav/files/test/website");
  o.max_handles = 1;
  auto client = Open(o);
  constexpr int kRequests = 20;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_FALSE(client->Read("/a.md").err);
    ASSERT_FALSE(client->Stat("/a.md").err);
  }
  std::string sent = proxy.sent();
  // Each Authorization header's nonce and nc.
  std::vector<std::pair<std::string, unsigned long>> seen;
  for (size_t p = 0;
       (p = sent.find("\r\nAuthorization: Digest ", p)) != std::string::npos;) {
    size_t end = sent.find("\r\n", p + 2);
    std::string line = sent.substr(p + 2, end - p - 2);
    p = end;
    size_t n = line.find("nonce=\"");
    size_t c = line.find("nc=");
    ASSERT_NE(n, std::string::npos) << line;
    ASSERT_NE(c, std::string::npos) << line;
    std::string nonce = line.substr(n + 7, line.find('"', n + 7) - n - 7);
    seen.emplace_back(nonce, std::stoul(line.substr(c + 3, 8), nullptr, 16));
  }
  ASSERT_EQ(seen.size(), 2u * kRequests);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].first, seen[0].first);
    EXPECT_EQ(seen[i].second, i + 1);
  }
  EXPECT_EQ(proxy.connections(), 1);
  EXPECT_EQ(Count401(dav->AwaitAccessLog(2 * kRequests + 1)), 1);
}

TEST(DavClientAuthTest, FollowsAServerThatChangesItsScheme) {
  auto digest = test::DavServer::Start({.auth = "digest"});
  auto basic = test::DavServer::Start({.auth = "basic"});
  ASSERT_TRUE(digest && basic);
  digest->WriteFile("a.md", "digest");
  basic->WriteFile("a.md", "basic");
  testing::RecordingProxy proxy(digest->port());
  Options o = OptionsFor(*digest);
  o.base_url = proxy.url("/remote.php/dav/files/test/website");
  auto client = Open(o);
  EXPECT_EQ(client->Read("/a.md").value, "digest");
  digest->Stop();
  proxy.Retarget(basic->port());
  auto r = client->Read("/a.md");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value, "basic");
  EXPECT_EQ(client->Read("/a.md").value, "basic");
  // One challenge to learn Basic, then credentials up front.
  EXPECT_EQ(Count401(basic->AwaitAccessLog(3)), 1);
}

// Failures a real server does not show.
class DavClientFaultTest : public ::testing::Test {
 protected:
  std::unique_ptr<Client> ClientFor(const testing::FakeHttpServer& fake) {
    Options o;
    o.base_url = fake.url("/dav");
    o.user = "test";
    o.password = "secret pw";
    o.total_timeout = std::chrono::milliseconds(500);
    o.max_listing_bytes = 64 << 10;
    o.max_read_bytes = 64 << 10;
    return Open(o);
  }
};

std::string Answer(std::string status, std::string_view body,
                   std::string extra = "") {
  return "HTTP/1.1 " + status +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "\r\n" + std::string(body);
}

TEST_F(DavClientFaultTest, BadAnswersFailCleanly) {
  const std::string big(200 << 10, 'x');
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 100; ++i)
    chunked += "1000\r\n" + std::string(4096, 'y') + "\r\n";
  chunked += "0\r\n\r\n";
  std::string chunked207 = chunked;
  chunked207.replace(9, 6, "207 Multi-Status");

  struct Case {
    std::string name;
    std::string raw;
    // ReadDir and Read outcomes: op, status (0 for none), text fragment.
    std::string dir_op;
    int dir_status;
    std::string dir_why;
    std::string read_op;
    int read_status;
    std::string read_why;
  };
  const Case cases[] = {
      {"malformed xml",
       Answer("207 Multi-Status", "<D:multistatus xmlns:D=\"DAV:\"><D:resp"),
       "ReadDir", 0, "malformed multistatus", "ReadStream", 207,
       "207 Multi-Status"},
      {"not a multistatus",
       Answer("207 Multi-Status", "<html><body>hi</body></html>"), "ReadDir", 0,
       "not DAV:multistatus", "ReadStream", 207, "207 Multi-Status"},
      {"server error", Answer("500 Oops", "boom"), "PROPFIND", 500,
       "500 Internal Server Error", "ReadStream", 500,
       "500 Internal Server Error"},
      {"odd status", Answer("599 Odd Thing", ""), "PROPFIND", 599,
       "599 Odd Thing", "ReadStream", 599, "599 Odd Thing"},
      // Every code with a standard text gets it, whatever the server says.
      {"standard text", Answer("422 Unprocessable", ""), "PROPFIND", 422,
       "422 Unprocessable Entity", "ReadStream", 422,
       "422 Unprocessable Entity"},
      {"truncated body",
       "HTTP/1.1 207 Multi-Status\r\nContent-Length: "
       "5000\r\n\r\n<D:multistatus xmlns:D=",
       "ReadDir", 0, "", "ReadStream", 0, ""},
      {"huge with length", Answer("207 Multi-Status", big), "ReadDir", 0,
       "answer larger than 65536 bytes", "ReadStream", 0,
       "answer larger than 65536 bytes"},
      {"huge chunked", chunked207, "ReadDir", 0,
       "answer larger than 65536 bytes", "ReadStream", 0,
       "answer larger than 65536 bytes"},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", "ReadDir", 0, "", "ReadStream", 0,
       ""},
      {"redirect",
       Answer("301 Moved Permanently", "",
              "Location: http://example.invalid/\r\n"),
       "PROPFIND", 301, "301 Moved Permanently", "ReadStream", 301,
       "301 Moved Permanently"},
      {"empty multistatus",
       Answer("207 Multi-Status", "<multistatus xmlns='DAV:'/>"), "ReadDir",
       405, "405 Method Not Allowed", "ReadStream", 207, "207 Multi-Status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeHttpServer fake(
        [&](const std::string&) { return testing::Script{c.raw}; });
    auto client = ClientFor(fake);
    base::Error dir = client->ReadDir("/p").err;
    if (c.dir_status) {
      ExpectStatus(dir, c.dir_op, "/p", c.dir_status, c.dir_why);
    } else {
      ExpectTransport(dir, c.dir_op, "/p", c.dir_why);
    }
    base::Error read = client->Read("/p").err;
    if (c.read_status) {
      ExpectStatus(read, c.read_op, "/p", c.read_status, c.read_why);
    } else {
      ExpectTransport(read, c.read_op, "/p", c.read_why);
    }
    for (const base::Error& e : {dir, read}) {
      EXPECT_EQ(e.Text().find("secret"), std::string::npos) << e.Text();
    }
  }
}

TEST_F(DavClientFaultTest, RefusesDotSegmentsWithoutSending) {
  testing::FakeHttpServer fake([](const std::string&) {
    return testing::Script{Answer("200 OK", "x")};
  });
  auto client = ClientFor(fake);
  const char* paths[] = {
      "/../etc/passwd", "..",  ".",   "/about/./index.md", "/about/..",
      "about/../../x",  "/./", "a/./"};
  for (std::string p : paths) {
    SCOPED_TRACE(p);
    for (auto [op, err] : {std::pair{"ReadStream", client->Read(p).err},
                           std::pair{"ReadDir", client->ReadDir(p).err},
                           std::pair{"ReadDir", client->Stat(p).err}}) {
      ASSERT_TRUE(err);
      EXPECT_TRUE(base::Is(err, ErrDotSegment)) << err.Text();
      auto* pe = base::As<PathError>(err);
      ASSERT_NE(pe, nullptr);
      EXPECT_EQ(pe->op(), op);
      EXPECT_EQ(pe->path(), p);
    }
  }
  EXPECT_EQ(fake.requests(), 0);
  EXPECT_FALSE(client->Read("/.../..x/x..").err);
  EXPECT_EQ(fake.requests(), 1);
}

TEST_F(DavClientFaultTest, HangingServerTimesOut) {
  testing::FakeHttpServer fake(
      [](const std::string&) { return testing::Script{.hang = true}; });
  auto client = ClientFor(fake);
  ExpectTransport(client->ReadDir("/p").err, "ReadDir", "/p", "timed out");
  ExpectTransport(client->Stat("/p").err, "ReadDir", "/p", "timed out");
  ExpectTransport(client->Read("/p").err, "ReadStream", "/p", "timed out");
  base::Error connect = client->Connect();
  auto* pe = base::As<PathError>(connect);
  ASSERT_NE(pe, nullptr);
  EXPECT_NE(pe->cause().Text().find("timed out"), std::string::npos)
      << pe->cause().Text();
}

TEST_F(DavClientFaultTest, SendsWhatWebDavServersNeed) {
  std::mutex mu;
  std::vector<std::string> heads;
  const std::string listing =
      "<d:multistatus "
      "xmlns:d='DAV:'><d:response><d:href>/dav/a%20b/</d:href><d:propstat>"
      "<d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop>"
      "<d:status>HTTP/1.1 200 "
      "OK</d:status></d:propstat></d:response></d:multistatus>";
  testing::FakeHttpServer fake([&](const std::string& head) {
    std::lock_guard lock(mu);
    heads.push_back(head);
    if (head.rfind("OPTIONS", 0) == 0)
      return testing::Script{Answer("204 No Content", "")};
    if (head.rfind("GET", 0) == 0)
      return testing::Script{Answer("200 OK", "body")};
    return testing::Script{Answer("207 Multi-Status", listing)};
  });
  auto client = ClientFor(fake);
  EXPECT_FALSE(client->Connect());
  EXPECT_FALSE(client->ReadDir("/a b/").err);
  EXPECT_FALSE(client->Stat("a b").err);
  EXPECT_FALSE(client->Read("/x/ü?#%.md").err);
  ASSERT_EQ(heads.size(), 4u);
  EXPECT_EQ(heads[0].rfind("OPTIONS /dav/ HTTP/1.1\r\n", 0), 0u) << heads[0];
  EXPECT_NE(heads[0].find("\r\nDepth: 0\r\n"), std::string::npos);
  EXPECT_EQ(heads[1].rfind("PROPFIND /dav/a%20b/ HTTP/1.1\r\n", 0), 0u)
      << heads[1];
  EXPECT_NE(heads[1].find("\r\nDepth: 1\r\n"), std::string::npos);
  EXPECT_NE(heads[1].find("\r\nContent-Type: application/xml\r\n"),
            std::string::npos);
  EXPECT_EQ(heads[2].rfind("PROPFIND /dav/a%20b HTTP/1.1\r\n", 0), 0u)
      << heads[2];
  EXPECT_NE(heads[2].find("\r\nDepth: 0\r\n"), std::string::npos);
  EXPECT_EQ(heads[3].rfind("GET /dav/x/%C3%BC%3F%23%25.md HTTP/1.1\r\n", 0), 0u)
      << heads[3];
  // No server asked for a login: nothing about the password was sent.
  for (auto& h : heads)
    EXPECT_EQ(h.find("Authorization"), std::string::npos) << h;
}

TEST_F(DavClientFaultTest, ConnectAcceptsAny2xx) {
  for (std::string status : {"200 OK", "204 No Content", "299 Whatever"}) {
    SCOPED_TRACE(status);
    testing::FakeHttpServer fake([&](const std::string&) {
      return testing::Script{Answer(status, "")};
    });
    EXPECT_FALSE(ClientFor(fake)->Connect());
  }
  testing::FakeHttpServer fake([](const std::string&) {
    return testing::Script{Answer("403 Forbidden", "")};
  });
  ExpectStatus(ClientFor(fake)->Connect(), "OPTIONS", "/", 403,
               "403 Forbidden");
}

TEST_F(DavClientFaultTest, WaitsForAFreeHandleBeyondTheLimit) {
  testing::FakeHttpServer fake([](const std::string&) {
    return testing::Script{.raw = Answer("200 OK", "ok"), .close = false};
  });
  Options o;
  o.base_url = fake.url("/dav/");
  o.max_handles = 2;
  auto client = Open(o);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) ok += client->Read("/x").value == "ok";
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 60);
  EXPECT_EQ(fake.requests(), 60);
}

}  // namespace
}  // namespace site::webdav

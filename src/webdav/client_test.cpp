/*
 * Tests the content store client against three kinds of peer: a DavServer speaking Basic or
 * Digest, a recording proxy in front of it, and a scripted HTTP server for answers a real one
 * would not give. A test starts its peer, points Options at it through the base URL, opens a
 * client and then checks results, error chains, the peer's request count or access log, and
 * captured log records. ExpectStatus and ExpectTransport split failures into those carrying an
 * HTTP status and those without one. Later tests stop, freeze or restart the peer to drive the
 * breaker and the handle pool, so their time limits and the order of their steps are part of what
 * they check.
 */
#include "webdav/client.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "tests/support/servers.h"
#include "webdav/fake_peer_test_util.h"

namespace site::webdav {
namespace {

using fs::FileInfo;
using fs::PathError;
using fs::StatusError;

constexpr std::time_t kTime1 = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
// Differs from kTime1 so that a listing which gave every entry the same time would be noticed.
constexpr std::time_t kTime2 = 1600000000;

// The result is 3011 bytes, 11 of header and 3000 of pattern, the size the listing tests expect.
// As 7 is odd, (i * 7) & 0xFF runs through all 256 byte values, NUL, CR and LF included, so a
// transfer that altered or stopped at one of them would show.
std::string Binary() {
  std::string b;
  for (int i = 0; i < 3000; ++i) b.push_back(static_cast<char>((i * 7) & 0xFF));
  // The explicit length 11 is needed because the literal holds NULs; without it the string would
  // end after the first four bytes.
  b.insert(0, std::string("\xFF\xD8\xFF\xE0\0\0JFIF\0", 11));
  return b;
}

// A content tree: pages with markdown and pictures, odd names, an empty
// folder and a dot-file.
void Populate(test::DavServer& dav) {
  // 15 bytes: 7 for the heading, two newlines, 5 for the text and a last newline. The tests
  // compare sizes with this number, so a change of the text has to be carried over to them.
  dav.WriteFile("about/index.md", "# About\n\nText.\n");
  dav.WriteFile("about/my pic.jpg", Binary());
  // The name needs percent-encoding for its spaces, its non-ASCII letters, the "&" and the "%".
  // The content is 10 bytes, since "ü" and "ß" take two each in UTF-8.
  dav.WriteFile("about/Grüße & 100%.md", "# Grüße\n");
  dav.WriteFile("about/.hidden", "x");
  dav.WriteFile("about/notes.unknownext", "plain");
  dav.MakeDir("about/empty");
  dav.WriteFile("about/gallery/one.png", "\x89PNG\r\n");
  dav.WriteFile("cover.jpg", Binary());
  // Times are set after everything is written, because creating a file inside a folder moves that
  // folder's own time forward. "about" itself gets no fixed time, so no test may rely on it.
  for (const char* p :
       {"about/index.md", "about/my pic.jpg", "about/Grüße & 100%.md",
        "about/.hidden", "about/notes.unknownext", "about/empty",
        "about/gallery/one.png", "about/gallery", "cover.jpg"}) {
    dav.SetModTime(p, kTime1);
  }
  // Has to follow the loop, which has just given this file kTime1.
  dav.SetModTime("about/index.md", kTime2);
}

// The entry names of a local folder in directory order, as the server
// reads them.
std::vector<std::string> DirOrder(const std::filesystem::path& dir) {
  // The names stay unsorted on purpose: the listing test compares them with the client's result to
  // show that the client keeps the server's order.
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

// The reference points into the entry, so the entry has to outlive its use.
const FileInfo& Info(const fs::Entry& e) {
  auto* fi = dynamic_cast<const FileInfo*>(e.get());
  EXPECT_NE(fi, nullptr);
  return *fi;
}

// Checks err is PathError{op, path} with a StatusError `status` cause.
void ExpectStatus(const base::Error& err, const std::string& op,
                  const std::string& path, int status,
                  const std::string& text) {
  // An ASSERT in a helper ends the helper alone; the calling test goes on. The checks after it may
  // therefore rely on it, but the caller may not.
  ASSERT_TRUE(err);
  auto* pe = base::As<PathError>(err);
  ASSERT_NE(pe, nullptr) << err.Text();
  EXPECT_EQ(pe->op(), op);
  EXPECT_EQ(pe->path(), path);
  // Searches the chain from the outer error, so the StatusError is found as the cause beneath the
  // PathError.
  auto* se = base::As<StatusError>(err);
  ASSERT_NE(se, nullptr) << err.Text();
  EXPECT_EQ(se->status(), status);
  EXPECT_EQ(se->Text(), text);
  // Pins the complete text, for example "PROPFIND /nope: 404 Not Found".
  EXPECT_EQ(err.Text(), op + " " + path + ": " + text);
}

// Checks err is PathError{op, path} without a status, its text holding `why`.
void ExpectTransport(const base::Error& err, const std::string& op,
                     const std::string& path, const std::string& why) {
  // An empty `why` matches any text, as find("") returns 0. The fault table uses that for cases
  // where the wording does not matter.
  ASSERT_TRUE(err);
  auto* pe = base::As<PathError>(err);
  ASSERT_NE(pe, nullptr) << err.Text();
  EXPECT_EQ(pe->op(), op);
  EXPECT_EQ(pe->path(), path);
  EXPECT_EQ(base::As<StatusError>(err), nullptr) << err.Text();
  EXPECT_NE(err.Text().find(why), std::string::npos) << err.Text();
}

// Polls `cond` every 5 ms until it holds or `timeout` has passed.
template <class Cond>
bool Await(Cond cond,
           std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  // The deadline is looked at only after `cond` has failed, so `cond` runs at least once, and a
  // call that itself takes long can end after the deadline and still count as success.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The log records written while it lives.
class LogCapture {
 public:
  // The sink holds `this`, and records may come from several threads, hence the mutex. Captures
  // must not overlap: the destructor resets the sink to null instead of restoring an earlier one.
  LogCapture() {
    log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetSinkForTesting(nullptr); }
  // The records whose level and message are `head` ("WARN content store
  // down").
  std::vector<std::string> With(std::string_view head) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& l : lines_) {
      size_t at = l.find(head);
      // The head must be followed by the end of the line, a space or a newline, so that "WARN
      // content store down" does not match a longer word beginning with "down". Just the first
      // place in a line where the head occurs is examined.
      if (at != std::string::npos &&
          (at + head.size() == l.size() || l[at + head.size()] == ' ' ||
           l[at + head.size()] == '\n')) {
        out.push_back(l);
      }
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Each test of this fixture runs once per login scheme, with a freshly filled server and a new
// client, so access log counts start from zero.
class DavClientTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    dav_ = test::DavServer::Start({.auth = GetParam()});
    ASSERT_TRUE(dav_);
    Populate(*dav_);
    // Open sends nothing, so a test's first request is the one that meets the login challenge. The
    // challenge counts below depend on that.
    client_ = Open(OptionsFor(*dav_));
  }

  // Declared before the client so that it is destroyed after it: the client closes its connections
  // while the server still exists.
  std::unique_ptr<test::DavServer> dav_;
  std::unique_ptr<Client> client_;
};

INSTANTIATE_TEST_SUITE_P(Auth, DavClientTest,
                         ::testing::Values("digest", "basic"));

TEST_P(DavClientTest, ConnectSucceeds) {
  EXPECT_FALSE(client_->Connect()) << "connect";
}

TEST_P(DavClientTest, ListsFolderWithAllFieldsInServerOrder) {
  // The three spellings name the same folder and must give the same entries; the listed paths
  // begin with "/about/" even when the folder was passed without its leading slash.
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
    // Mode 436 is octal 664. 2147484157 is 2147483648 plus 509, that is the top bit plus octal
    // 775, and here the top bit goes with the folders alone. Folder paths end in "/" and folder
    // sizes are 0; a file for which the server names no type has an empty one.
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
    // Together with the name comparison above, equal counts make the lookup below complete: no
    // entry is missing, extra or doubled.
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
      // The times come over WebDAV in whole seconds and in GMT, so the fraction and the offset
      // must both be zero.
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
    // A set, since this test is about which paths appear; order is covered by the test above. The
    // root itself must not be among them.
    std::set<std::string> paths;
    for (auto& e : r.value) paths.insert(Info(e).Path());
    EXPECT_EQ(paths, (std::set<std::string>{"/about/", "/cover.jpg"}));
  }
  // A folder without entries is a success with an empty result, unlike a path that is no folder,
  // which fails with 405.
  auto empty = client_->ReadDir("/about/empty/");
  ASSERT_FALSE(empty.err) << empty.err.Text();
  EXPECT_TRUE(empty.value.empty());
}

// Listed paths must be in decoded form, because the client encodes what it is given. Were "Grüße &
// 100%.md" listed still escaped, its "%" signs would be encoded a second time and the read would
// miss the file.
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
      // The size in the listing and the length of the body come from two different requests, so
      // this ties PROPFIND and GET together.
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
  // Stat keeps the path as it was passed, so "about/my pic.jpg" stays without a leading slash, but
  // a folder gains a "/" at the end: "/about" becomes "/about/". The name never carries that
  // slash, and the root "/" is called "website".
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
  // An empty body with status 200 is a valid file and must not be taken for a failed transfer.
  dav_->WriteFile("zero.txt", "");
  auto zero = client_->Read("/zero.txt");
  ASSERT_FALSE(zero.err) << zero.err.Text();
  EXPECT_EQ(zero.value, "");
}

TEST_P(DavClientTest, MissingPathsAreStatusErrors) {
  // ReadDir and Stat both report a refused PROPFIND under the op "PROPFIND", while Read uses
  // "ReadStream". The path in the error is the caller's spelling, with or without the final slash.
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
  // The op is "ReadDir" and not "PROPFIND": the server answers the PROPFIND on a file normally,
  // and the 405 is the client's own verdict on finding no folder there.
  ExpectStatus(client_->ReadDir("/about/index.md").err, "ReadDir",
               "/about/index.md", 405, "405 Method Not Allowed");
}

TEST_P(DavClientTest, DotsInsideNamesAreFine) {
  // Refusal goes by whole segments, so "...", "a..b" and ".x." are ordinary names even though they
  // contain dots.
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
  // The same client is used again after its failed Connect, which shows that a refused login does
  // not disable it and that the next request is answered with its own 401.
  base::Error read = bad->Read("/about/index.md").err;
  ExpectStatus(read, "ReadStream", "/about/index.md", 401, "401 Unauthorized");
  for (const base::Error& e : {err, read}) {
    EXPECT_EQ(e.Text().find("Wr0ng"), std::string::npos);
    // The server's real password is looked for as well as the wrong one, so neither may appear in
    // an error text.
    EXPECT_EQ(e.Text().find(dav_->password()), std::string::npos);
  }
}

TEST_P(DavClientTest, KilledServerGivesPathErrorAndRecovers) {
  Options o = OptionsFor(*dav_);
  // A short first wait, so that the client probes again soon after the restart instead of after
  // the default second.
  o.down_first = std::chrono::milliseconds(30);
  auto client = Open(o);
  ASSERT_FALSE(client->ReadDir("/about").err);  // a live pooled connection
  dav_->Stop();
  base::Error dir = client->ReadDir("/about").err;
  // "onnect" without its first letter fits both "connect" and "Connect", whichever way libcurl's
  // message spells it.
  ExpectTransport(dir, "ReadDir", "/about", "onnect");
  // Failed at once while the store is down, naming the last failure.
  base::Error stat = client->Stat("/about").err;
  // Holds on either path: failed at once, the text quotes the last failure; had the 30 ms already
  // run out, the request would be a probe and meet the refused connection itself.
  ExpectTransport(stat, "ReadDir", "/about", "onnect");
  base::Error read = client->Read("/cover.jpg").err;
  ExpectTransport(read, "ReadStream", "/cover.jpg", "onnect");
  base::Error connect = client->Connect();
  auto* pe = base::As<PathError>(connect);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->op(), "OPTIONS");
  for (const base::Error& e : {dir, stat, read, connect})
    EXPECT_TRUE(base::Is(e, ErrUnavailable)) << e.Text();
  // The same client must find the server again, so the restart has to bring it back under the base
  // URL already given to that client.
  ASSERT_TRUE(dav_->Restart());
  base::Result<std::string> r;
  // Polled because reads keep failing until the breaker's current wait ends and one of them goes
  // through as the probe. `r` lives outside the lambda so that the last result is left for the
  // message and the check below.
  EXPECT_TRUE(Await([&] {
    r = client->Read("/cover.jpg");
    return !r.err;
  })) << r.err.Text();
  EXPECT_EQ(r.value, Binary());
}

int Count(const std::string& log, std::string_view what) {
  int n = 0;
  // The search resumes one character after the start of a match, so overlapping matches count too:
  // "aa" is found twice in "aaa".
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
  // 3 * 30 + 1 = 91 lines: 90 requests one after another share a single pooled handle, and the
  // very first is answered with a 401 before it is sent again with credentials. This is the same
  // for Basic and Digest.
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
  // The number of challenges is known only from the log being waited for. Each round therefore
  // waits for 330 lines plus the 401 lines seen so far, until both agree or ten rounds have
  // passed.
  for (int i = 0; i < 10 && Lines(log) < answered + Count401(log); ++i) {
    log = dav_->AwaitAccessLog(answered + Count401(log));
  }
  int challenges = Count401(log);
  // Eight threads use at most eight handles at once, below the pool's default minimum of 16. Each
  // Digest handle needs its own nonce, hence up to 8 challenges, the one from the first part
  // included. For Basic a new handle can send the credentials unasked, so the first challenge
  // stays the only one.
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
  // One handle forces every request through the same connection and the same nonce; with more, the
  // count nc would run separately for each handle.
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
    // The search starts two characters on because the match begins with a CRLF of its own. Leaving
    // `p` at the closing CRLF lets the next search use it as the start of the following header.
    size_t end = sent.find("\r\n", p + 2);
    std::string line = sent.substr(p + 2, end - p - 2);
    p = end;
    size_t n = line.find("nonce=\"");
    size_t c = line.find("nc=");
    ASSERT_NE(n, std::string::npos) << line;
    ASSERT_NE(c, std::string::npos) << line;
    // The 7 skips the length of nonce=\" with its quote. The text also occurs inside cnonce, so
    // this relies on the nonce standing earlier in the header.
    std::string nonce = line.substr(n + 7, line.find('"', n + 7) - n - 7);
    // nc is eight hexadecimal digits, so "00000010" is 16; read as decimal, the sequence would
    // seem to jump after the ninth request.
    seen.emplace_back(nonce, std::stoul(line.substr(c + 3, 8), nullptr, 16));
  }
  // 40 headers for 41 requests: the first request goes out without credentials, is challenged and
  // then sent again.
  ASSERT_EQ(seen.size(), 2u * kRequests);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].first, seen[0].first);
    // The count starts at 1 and goes up by one without a gap or a repeat. A server may refuse a
    // count it has already seen for a nonce.
    EXPECT_EQ(seen[i].second, i + 1);
  }
  EXPECT_EQ(proxy.connections(), 1);
  EXPECT_EQ(Count401(dav->AwaitAccessLog(2 * kRequests + 1)), 1);
}

// The Basic credentials a proxy saw go by.
int BasicHeaders(const std::string& sent) {
  // The leading CRLF ties the match to the start of a header line, so text inside a value or a
  // longer header name does not count.
  return Count(sent, "\r\nAuthorization: Basic ");
}

// A Digest and a Basic server, each serving a.md with its login's name.
class DavClientAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    digest = test::DavServer::Start({.auth = "digest"});
    basic = test::DavServer::Start({.auth = "basic"});
    ASSERT_TRUE(digest && basic);
    // The bodies differ so that the answer itself tells which of the two servers gave it.
    digest->WriteFile("a.md", "digest");
    basic->WriteFile("a.md", "basic");
  }
  std::unique_ptr<test::DavServer> digest, basic;
};

TEST_F(DavClientAuthTest, FollowsBasicToDigestButNeverDigestToBasic) {
  // One set of options serves both servers, so the two must accept the same user and password.
  Options o = OptionsFor(*digest);
  {
    SCOPED_TRACE("Basic, then Digest");
    testing::RecordingProxy proxy(basic->port());
    o.base_url = proxy.url("/remote.php/dav/files/test/website");
    auto client = Open(o);
    EXPECT_EQ(client->Read("/a.md").value, "basic");
    basic->Stop();  // ends the proxied connection
    // The client's URL stays the same; to the client it looks like one server that has changed its
    // login scheme.
    proxy.Retarget(digest->port());
    auto r = client->Read("/a.md");
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value, "digest");
    EXPECT_EQ(client->Read("/a.md").value, "digest");
  }
  {
    SCOPED_TRACE("Digest, then a server offering only Basic");
    // The first block stopped this server, and the second needs it as the peer to fall back to.
    ASSERT_TRUE(basic->Restart());
    testing::RecordingProxy proxy(digest->port());
    o.base_url = proxy.url("/remote.php/dav/files/test/website");
    auto client = Open(o);
    EXPECT_EQ(client->Read("/a.md").value, "digest");
    digest->Stop();
    proxy.Retarget(basic->port());
    // The log already holds lines from the first block, so the checks below compare differences
    // and not totals.
    const std::string before = basic->AccessLog();
    for (int i = 0; i < 2; ++i) {
      base::Error err = client->Read("/a.md").err;
      ExpectTransport(err, "ReadStream", "/a.md", "after Digest");
      EXPECT_TRUE(base::Is(err, ErrDowngrade)) << err.Text();
      // A refused login is no outage: a handler must not answer it with 503, nor may it open the
      // breaker.
      EXPECT_FALSE(base::Is(err, ErrUnavailable)) << err.Text();
    }
    ExpectTransport(client->Stat("/a.md").err, "ReadDir", "/a.md",
                    "after Digest");
    const std::string sent = proxy.sent();
    EXPECT_EQ(BasicHeaders(sent), 0) << sent;
    // Each request was answered with one 401 and not resent with Basic.
    const std::string log = basic->AwaitAccessLog(Lines(before) + 3);
    // Two reads and one Stat make three requests. A resend with Basic would add a line to the log
    // and a header to what the proxy saw.
    EXPECT_EQ(Lines(log) - Lines(before), 3) << log;
    EXPECT_EQ(Count401(log) - Count401(before), 3) << log;
  }
}

TEST_F(DavClientAuthTest, BasicInTheClearOnlyToLoopback) {
  // A host name that is not loopback, pinned to the local servers: nothing
  // leaves the machine.
  auto options = [](const test::DavServer& dav, const std::string& host) {
    Options o = OptionsFor(dav);
    o.base_url = "http://" + host + ":" + std::to_string(dav.port()) +
                 "/remote.php/dav/files/test/website";
    o.resolve = {host + ":" + std::to_string(dav.port()) + ":127.0.0.1"};
    return o;
  };
  Options far = options(*basic, "store.example");
  base::Error err = Open(far)->Connect();
  ExpectTransport(err, "OPTIONS", "/", "WEBDAV_ALLOW_BASIC_OVER_HTTP=1");
  EXPECT_TRUE(base::Is(err, ErrBasicOverHttp)) << err.Text();
  // The server saw one request, without credentials.
  std::string log = basic->AwaitAccessLog(1);
  EXPECT_EQ(Lines(log), 1) << log;
  // In the access log the user name stands right before the bracketed time, so " test [" would
  // mean that a login had been accepted.
  EXPECT_EQ(Count(log, " test ["), 0) << log;

  far.allow_basic_over_http = true;
  EXPECT_EQ(Open(far)->Read("/a.md").value, "basic");
  EXPECT_EQ(Open(options(*basic, "localhost"))->Read("/a.md").value, "basic");
  // Here allow_basic_over_http is off again and the host is not loopback, but Digest passes: the
  // restriction concerns Basic alone.
  EXPECT_EQ(Open(options(*digest, "store.example"))->Read("/a.md").value,
            "digest");

  for (auto [url, loopback] :
       std::initializer_list<std::pair<const char*, bool>>{
           {"http://127.0.0.1:1/x", true},
           {"http://127.9.8.7/", true},
           {"http://LocalHost:8080/dav", true},
           {"http://[::1]:8080/dav", true},
           {"http://[::ffff:127.0.0.1]/", true},
           {"http://128.0.0.1/", false},
           {"http://localhost.evil.example/", false},
           {"http://127.0.0.1.evil.example/", false},
           {"http://[::2]/", false},
           {"http://store.example/", false},
           {"not a url", false},
       }) {
    EXPECT_EQ(IsLoopbackUrl(url), loopback) << url;
  }
}

// Failures a real server does not show.
class DavClientFaultTest : public ::testing::Test {
 protected:
  std::unique_ptr<Client> ClientFor(const testing::FakeHttpServer& fake) {
    Options o;
    o.base_url = fake.url("/dav");
    o.user = "test";
    o.password = "secret pw";
    // Keeps the tests with a silent server short; the default would hold each of them for 20 s.
    o.total_timeout = std::chrono::milliseconds(500);
    // 64 << 10 is 65536, the number the over-long cases expect in the error text.
    o.max_listing_bytes = 64 << 10;
    o.max_read_bytes = 64 << 10;
    return Open(o);
  }
};

std::string Answer(std::string status, std::string_view body,
                   std::string extra = "") {
  // `extra` is placed directly before the blank line that ends the head, so it must consist of
  // complete header lines, each with its own CRLF.
  return "HTTP/1.1 " + status +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "\r\n" + std::string(body);
}

TEST_F(DavClientFaultTest, BadAnswersFailCleanly) {
  // 200 << 10 is 204800 bytes, well past the 65536 limit, and announced by Content-Length.
  const std::string big(200 << 10, 'x');
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each chunk is hexadecimal 1000, that is 4096 bytes, and 100 of them make 409600. Without a
  // Content-Length the limit can be noticed only while the body arrives.
  for (int i = 0; i < 100; ++i)
    chunked += "1000\r\n" + std::string(4096, 'y') + "\r\n";
  chunked += "0\r\n\r\n";
  std::string chunked207 = chunked;
  // "HTTP/1.1 " has 9 characters and "200 OK" has 6, so this swaps the status and leaves the rest
  // of the answer as it was.
  chunked207.replace(9, 6, "207 Multi-Status");

  struct Case {
    std::string name;
    std::string raw;
    // ReadDir and Read outcomes: op, status (0 for none), text fragment.
    std::string dir_op;
    // 0 selects ExpectTransport, any other value ExpectStatus with that status.
    int dir_status;
    std::string dir_why;
    std::string read_op;
    int read_status;
    std::string read_why;
  };
  // The same bytes answer both calls. A 207 is therefore the right status for ReadDir, which goes
  // on to judge the body, and a wrong one for Read. The over-long cases fail with the size error
  // even for Read: the limit comes before the status. A code without a standard text, such as 599,
  // keeps the server's wording.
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
  LogCapture logs;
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
      // An answer, however bad, is no sign of a store that is down.
      EXPECT_FALSE(base::Is(e, ErrUnavailable)) << e.Text();
    }
    // One request per call: bad answers are not retried and the redirect is not followed.
    EXPECT_EQ(fake.requests(), 2);
  }
  EXPECT_TRUE(logs.With("WARN content store down").empty());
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
    // The three calls run while the list is being built, so every path goes through Read, ReadDir
    // and Stat before the first result is looked at. Stat reports under the op "ReadDir".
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
  // Segments that contain dots but are not exactly "." or ".." pass, and the request count rises
  // to show that this one was sent.
  EXPECT_FALSE(client->Read("/.../..x/x..").err);
  EXPECT_EQ(fake.requests(), 1);
}

TEST_F(DavClientFaultTest, HangingServerTimesOut) {
  testing::FakeHttpServer fake(
      [](const std::string&) { return testing::Script{.hang = true}; });
  auto client = ClientFor(fake);
  ExpectTransport(client->ReadDir("/p").err, "ReadDir", "/p", "timed out");
  // The time-out of the first call has marked the store down for the default second, so this call
  // and the next ones can fail at once. They still contain "timed out", because the breaker's
  // error quotes the last failure.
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
  // The prefix is a lower-case "d" and the href ends in "/", though Stat below asks for "a b"
  // without the slash. The client must go by the namespace and treat both forms as the same
  // resource.
  const std::string listing =
      "<d:multistatus "
      "xmlns:d='DAV:'><d:response><d:href>/dav/a%20b/</d:href><d:propstat>"
      "<d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop>"
      "<d:status>HTTP/1.1 200 "
      "OK</d:status></d:propstat></d:response></d:multistatus>";
  testing::FakeHttpServer fake([&](const std::string& head) {
    // The handler runs while the test's thread is blocked in a request, so on another thread; the
    // lock guards the shared list.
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
  // Four calls, four requests: without a challenge there is no extra round trip.
  ASSERT_EQ(heads.size(), 4u);
  EXPECT_EQ(heads[0].rfind("OPTIONS /dav/ HTTP/1.1\r\n", 0), 0u) << heads[0];
  EXPECT_NE(heads[0].find("\r\nDepth: 0\r\n"), std::string::npos);
  // A slash at the end of the path is sent as given. The Stat below passes none, and none is
  // added.
  EXPECT_EQ(heads[1].rfind("PROPFIND /dav/a%20b/ HTTP/1.1\r\n", 0), 0u)
      << heads[1];
  EXPECT_NE(heads[1].find("\r\nDepth: 1\r\n"), std::string::npos);
  EXPECT_NE(heads[1].find("\r\nContent-Type: application/xml\r\n"),
            std::string::npos);
  EXPECT_EQ(heads[2].rfind("PROPFIND /dav/a%20b HTTP/1.1\r\n", 0), 0u)
      << heads[2];
  EXPECT_NE(heads[2].find("\r\nDepth: 0\r\n"), std::string::npos);
  // "ü" becomes its two UTF-8 bytes C3 BC, "?" 3F, "#" 23 and "%" 25. Sent as they are, "?" would
  // begin a query and "#" a fragment, and the server would see a shorter path.
  EXPECT_EQ(heads[3].rfind("GET /dav/x/%C3%BC%3F%23%25.md HTTP/1.1\r\n", 0), 0u)
      << heads[3];
  // No server asked for a login: nothing about the password was sent.
  for (auto& h : heads)
    EXPECT_EQ(h.find("Authorization"), std::string::npos) << h;
}

TEST_F(DavClientFaultTest, ConnectAcceptsAny2xx) {
  // 299 has no standard meaning; it shows that success is decided by the range and not by a list
  // of known codes.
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
    // Connections stay open, so the handles are reused with their connections while the threads
    // compete for them.
    return testing::Script{.raw = Answer("200 OK", "ok"), .close = false};
  });
  Options o;
  o.base_url = fake.url("/dav/");
  o.max_handles = 2;
  auto client = Open(o);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Six threads on two handles: when a request arrives, at most five others exist, two
  // transferring and three waiting. That is below the four waiters (two per handle) at which a
  // request is refused without waiting, so each must succeed. More threads could break this.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) ok += client->Read("/x").value == "ok";
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 60);
  // Exactly 6 * 10 requests, so waiting for a handle causes neither lost nor repeated ones.
  EXPECT_EQ(fake.requests(), 60);
}

TEST_F(DavClientFaultTest, CancelledRequestEndsItsTransferAtOnce) {
  std::atomic<int> seen{0};
  testing::FakeHttpServer fake([&](const std::string&) {
    // Just the first request hangs; the read after the cancellation gets a normal answer.
    return seen++ == 0 ? testing::Script{.hang = true}
                       : testing::Script{Answer("200 OK", "ok")};
  });
  Options o;
  o.base_url = fake.url("/dav");
  // Far above the 5 s checked below, so that a quick end can be put down to the cancellation and
  // not to a time-out.
  o.total_timeout = std::chrono::seconds(20);
  auto client = Open(o);
  auto signal = std::make_shared<base::CancelSignal>();
  std::thread canceller([&] {
    // Gives the request time to reach the server, which the count of 2 at the end relies on.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    signal->Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  base::Error err;
  {
    ScopedContext scope(base::Context().WithCancel(signal));
    err = client->Read("/p").err;
  }
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ExpectTransport(err, "ReadStream", "/p", "request cancelled");
  EXPECT_TRUE(base::Is(err, ErrCancelled));
  EXPECT_FALSE(base::Is(err, ErrUnavailable));
  // Far below the total time-out: the cancellation ended it.
  EXPECT_LT(took, std::chrono::seconds(5));
  // Not a store failure: the next request goes out and is answered.
  EXPECT_EQ(client->Read("/p").value, "ok");
  {
    // Cancelled before it starts: nothing is sent.
    ScopedContext scope(base::Context().WithCancel(signal));
    ExpectTransport(client->ReadDir("/p").err, "ReadDir", "/p",
                    "request cancelled");
  }
  // The cancelled read and the answered one. The ReadDir under the already cancelled context adds
  // nothing.
  EXPECT_EQ(fake.requests(), 2);
}

TEST_F(DavClientFaultTest, TransfersBeyondTheLimitFailFast) {
  testing::FakeHttpServer fake(
      [](const std::string&) { return testing::Script{.hang = true}; });
  Options o;
  o.base_url = fake.url("/dav");
  o.max_handles = 2;
  o.handle_wait = std::chrono::milliseconds(50);
  o.total_timeout = std::chrono::seconds(20);
  auto client = Open(o);
  auto signal = std::make_shared<base::CancelSignal>();
  std::vector<std::thread> stuck;
  for (int i = 0; i < 2; ++i) {
    stuck.emplace_back([&] {
      // Scopes belong to a thread, so each one has to be made inside the thread that sends the
      // request. The shared signal later ends both transfers together.
      ScopedContext scope(base::Context().WithCancel(signal));
      (void)client->Read("/p");  // the requests are what the test watches
    });
  }
  // Both handles must be in use before the next reads start, or one of those would get a handle
  // and hang as well.
  ASSERT_TRUE(Await([&] { return fake.requests() == 2; }));
  // Two waits of 50 ms stay well below the second of silence after which the store would count as
  // stalled. Otherwise the error would be that failure instead of ErrOverloaded.
  for (std::string p : {"/q", "/r"}) {
    base::Error err = client->Read(p).err;
    ExpectTransport(err, "ReadStream", p, "too many transfers in flight");
    EXPECT_TRUE(base::Is(err, ErrOverloaded)) << err.Text();
    EXPECT_TRUE(base::Is(err, ErrUnavailable)) << err.Text();
  }
  // A request waiting for a handle ends with its context too.
  auto waiting = std::make_shared<base::CancelSignal>();
  // Cancelled before the read begins: with no handle free, the result must still be ErrCancelled
  // and not ErrOverloaded.
  waiting->Cancel();
  {
    ScopedContext scope(base::Context().WithCancel(waiting));
    EXPECT_TRUE(base::Is(client->Read("/s").err, ErrCancelled));
  }
  // Has to come before the joins; otherwise the two threads would sit in their transfers until the
  // 20 s time-out.
  signal->Cancel();
  for (auto& t : stuck) t.join();
  EXPECT_EQ(fake.requests(), 2);
}

TEST_F(DavClientFaultTest, DownStoreIsProbedAtGrowingIntervals) {
  std::atomic<bool> up{false};
  // Down: every connection is closed without an answer.
  testing::FakeHttpServer fake([&](const std::string&) {
    return up ? testing::Script{Answer("200 OK", "ok", "Connection: close\r\n")}
              : testing::Script{};
  });
  LogCapture logs;
  Options o;
  o.base_url = fake.url("/dav");
  // The waits run 100, 200 and then 400 ms, where down_max stops the doubling. Probes thus fall at
  // 100, 300, 700 and 1100 ms at the earliest, the last of them outside the one-second loop.
  o.down_first = std::chrono::milliseconds(100);
  o.down_max = std::chrono::milliseconds(400);
  auto client = Open(o);
  const auto start = std::chrono::steady_clock::now();
  int failed_at_once = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
    base::Error err = client->Read("/p").err;
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, ErrUnavailable)) << err.Text();
    if (err.Text().find("content store unavailable (") != std::string::npos)
      ++failed_at_once;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The first failure, then probes no sooner than 100, 300 and 700 ms.
  EXPECT_GE(fake.requests(), 2);
  // The first failure and at most three probes; the many other reads must not reach the server.
  EXPECT_LE(fake.requests(), 4);
  EXPECT_GT(failed_at_once, 10);
  EXPECT_EQ(logs.With("WARN content store down").size(), 1u);
  EXPECT_TRUE(logs.With("INFO content store back").empty());
  up = true;
  // The breaker may still be waiting, by now up to 400 ms, so the first success comes with the
  // next probe and not at once.
  EXPECT_TRUE(Await([&] { return client->Read("/p").value == "ok"; }));
  EXPECT_EQ(client->Read("/p").value, "ok");
  // Still one record: failed probes during the same outage are not logged as new ones.
  EXPECT_EQ(logs.With("WARN content store down").size(), 1u);
  EXPECT_EQ(logs.With("INFO content store back").size(), 1u);
}

// The descriptors this process has open.
int OpenFds() {
  // The directory being read has a descriptor of its own, which is counted too. As this holds for
  // every call, it cancels out when two results are compared.
  int n = 0;
  for ([[maybe_unused]] auto& e :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// How many TCP sockets of this process are in CLOSE_WAIT: the peer closed
// and this side kept the socket.
int CloseWaitSockets() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    tcp_info info{};
    socklen_t len = sizeof info;
    // The call fails for descriptors that are not TCP sockets, so files and pipes drop out here.
    // The scan covers the whole process, not just the client's connections.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
        info.tcpi_state == TCP_CLOSE_WAIT) {
      ++n;
    }
  }
  return n;
}

// Runs `n` reads of `path` at once; the number that failed.
int ReadAtOnce(Client& client, int n, const std::string& path) {
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&] { failed += client.Read(path).err ? 1 : 0; });
  }
  // Joined before returning, because the threads hold references to locals of this function.
  for (auto& t : threads) t.join();
  return failed;
}

TEST_F(DavClientFaultTest, IdleConnectionsTheServerClosedAreNotKept) {
  std::atomic<bool> closing{true};
  // Answers without "Connection: close", then (while `closing`) closes.
  testing::FakeHttpServer fake([&](const std::string&) {
    return testing::Script{.raw = Answer("200 OK", "ok"), .close = closing};
  });
  Options o;
  o.base_url = fake.url("/dav");
  auto client = Open(o);
  // Six reads at once leave up to six idle handles in the pool, each with a connection the server
  // has closed.
  ASSERT_EQ(ReadAtOnce(*client, 6, "/p"), 0);
  // Time for the server's last closes to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // From here on connections stay open; otherwise the next read's own connection could turn up in
  // the CLOSE_WAIT count.
  closing = false;
  // Must succeed although the pool may hold dead connections, and its end is also a moment at
  // which the client looks for idle ones the server has closed.
  EXPECT_EQ(client->Read("/p").value, "ok");
  EXPECT_EQ(CloseWaitSockets(), 0);
  EXPECT_EQ(client->Read("/p").value, "ok");
}

// One <response> of a multistatus, a file unless the href ends with "/".
std::string DavResponse(const std::string& href,
                        const std::string& displayname = "") {
  const bool dir = !href.empty() && href.back() == '/';
  // Neither argument is escaped here, so callers pass text that is already valid XML, such as
  // "&amp;" for "&".
  std::string r =
      "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>";
  if (!displayname.empty())
    r += "<d:displayname>" + displayname + "</d:displayname>";
  r += dir ? "<d:resourcetype><d:collection/></d:resourcetype>"
           : "<d:resourcetype/><d:getcontentlength>1</d:getcontentlength>";
  return r +
         "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
         "</d:response>";
}

TEST_F(DavClientFaultTest, ListingsKeepOnlyEntriesOfTheFolder) {
  constexpr std::string_view kDir = "/remote.php/dav/files/test/website/about";
  const std::string dir(kDir);
  std::string hostile;
  testing::FakeHttpServer fake([&](const std::string&) {
    // The entry under test sits between two good ones, so the check also shows that a dropped
    // entry does not end the listing or disturb its order.
    std::string body = "<d:multistatus xmlns:d='DAV:'>" +
                       DavResponse(dir + "/") + DavResponse(dir + "/ok.md") +
                       hostile + DavResponse(dir + "/sub/") +
                       "</d:multistatus>";
    return testing::Script{
        Answer("207 Multi-Status", body, "Connection: close\r\n")};
  });
  Options o;
  o.base_url = fake.url("/remote.php/dav/files/test/website");
  auto client = Open(o);
  const std::string self_host = fake.url();
  struct Case {
    std::string label, response;
    std::string kept;  // the entry's name when it is not hostile
  };
  // Names are taken from the decoded href: "/a%20b%C3%BC.md" gives "a bü.md". "web%73ite" equals
  // "website", so the folder part is compared decoded too. In "/100%" the "%" has no digits after
  // it, so the displayname stands in, provided it is itself a valid name. "aboutx/y.md" is there
  // because it shares the folder's text but not its slash.
  const Case cases[] = {
      // Shapes real servers write: kept.
      {"escaped", DavResponse(dir + "/a%20b%C3%BC.md"), "a bü.md"},
      {"lower-case escapes", DavResponse(dir + "/%c3%bc.md"), "ü.md"},
      {"raw reserved", DavResponse(dir + "/Tom&amp;Jerry's+1;[x].md"),
       "Tom&Jerry's+1;[x].md"},
      {"full url", DavResponse(self_host + dir + "/full.md"), "full.md"},
      {"escaped folder part",
       DavResponse("/remote.php/dav/files/test/web%73ite/about/e.md"), "e.md"},
      {"bad escape, displayname", DavResponse(dir + "/100%", "100%"), "100%"},
      // Hostile: dropped.
      {"another user",
       DavResponse("/remote.php/dav/files/other/website/about/x.md"), ""},
      {"another host", DavResponse("http://evil.example" + dir + "/x.md"), ""},
      {"network path", DavResponse("//evil.example" + dir + "/x.md"), ""},
      {"dot-dot escape", DavResponse(dir + "/../../../../../../etc/passwd"),
       ""},
      {"escaped dot-dot", DavResponse(dir + "/%2e%2E/%2e%2e/x.md"), ""},
      {"dot-dot name", DavResponse(dir + "/../"), ""},
      {"dot name", DavResponse(dir + "/./"), ""},
      {"deeper", DavResponse(dir + "/sub/deeper.md"), ""},
      {"sibling prefix", DavResponse(dir + "x/y.md"), ""},
      {"the parent", DavResponse("/remote.php/dav/files/test/website/"), ""},
      {"outside the base", DavResponse("/etc/passwd"), ""},
      {"relative escape", DavResponse("../x.md"), ""},
      {"NUL in name", DavResponse(dir + "/a%00b.md"), ""},
      {"slash in name", DavResponse(dir + "/a%2Fb.md"), ""},
      {"bad escape, slash in displayname", DavResponse(dir + "/100%", "a/b"),
       ""},
      {"bad escape, no displayname", DavResponse(dir + "/100%"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    hostile = c.response;
    // A new capture for each case, so the count below is that of a single listing.
    LogCapture logs;
    auto r = client->ReadDir("/about");
    ASSERT_FALSE(r.err) << r.err.Text();
    std::vector<std::string> paths;
    for (auto& e : r.value) paths.push_back(Info(e).Path());
    std::vector<std::string> want = {"/about/ok.md"};
    if (!c.kept.empty()) want.push_back("/about/" + c.kept);
    want.push_back("/about/sub/");
    EXPECT_EQ(paths, want);
    auto dropped = logs.With("WARN content store listing entries dropped");
    EXPECT_EQ(dropped.size(), c.kept.empty() ? 1u : 0u);
    if (!dropped.empty()) {
      // dropped=1 although the answer also holds the folder itself: leaving that one out is normal
      // and is not counted.
      EXPECT_NE(dropped[0].find("path=/about dropped=1"), std::string::npos)
          << dropped[0];
    }
  }
}

TEST_F(DavClientFaultTest, StatTakesOnlyTheRequestedResource) {
  std::string href;
  testing::FakeHttpServer fake([&](const std::string&) {
    return testing::Script{Answer("207 Multi-Status",
                                  "<d:multistatus xmlns:d='DAV:'>" +
                                      DavResponse(href, "shown") +
                                      "</d:multistatus>",
                                  "Connection: close\r\n")};
  });
  Options o;
  o.base_url = fake.url("/dav");
  auto client = Open(o);
  // An href with a raw space and a full URL on the same host both count as the requested resource.
  for (const std::string& ok :
       std::vector<std::string>{"/dav/a%20b.md", fake.url("/dav/a b.md")}) {
    SCOPED_TRACE(ok);
    href = ok;
    auto r = client->Stat("/a b.md");
    ASSERT_FALSE(r.err) << r.err.Text();
    // The displayname wins over the last segment of the href, which would have given "a b.md".
    EXPECT_EQ(r.value->Name(), "shown");
  }
  for (std::string other :
       {"/dav/other.md", "/etc/passwd", "http://evil.example/dav/a%20b.md"}) {
    SCOPED_TRACE(other);
    href = other;
    LogCapture logs;
    // With its only response dropped, the answer has nothing left to describe the resource, so
    // Stat fails instead of returning a stranger's properties. The third href has the right path
    // and is refused for its host alone.
    ExpectTransport(client->Stat("/a b.md").err, "ReadDir", "/a b.md",
                    "no properties with status 200");
    EXPECT_EQ(logs.With("WARN content store listing entries dropped").size(),
              1u);
  }
}

class DavClientStoreFaultTest : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Fault, DavClientStoreFaultTest,
                         ::testing::Values("stall", "kill"));

TEST_P(DavClientStoreFaultTest, StoreDownFailsFastAndLeavesNoDeadConnections) {
  const bool stall = GetParam() == "stall";
  auto dav = test::DavServer::Start();
  ASSERT_TRUE(dav);
  dav->WriteFile("a.md", "a");
  LogCapture logs;
  Options o = OptionsFor(*dav);
  // In the stall case nothing but a time-out reveals the failure, so both limits are short.
  o.connect_timeout = std::chrono::milliseconds(300);
  o.total_timeout = std::chrono::milliseconds(300);
  o.down_first = std::chrono::milliseconds(50);
  o.down_max = std::chrono::milliseconds(100);
  auto client = Open(o);
  ASSERT_EQ(ReadAtOnce(*client, 6, "/a.md"), 0);  // several pooled handles
  // The baseline with the pooled connections open; the later counts are compared with it.
  const int idle_fds = OpenFds();

  if (stall) {
    // A stopped process keeps its sockets and the kernel goes on accepting connections for it, so
    // the client meets silence. The "kill" case meets a refused connection instead.
    ASSERT_EQ(::kill(dav->pid(), SIGSTOP), 0);
  } else {
    dav->Stop();
  }
  base::Error first = client->Read("/a.md").err;
  ExpectTransport(first, "ReadStream", "/a.md", stall ? "timed out" : "onnect");
  EXPECT_TRUE(base::Is(first, ErrUnavailable));
  // Down: the next requests fail at once, and no idle connection is kept.
  base::Error at_once = client->Stat("/a.md").err;
  auto* pe = base::As<PathError>(at_once);
  ASSERT_NE(pe, nullptr);
  // Looks at the cause, because the full text begins with the op and the path.
  EXPECT_EQ(pe->cause().Text().rfind("content store unavailable (", 0), 0u)
      << pe->cause().Text();
  EXPECT_EQ(CloseWaitSockets(), 0);
  // Strictly fewer than the baseline: finding the store down has closed the idle handles together
  // with their connections.
  EXPECT_LT(OpenFds(), idle_fds);

  if (stall) {
    ASSERT_EQ(::kill(dav->pid(), SIGCONT), 0);
  } else {
    ASSERT_TRUE(dav->Restart());
  }
  EXPECT_TRUE(Await([&] { return client->Read("/a.md").value == "a"; }));
  EXPECT_FALSE(client->ReadDir("/").err);
  // Recovery opens new connections but must not pile them up beyond the earlier number.
  EXPECT_LE(OpenFds(), idle_fds);
  EXPECT_EQ(CloseWaitSockets(), 0);
  EXPECT_EQ(logs.With("WARN content store down").size(), 1u);
  EXPECT_EQ(logs.With("INFO content store back").size(), 1u);
}

// A store that stops answering while every handle is in use: a few
// requests wait for a handle (two per handle), the others fail at once;
// once no transfer has heard from the store for a second, the waiting ones
// fail too and the store counts as down. The stalled transfers are kept,
// and answered in full when the store goes on.
TEST(DavClientStallTest, StalledStoreFailsTheQueueAndOpensTheBreaker) {
  auto dav = test::DavServer::Start();
  ASSERT_TRUE(dav);
  dav->WriteFile("a.md", "a");
  LogCapture logs;
  Options o = OptionsFor(*dav);
  o.max_handles = 2;
  o.handle_wait = std::chrono::seconds(60);  // no wait ends by itself
  o.total_timeout = std::chrono::seconds(60);
  auto client = Open(o);
  // Settles the login while the server still answers, so the reads below start with the scheme
  // known.
  ASSERT_EQ(client->Read("/a.md").value, "a");

  ASSERT_EQ(::kill(dav->pid(), SIGSTOP), 0);
  // Two reads take the handles, up to four wait (two per handle), and the remaining six or more
  // are refused at once.
  constexpr int kReads = 12;
  std::mutex mu;
  std::vector<base::Result<std::string>> got;
  std::vector<std::thread> threads;
  for (int i = 0; i < kReads; ++i) {
    threads.emplace_back([&] {
      // The read runs before the lock is taken; holding the lock during it would let one stalled
      // read block the results of all the others.
      base::Result<std::string> r = client->Read("/a.md");
      std::lock_guard lock(mu);
      got.push_back(std::move(r));
    });
  }
  const auto count = [&] {
    std::lock_guard lock(mu);
    return got.size();
  };
  // Two reads hold the handles; the others end without an answer.
  ASSERT_TRUE(
      Await([&] { return count() == kReads - 2; }, std::chrono::seconds(30)));
  int silent = 0, overloaded = 0, down = 0;
  {
    std::lock_guard lock(mu);
    for (const auto& r : got) {
      ASSERT_TRUE(r.err);
      EXPECT_TRUE(base::Is(r.err, ErrUnavailable)) << r.err.Text();
      const std::string text = r.err.Text();
      if (text.find("no answer on any of the 2 transfers in flight") !=
          std::string::npos) {
        ++silent;
      } else if (base::Is(r.err, ErrOverloaded)) {
        ++overloaded;
      } else if (text.find("content store unavailable (") !=
                 std::string::npos) {
        ++down;  // started after the store was found stalled
      }
    }
  }
  // At most the four waiting requests can report the silence, and at least one has to, as it is
  // what marks the store down.
  EXPECT_LE(silent, 4);
  EXPECT_GE(silent, 1);
  // Each of the ten failures must be one of the three known kinds; another error would leave the
  // sum short.
  EXPECT_EQ(silent + overloaded + down, kReads - 2);
  // Down: the next request fails at once, unsent.
  base::Error at_once = client->Stat("/a.md").err;
  EXPECT_NE(at_once.Text().find("content store unavailable ("),
            std::string::npos)
      << at_once.Text();
  EXPECT_EQ(logs.With("WARN content store down").size(), 1u);

  ASSERT_EQ(::kill(dav->pid(), SIGCONT), 0);
  for (auto& t : threads) t.join();
  int answered = 0;
  for (const auto& r : got) answered += !r.err && r.value == "a";
  // The two are the reads that held the handles: they were neither cut off when the store was
  // marked down nor sent again.
  EXPECT_EQ(answered, 2);
  // Needs no polling: the answers to the two held transfers have already marked the store up.
  EXPECT_EQ(client->Read("/a.md").value, "a");
  EXPECT_EQ(logs.With("INFO content store back").size(), 1u);
}

}  // namespace
}  // namespace site::webdav

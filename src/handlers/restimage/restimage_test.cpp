#include "handlers/restimage/restimage.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "components/images/service.h"
#include "components/images/uid.h"
#include "fs/fs.h"
#include "http/router.h"
#include "http/testing.h"
#include "log/log.h"

namespace site::restimage {
namespace {

using http::testing::NewRequest;
using http::testing::Recorder;

// Records each call and answers with a preset rendition.
class FakeImages : public imageService {
 public:
  images::Rendition GetImage(const base::Context& ctx, std::string_view uid,
                             const images::Options& options) override {
    calls.push_back({std::string(uid), options, ctx.Signal().get()});
    return answer;
  }
  struct Call {
    std::string uid;
    images::Options options;
    const void* signal;
  };
  std::vector<Call> calls;
  images::Rendition answer{"\xff\xd8 jpeg bytes \xff\xd9", "image/jpeg", {}};
};

// Captures log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetSinkForTesting(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class RestImageTest : public ::testing::Test {
 protected:
  // Serves `target` through the router with a cancellable context.
  Recorder Serve(std::string_view method, std::string_view target) {
    http::Request r = NewRequest(method, target);
    r.SetContext(base::Context().WithCancel(signal));
    Recorder w;
    mux.Serve(w, r);
    return w;
  }

  FakeImages images;
  http::Router mux;
  std::unique_ptr<Handler> handler = New(mux, images);
  std::shared_ptr<base::CancelSignal> signal =
      std::make_shared<base::CancelSignal>();
};

TEST_F(RestImageTest, QueryParametersBecomeOptions) {
  struct Case {
    std::string query;
    int64_t w, h, q;
  };
  const Case cases[] = {
      {"", 0, 0, 0},
      {"?w=800", 800, 0, 0},
      {"?h=600", 0, 600, 0},
      {"?w=&h=", 0, 0, 0},
      {"?w&h&q", 0, 0, 0},
      {"?q=0", 0, 0, 0},
      {"?q=-3", 0, 0, -3},
      {"?q=150", 0, 0, 150},
      {"?h=5&w=7&q=9&x=zzz&s=abc", 7, 5, 9},
      {"?w=100&w=abc", 100, 0, 0},
      {"?w=1;x=2", 0, 0, 0},
      {"?w=-100&h=%2B600", -100, 600, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    images.calls.clear();
    Recorder w = Serve("GET", "/images/abc" + c.query);
    EXPECT_EQ(w.status(), 200);
    ASSERT_EQ(images.calls.size(), 1u);
    EXPECT_EQ(images.calls[0].uid, "abc");
    EXPECT_EQ(images.calls[0].options.Width, c.w);
    EXPECT_EQ(images.calls[0].options.Height, c.h);
    EXPECT_EQ(images.calls[0].options.Quality, c.q);
    EXPECT_EQ(images.calls[0].signal, signal.get());
  }
}

TEST_F(RestImageTest, MalformedParameterIsA400NamingTheFirstInHWQOrder) {
  struct Case {
    std::string query;
    std::string name;
  };
  const Case cases[] = {
      {"h=abc&w=abc", "h"},  {"w=abc&q=200", "w"},
      {"q=abc", "q"},        {"w=5&h=1.5", "h"},
      {"q=1e3&w=0x10", "w"}, {"w=9223372036854775808", "w"},
      {"w=1+2", "w"},        {"q=%2B", "q"},
  };
  LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Recorder w = Serve("GET", "/images/abc?" + c.query);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.body(),
              "{\"type\":\"VALIDATION\",\"message\":\"failed to parse query "
              "parameter '" +
                  c.name + "': not an int\"}\n");
  }
  EXPECT_TRUE(images.calls.empty());
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(RestImageTest, SuccessSendsTheBytesWithTypeAndLength) {
  Recorder w = Serve("GET", "/images/abc?w=800");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(w.sent_header().Get("Content-Length"),
            std::to_string(images.answer.img.size()));
  EXPECT_EQ(w.body(), images.answer.img);
}

TEST_F(RestImageTest, HeadDoesTheSameWork) {
  Recorder get = Serve("GET", "/images/abc?w=80");
  Recorder head = Serve("HEAD", "/images/abc?w=80");
  ASSERT_EQ(images.calls.size(), 2u);
  EXPECT_EQ(images.calls[1].options.Width, 80);
  EXPECT_EQ(head.status(), get.status());
  EXPECT_EQ(head.sent_header().Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(head.sent_header().Get("Content-Length"),
            get.sent_header().Get("Content-Length"));
}

TEST_F(RestImageTest, ServiceFailuresAndTheirLogRecords) {
  struct Case {
    const char* name;
    images::Rendition answer;
    int status;
    std::string body;
    std::string log;  // the one record expected; empty: none
  };
  const base::Error store = base::New("OOM command not allowed");
  const Case cases[] = {
      {"failure",
       {"", "", base::New("image file could not be fetched")},
       500,
       "",
       " ERROR error wile serving image err=\"image file could not be "
       "fetched\" uid=the-uid"},
      // The rendition is complete; only keeping it failed.
      {"failed store beside a rendition",
       {"jpeg", "image/jpeg", store},
       200,
       "jpeg",
       " WARN image rendition could not be stored err=\"OOM command not "
       "allowed\" uid=the-uid"},
      {"busy", {"", "", images::ErrBusy}, 503, "", ""},
      // The content store is down: a failure of the moment, not the
      // picture's.
      {"content store unavailable",
       {"", "",
        base::Wrap("image file could not be fetched: %w", fs::ErrUnavailable)},
       503,
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    images.answer = c.answer;
    Recorder w = Serve("GET", "/images/the-uid");
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.sent_header().Has("Content-Type"), c.status == 200);
    EXPECT_EQ(w.sent_header().Get("Retry-After"),
              c.status != 503                              ? ""
              : base::Is(c.answer.err, fs::ErrUnavailable) ? "5"
                                                           : "1");
    const std::vector<std::string> lines = logs.lines();
    if (c.log.empty()) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.log), std::string::npos) << lines[0];
  }
}

TEST_F(RestImageTest, ClientGoneWhileWritingIsIgnored) {
  LogCapture logs;
  http::Request r = NewRequest("GET", "/images/abc");
  Recorder w;
  w.FailWrites();
  mux.Serve(w, r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_TRUE(logs.lines().empty());
}

// With the real rendition service over a small content store.
class MemoryFS : public filesystem::FS {
 public:
  void Put(const std::string& path, std::string type, std::string bytes) {
    auto f = std::make_shared<filesystem::File>();
    f->path = path;
    f->content_type = std::move(type);
    f->size = static_cast<int64_t>(bytes.size());
    files_[path] = {f, std::move(bytes)};
  }
  base::Result<std::string> Read(std::string_view path) override {
    auto it = files_.find(std::string(path));
    if (it == files_.end()) return {{}, base::New("404")};
    return {it->second.second, {}};
  }
  base::Result<std::vector<filesystem::Entry>> ReadDir(
      std::string_view) override {
    return {{}, base::New("not used")};
  }
  base::Result<filesystem::Entry> Stat(std::string_view path) override {
    auto it = files_.find(std::string(path));
    if (it == files_.end()) return {{}, base::New("404")};
    return {it->second.first, {}};
  }

 private:
  std::map<std::string, std::pair<filesystem::Entry, std::string>> files_;
};

TEST(RestImageServiceTest, IdentifierAndContentTypeFailures) {
  MemoryFS fs;
  fs.Put("/about/index.md", "text/markdown; charset=utf-8", "# About\n");
  std::unique_ptr<images::Service> svc = images::New(fs, nullptr);
  http::Router mux;
  std::unique_ptr<Handler> h = New(mux, *svc);  // through the adapter
  struct Case {
    std::string uid;
    std::string err_prefix;
  };
  const Case cases[] = {
      {"garbage!", "could not get path: illegal base64 data at input byte 7"},
      {"aGVsbG8gd29ybGQ",
       "could not get path: flate: corrupt input before offset"},
      {images::UIDFromPath("/about/index.md").value, "not an image"},
      {images::UIDFromPath("/missing.jpg").value,
       "image file info could not be fetched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    LogCapture logs;
    http::Request r = NewRequest("GET", "/images/" + c.uid + "?w=400");
    Recorder w;
    mux.Serve(w, r);
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.body(), "");
    EXPECT_FALSE(w.sent_header().Has("Content-Type"));
    const std::vector<std::string> lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ERROR error wile serving image err="),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(c.err_prefix), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" uid=" + c.uid), std::string::npos) << lines[0];
  }
}

}  // namespace
}  // namespace site::restimage

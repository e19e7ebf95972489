#include "html/html.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/http.h"
#include "http/testing.h"

namespace site::html {
namespace {

using ::testing::ElementsAre;

// Records every write separately; can fail from a given write on.
class ChunkWriter : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void WriteHeader(int) override {}
  base::Error Write(std::string_view data) override {
    if (fail_from_ >= 0 && static_cast<int>(chunks_.size()) >= fail_from_) {
      ++failed_writes_;
      return base::New("write: broken pipe");
    }
    chunks_.emplace_back(data);
    if (flushes_ > 0) wrote_after_flush_ = true;
    return {};
  }
  base::Error Flush() override {
    ++flushes_;
    return flush_error_;
  }

  std::string body() const {
    std::string b;
    for (const auto& c : chunks_) b += c;
    return b;
  }
  std::vector<size_t> sizes() const {
    std::vector<size_t> s;
    for (const auto& c : chunks_) s.push_back(c.size());
    return s;
  }

  std::vector<std::string> chunks_;
  int fail_from_ = -1;
  int failed_writes_ = 0;
  int flushes_ = 0;
  bool wrote_after_flush_ = false;
  base::Error flush_error_;
  http::Header header_;
};

template <class F>
std::string RenderFn(F&& fn) {
  ChunkWriter w;
  EXPECT_FALSE(Render(base::Context(), w, Func(std::forward<F>(fn))));
  EXPECT_EQ(w.flushes_, 1);
  return w.body();
}

TEST(EscapeTest, ExactlyFiveCharacters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"&", "&amp;"},
      {"'", "&#39;"},
      {"<", "&lt;"},
      {">", "&gt;"},
      {"\"", "&#34;"},
      {"<a href=\"x\">Tom & Jerry's</a>",
       "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;"},
      {"&amp;", "&amp;amp;"},
      {"`=/\\%;+", "`=/\\%;+"},
      {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC"},
      {std::string("a\0b\n\t\x7f", 6), std::string("a\0b\n\t\x7f", 6)},
      {"<<>>", "&lt;&lt;&gt;&gt;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RenderFn([&](const base::Context&, Output& o) { o.Text(c.in); }),
              c.want);
    std::string appended = "x";
    AppendEscaped(appended, c.in);
    EXPECT_EQ(appended, "x" + c.want);
    EXPECT_EQ(RenderFn([&](const base::Context& ctx, Output& o) {
                o.Render(ctx, Text(c.in));
              }),
              c.want);
  }
}

TEST(EscapeTest, RawIsUnchanged) {
  EXPECT_EQ(RenderFn([](const base::Context& ctx, Output& o) {
              o.Raw("<b>&'\"</b>");
              o.Render(ctx, Raw("<p>x</p>"));
            }),
            "<b>&'\"</b><p>x</p>");
}

TEST(EscapeTest, Int) {
  EXPECT_EQ(
      RenderFn([](const base::Context&, Output& o) {
        o.Int(0).Raw(" ").Int(1050).Raw(" ").Int(-7).Raw(" ").Int(INT64_MIN);
      }),
      "0 1050 -7 -9223372036854775808");
}

TEST(URLTest, Sanitizing) {
  const std::string inert(kInertURL);
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/de/about", "/de/about"},
      {"/x:y", "/x:y"},
      {"HTTPS://example.com/", "HTTPS://example.com/"},
      {"https://example.com/a?b=1&c=2", "https://example.com/a?b=1&amp;c=2"},
      {"http://x", "http://x"},
      {"HtTp:x", "HtTp:x"},
      {"mailto:me@example.com", "mailto:me@example.com"},
      {"MAILTO:me@example.com", "MAILTO:me@example.com"},
      {"tel:+49 30 1234", "tel:+49 30 1234"},
      {"ftp://f", "ftp://f"},
      {"ftps://f", "ftps://f"},
      {"about", "about"},
      {"", ""},
      {"relative/path", "relative/path"},
      {"a/b:c", "a/b:c"},
      {"javascript:alert(1)", inert},
      {"JavaScript:alert(1)", inert},
      {"javascript:alert('x')", inert},
      {" javascript:alert(1)", inert},
      {"java\tscript:alert(1)", inert},
      {"vbscript:x", inert},
      {"data:text/html,<script>", inert},
      {"about:blank", inert},
      {"mailtox:me", inert},
      {"httpss://x", inert},
      {"htt:x", inert},
      {":x", inert},
      {"?q=a:b", inert},  // a colon with no slash before it names a scheme
      {"#top:1", inert},
      {"/?q=\"<x>\"", "/?q=&#34;&lt;x&gt;&#34;"},
      {"https\xC5\xBF:x", inert},  // no Unicode case folding
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RenderFn([&](const base::Context&, Output& o) { o.URL(c.in); }),
              c.want);
    EXPECT_EQ(IsSafeURL({c.in}), c.want != inert);
  }
}

TEST(URLTest, PiecesAreSanitizedAsAWhole) {
  const std::string inert(kInertURL);
  struct Case {
    std::initializer_list<std::string_view> pieces;
    std::string want;
  } cases[] = {
      {{"/", "javascript:alert(1)"}, "/javascript:alert(1)"},
      {{"java", "script:alert(1)"}, inert},
      {{"", "javascript:x"}, inert},
      {{"htt", "ps:", "//x"}, "https://x"},
      {{"/", "page one", "?a=1&b=<"}, "/page one?a=1&amp;b=&lt;"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        RenderFn([&](const base::Context&, Output& o) { o.URL(c.pieces); }),
        c.want);
  }
}

TEST(OutputTest, PassesTheBufferOnWhenFullAndFlushesAtTheEnd) {
  ChunkWriter w;
  const std::string eight(8, 'x');
  const size_t total = 2 * kBufferSize + 1808;
  ASSERT_FALSE(
      Render(base::Context(), w, Func([&](const base::Context&, Output& o) {
               for (size_t i = 0; i < total / 8; ++i) o.Raw(eight);
             })));
  EXPECT_THAT(w.sizes(), ElementsAre(kBufferSize, kBufferSize, 1808));
  EXPECT_EQ(w.flushes_, 1);
  EXPECT_FALSE(w.wrote_after_flush_);
  EXPECT_EQ(w.body(), std::string(total, 'x'));
}

TEST(OutputTest, EscapedTextCrossesBufferBoundaries) {
  ChunkWriter w;
  ASSERT_FALSE(
      Render(base::Context(), w, Func([&](const base::Context&, Output& o) {
               o.Raw(std::string(kBufferSize - 2, '.'));
               o.Text("a&b<c");
             })));
  EXPECT_THAT(w.sizes(), ElementsAre(kBufferSize, 10));
  EXPECT_EQ(w.body(), std::string(kBufferSize - 2, '.') + "a&amp;b&lt;c");
}

TEST(OutputTest, LargeWritesGoStraightThrough) {
  ChunkWriter w;
  const std::string big(2 * kBufferSize + 1808, 'b');
  ASSERT_FALSE(
      Render(base::Context(), w, Func([&](const base::Context&, Output& o) {
               o.Raw(big);  // empty buffer: passed on as it is
               o.Raw("<p>");
               o.Raw(big);  // fills the buffer first
               o.Raw("</p>");
             })));
  EXPECT_THAT(w.sizes(), ElementsAre(big.size(), kBufferSize,
                                     big.size() - kBufferSize + 3, 4));
  EXPECT_EQ(w.body(), big + "<p>" + big + "</p>");
}

// A capture sees exactly the bytes written between its start and end,
// whether they stay in the buffer, fill it, pass it or go straight through.
TEST(OutputTest, CaptureHoldsWhatWasWrittenMeanwhile) {
  const std::string big(2 * kBufferSize + 5, 'b');
  struct Case {
    std::string name;
    size_t before;  // bytes in the buffer when the capture starts
    std::vector<std::string> pieces;
  } cases[] = {
      {"inside the buffer", 10, {"<p>", "a&b", "</p>"}},
      {"across a spill", kBufferSize - 3, {"<p>", "a&b", "</p>"}},
      {"straight through", 0, {big, "x"}},
      {"filling then through", 7, {big, "y", big}},
      {"nothing", 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkWriter w;
    std::string captured, want;
    ASSERT_FALSE(
        Render(base::Context(), w, Func([&](const base::Context&, Output& o) {
                 o.Raw(std::string(c.before, '.'));
                 o.StartCapture(&captured);
                 for (const std::string& p : c.pieces) o.Text(p);
                 o.EndCapture();
                 o.Raw("after");
               })));
    for (const std::string& p : c.pieces) AppendEscaped(want, p);
    EXPECT_EQ(captured, want);
    EXPECT_EQ(w.body(), std::string(c.before, '.') + want + "after");
  }
}

// Escaping agrees with the byte-by-byte rule (http::HtmlEscape) for each
// special character at every position of texts up to well past the width
// scanned at once.
TEST(EscapeTest, EverySpecialAtEveryPosition) {
  for (size_t len = 0; len <= 40; ++len) {
    for (char special : {'&', '\'', '<', '>', '"', 'x'}) {
      for (size_t at = 0; at <= len; ++at) {
        std::string s;
        for (size_t i = 0; i < len; ++i)
          s += static_cast<char>(i % 3 == 2 ? '\xe2' : 'a' + i % 26);
        if (at < len) s[at] = special;
        if (len > 20) s[len - 1] = '>';  // a second one after the first
        SCOPED_TRACE(testing::PrintToString(s));
        const std::string want = http::HtmlEscape(s);  // the plain rule
        std::string got;
        AppendEscaped(got, s);
        EXPECT_EQ(got, want);
        EXPECT_EQ(NeedsEscaping(s), want != s);
        EXPECT_EQ(RenderFn([&](const base::Context&, Output& o) { o.Text(s); }),
                  want);
      }
    }
  }
}

TEST(OutputTest, RawFillWritesInPlaceOrThroughACopy) {
  auto fill = [](size_t n) {
    return [n](char* d) {
      for (size_t i = 0; i < n; ++i) d[i] = static_cast<char>('a' + i % 26);
    };
  };
  auto text = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
    return s;
  };
  struct Case {
    size_t before, n;  // bytes already buffered, bytes filled
  } cases[] = {
      {0, 0},
      {0, 100},
      {10, kBufferSize - 10},
      {10, kBufferSize - 9},
      {0, 3 * kBufferSize + 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + " " + std::to_string(c.n));
    ChunkWriter w;
    ASSERT_FALSE(
        Render(base::Context(), w, Func([&](const base::Context&, Output& o) {
                 o.Raw(std::string(c.before, '.'));
                 o.RawFill(c.n, fill(c.n));
                 o.Raw("!");
               })));
    EXPECT_EQ(w.body(), std::string(c.before, '.') + text(c.n) + "!");
  }
}

TEST(OutputTest, EmptyRenderingStillFlushes) {
  ChunkWriter w;
  ASSERT_FALSE(
      Render(base::Context(), w, Func([](const base::Context&, Output&) {})));
  EXPECT_TRUE(w.chunks_.empty());
  EXPECT_EQ(w.flushes_, 1);
}

TEST(OutputTest, ChunkedThroughTheRecorder) {
  http::testing::Recorder w;
  ASSERT_FALSE(Render(base::Context(), w, Raw("<p>hi</p>")));
  EXPECT_EQ(w.body(), "<p>hi</p>");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.flushes(), 1);
  EXPECT_FALSE(w.sent_header().Has("Content-Length"));
}

TEST(OutputTest, FailedWriteStopsTheRendering) {
  ChunkWriter w;
  w.fail_from_ = 1;  // the second write fails
  int rendered_after_failure = 0;
  const std::string block(kBufferSize, 'x');
  auto later =
      Func([&](const base::Context&, Output&) { ++rendered_after_failure; });
  base::Error err =
      Render(base::Context(), w, Func([&](const base::Context& ctx, Output& o) {
               o.Raw(block).Raw("y");  // first write
               o.Raw(block);           // second write fails
               EXPECT_TRUE(o.failed());
               o.Raw("dropped");
               o.Render(ctx, later);
               return o.err();
             }));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "write: broken pipe");
  EXPECT_EQ(rendered_after_failure, 0);
  EXPECT_EQ(w.failed_writes_, 1);  // nothing is tried after the failure
  EXPECT_EQ(w.flushes_, 0);
  EXPECT_EQ(w.body(), block);
}

TEST(OutputTest, ComponentErrorStopsButProducedMarkupIsSent) {
  ChunkWriter w;
  const base::Error boom = base::New("boom");
  int rendered_after_failure = 0;
  auto failing = Func([&](const base::Context&, Output& o) {
    o.Raw("<p>");
    return boom;
  });
  auto later =
      Func([&](const base::Context&, Output&) { ++rendered_after_failure; });
  base::Error err =
      Render(base::Context(), w, Func([&](const base::Context& ctx, Output& o) {
               o.Raw("<div>");
               o.Render(ctx, failing);
               o.Raw("</div>");
               o.Render(ctx, later);
               return o.err();
             }));
  EXPECT_EQ(err, boom);
  EXPECT_EQ(rendered_after_failure, 0);
  EXPECT_EQ(w.body(), "<div><p>");
  EXPECT_EQ(w.flushes_, 1);
}

TEST(OutputTest, FlushFailureIsReported) {
  ChunkWriter w;
  w.flush_error_ = base::New("flush failed");
  EXPECT_EQ(Render(base::Context(), w, Raw("x")), w.flush_error_);
}

// Writes "[" + name + children + "]"; takes its children when `takes`.
class Box final : public Component {
 public:
  Box(std::string_view name, bool takes, const Component* inner = nullptr,
      bool pass_on = false)
      : name_(name), takes_(takes), inner_(inner), pass_on_(pass_on) {}
  base::Error Render(const base::Context& ctx, Output& out) const override {
    const Component* children = takes_ ? &out.TakeChildren() : nullptr;
    out.Raw("[").Raw(name_);
    if (inner_ != nullptr) {
      if (pass_on_ && children != nullptr) {
        out.Render(ctx, *inner_, *children);
      } else {
        out.Render(ctx, *inner_);
      }
    }
    if (children != nullptr && !pass_on_) out.Render(ctx, *children);
    return out.Raw("]").err();
  }

 private:
  std::string_view name_;
  bool takes_;
  const Component* inner_;
  bool pass_on_;
};

TEST(ChildrenTest, HandedToTheNextComponentOnly) {
  const RawComponent kids = Raw("kids");
  const Box taker("inner", true);
  const Box plain_with_taker("plain", false, &taker);
  const Box taker_with_taker("outer", true, &taker);
  const Box passer("outer", true, &taker, /*pass_on=*/true);
  struct Case {
    const char* name;
    const Component* c;
    const Component* children;
    std::string want;
  } cases[] = {
      {"taken and placed", &taker, &kids, "[innerkids]"},
      {"none handed over", &taker, nullptr, "[inner]"},
      {"not taken, nested taker gets none", &plain_with_taker, &kids,
       "[plain[inner]]"},
      {"taken, nested taker gets none", &taker_with_taker, &kids,
       "[outer[inner]kids]"},
      {"passed on explicitly", &passer, &kids, "[outer[innerkids]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkWriter w;
    ASSERT_FALSE(Render(base::Context(), w, *c.c, c.children));
    EXPECT_EQ(w.body(), c.want);
  }
}

TEST(ChildrenTest, TakenOnce) {
  const RawComponent kids = Raw("k");
  ChunkWriter w;
  ASSERT_FALSE(Render(base::Context(), w,
                      Func([](const base::Context& ctx, Output& o) {
                        o.Render(ctx, o.TakeChildren());
                        o.Render(ctx, o.TakeChildren());
                      }),
                      kids));
  EXPECT_EQ(w.body(), "k");
}

TEST(ChildrenTest, NotTakenStayForLater) {
  const RawComponent kids = Raw("k");
  const Box taker("inner", true);
  ChunkWriter w;
  ASSERT_FALSE(Render(base::Context(), w,
                      Func([&](const base::Context& ctx, Output& o) {
                        o.Render(ctx, taker);  // hands over nothing
                        o.Render(ctx, o.TakeChildren());
                      }),
                      kids));
  EXPECT_EQ(w.body(), "[inner]k");
}

TEST(ChildrenTest, ContextReachesNestedComponents) {
  static const base::Key<std::string> key{"k"};
  const base::Context ctx = base::Context().With(key, std::string("v"));
  auto show =
      Func([](const base::Context& c, Output& o) { o.Text(*c.Value(key)); });
  ChunkWriter w;
  ASSERT_FALSE(Render(ctx, w, Func([&](const base::Context& c, Output& o) {
                        o.Render(c, o.TakeChildren());
                      }),
                      show));
  EXPECT_EQ(w.body(), "v");
}

TEST(RenderTest, NestedRenderIntoTheSameWriterSharesTheBuffer) {
  ChunkWriter w;
  const PoolStats before = BufferPoolStats();
  PoolStats during;
  ASSERT_FALSE(
      Render(base::Context(), w, Func([&](const base::Context& ctx, Output& o) {
               o.Raw("a");
               EXPECT_FALSE(Render(ctx, w, Raw("b")));
               during = BufferPoolStats();
               o.Raw("c");
             })));
  EXPECT_THAT(w.sizes(), ElementsAre(3));
  EXPECT_EQ(w.flushes_, 1);
  EXPECT_LE(during.live - during.idle, before.live - before.idle + 1);
}

TEST(RenderTest, OtherWriterGetsItsOwnRendering) {
  ChunkWriter w, side;
  ASSERT_FALSE(
      Render(base::Context(), w, Func([&](const base::Context& ctx, Output& o) {
               o.Raw("a");
               EXPECT_FALSE(Render(ctx, side, Raw("b")));
               o.Raw("c");
             })));
  EXPECT_EQ(w.body(), "ac");
  EXPECT_EQ(side.body(), "b");
  EXPECT_EQ(side.flushes_, 1);
}

TEST(PoolTest, BuffersAreReturnedAndReused) {
  ChunkWriter w;
  ASSERT_FALSE(Render(base::Context(), w, Raw("warm")));
  const PoolStats warm = BufferPoolStats();
  EXPECT_GE(warm.idle, 1u);
  for (int i = 0; i < 100; ++i)
    ASSERT_FALSE(Render(base::Context(), w, Raw("x")));
  const PoolStats after = BufferPoolStats();
  EXPECT_EQ(after.live, warm.live);
  EXPECT_EQ(after.idle, warm.idle);
}

TEST(PoolTest, ConcurrentRenderings) {
  constexpr int kThreads = 8, kRenders = 500;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string text = "thread " + std::to_string(t) + " <&>";
      const std::string want = std::string(5000, '-') + "thread " +
                               std::to_string(t) + " &lt;&amp;&gt;";
      for (int i = 0; i < kRenders; ++i) {
        ChunkWriter w;
        base::Error err = Render(base::Context(), w,
                                 Func([&](const base::Context&, Output& o) {
                                   for (int k = 0; k < 250; ++k)
                                     o.Raw("----------");
                                   for (int k = 0; k < 250; ++k)
                                     o.Raw("----------");
                                   o.Text(text);
                                 }));
        if (err || w.body() != want || w.flushes_ != 1) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  const PoolStats s = BufferPoolStats();
  EXPECT_EQ(s.live, s.idle);  // all returned
  EXPECT_LE(s.live, static_cast<size_t>(kThreads) + 4);
}

}  // namespace
}  // namespace site::html

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/cpu.h"
#include "base/error.h"
#include "base/file_tree.h"
#include "base/no_wait.h"
#include "base/parallel_for.h"

namespace site::base {
namespace {

TEST(ErrorTest, WrapKeepsCauseAndIdentity) {
  Error root = New("not found");
  Error wrapped = Wrap("could not get path: %w", root);
  EXPECT_EQ(wrapped.Text(), "could not get path: not found");
  EXPECT_TRUE(Is(wrapped, root));
  EXPECT_FALSE(Is(root, wrapped));
  EXPECT_FALSE(Is(New("not found"), root));
  EXPECT_FALSE(Is(Error(), root));
}

// A NoWait marks itself failed when anything in it would wait, also when
// the caller ignores the failure; counted additions wait for Commit and are
// dropped without it; an inner scope leaves the outer in charge; loops run
// on the calling thread.
TEST(NoWaitTest, FailureCountsAndNesting) {
  std::atomic<int64_t> n{0};
  std::atomic<uint64_t> u{0};
  EXPECT_FALSE(NoWait::Active());
  Count(n);  // outside: at once
  EXPECT_EQ(n.load(), 1);
  EXPECT_TRUE(Is(WouldWait(), ErrWouldWait));
  EXPECT_FALSE(NoWait::Failed());
  {
    NoWait scope;
    EXPECT_TRUE(NoWait::Active());
    Count(n, 2);
    Count(u, 3);
    EXPECT_EQ(n.load(), 1);
    {
      NoWait inner;
      (void)WouldWait();
      inner.Commit();  // not the inner's to make
    }
    EXPECT_TRUE(NoWait::Active());
    EXPECT_TRUE(scope.failed());
    EXPECT_TRUE(NoWait::Failed());
  }  // dropped
  EXPECT_FALSE(NoWait::Active());
  EXPECT_EQ(n.load(), 1);
  EXPECT_EQ(u.load(), 0u);
  {
    NoWait scope;
    Count(n, 2);
    Count(u, 3);
    std::vector<std::thread::id> on(64);
    ParallelFor(on.size(),
                [&](size_t i) { on[i] = std::this_thread::get_id(); });
    EXPECT_EQ(std::count(on.begin(), on.end(), std::this_thread::get_id()), 64);
    EXPECT_FALSE(scope.failed());
    scope.Commit();
    EXPECT_FALSE(NoWait::Active());
  }
  EXPECT_EQ(n.load(), 3);
  EXPECT_EQ(u.load(), 3u);
}

TEST(ContextTest, KeysAreComparedByAddress) {
  static const Key<std::string> a{"language"};
  static const Key<std::string> b{"language"};
  Context ctx = Context().With(a, std::string("de"));
  ASSERT_NE(ctx.Value(a), nullptr);
  EXPECT_EQ(*ctx.Value(a), "de");
  EXPECT_EQ(ctx.Value(b), nullptr);
}

TEST(ContextTest, CancelRunsCallbacksOnce) {
  auto sig = std::make_shared<CancelSignal>();
  Context ctx = Context().WithCancel(sig);
  int calls = 0;
  sig->Subscribe([&] { ++calls; });
  EXPECT_FALSE(ctx.Cancelled());
  sig->Cancel();
  sig->Cancel();
  EXPECT_TRUE(ctx.Cancelled());
  EXPECT_EQ(calls, 1);
}

TEST(FileTreeTest, WalkIsDepthFirstInByteOrder) {
  FileTree tree({{"static/robots.txt", "r"},
                 {"static/css/output.css", "o"},
                 {"static/css/input.css", "i"},
                 {"static/favicon.png", "f"}});
  auto [sub, err] = tree.Sub("static");
  ASSERT_FALSE(err);
  std::vector<std::string> paths;
  ASSERT_FALSE(sub.Walk([&](const std::string& p, const FileTree::Entry& e) {
    paths.push_back(p + (e.is_dir ? "/" : ""));
    return Error();
  }));
  EXPECT_EQ(paths,
            (std::vector<std::string>{"css/", "css/input.css", "css/output.css",
                                      "favicon.png", "robots.txt"}));
  EXPECT_TRUE(tree.Sub("nope").err);
  EXPECT_EQ(sub.Stat("css/output.css")->data, "o");
}

}  // namespace
}  // namespace site::base

namespace site::base {

TEST(CpuTest, QuotaFromCpuMaxText) {
  struct Case {
    const char* text;
    std::optional<int> want;
  } cases[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2},
      {"150000 100000", 2},
      {"50000 100000\n", 1},
      {"", std::nullopt},
      {"abc 100000", std::nullopt},
      {"0 100000", std::nullopt},
      {"100000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CpuQuotaFromCpuMax(c.text), c.want);
  }
}

TEST(CpuTest, UsableCpusFollowsTheAffinityMask) {
  cpu_set_t old_set;
  ASSERT_EQ(sched_getaffinity(0, sizeof old_set, &old_set), 0);
  int first = -1;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &old_set)) {
      first = i;
      break;
    }
  ASSERT_GE(first, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  int n = UsableCpus();
  ASSERT_EQ(sched_setaffinity(0, sizeof old_set, &old_set), 0);
  EXPECT_EQ(n, 1);
  EXPECT_GE(UsableCpus(), 1);
}

TEST(ParallelForTest, WidthFollowsTheUsableCpus) {
  const size_t cpus = static_cast<size_t>(UsableCpus());
  EXPECT_EQ(ParallelWidth(), std::clamp<size_t>(4 * cpus, 4, 16));
}

// A loop of ParallelWidth() calls that each wait until all of them have
// started completes only when they all run at once. Each such loop comes
// right after a loop of quick calls, which its caller mostly runs itself
// before the helpers offered to it wake up: the next loop must still find
// every helper ready.
TEST(ParallelForTest, AsManyCallsAtOnceAsTheWidth) {
  const size_t width = ParallelWidth();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> quick{0};
    ParallelFor(width, [&](size_t) { quick.fetch_add(1); });
    ASSERT_EQ(quick.load(), static_cast<int>(width));
    std::mutex mu;
    std::condition_variable cv;
    size_t started = 0;
    bool stalled = false;
    std::vector<std::atomic<int>> seen(width);
    ParallelFor(width, [&](size_t i) {
      seen[i].fetch_add(1);
      std::unique_lock<std::mutex> lock(mu);
      ++started;
      cv.notify_all();
      if (!cv.wait_for(lock, std::chrono::seconds(10),
                       [&] { return started == width; })) {
        stalled = true;
      }
    });
    EXPECT_FALSE(stalled) << "fewer than " << width << " calls ran at once";
    for (size_t i = 0; i < width; ++i) EXPECT_EQ(seen[i].load(), 1) << i;
  }
}

TEST(ParallelForTest, EveryIndexOnceAndNeverWiderThanTheWidth) {
  struct Case {
    size_t n;
    bool on_caller;  // every call on the calling thread
  } cases[] = {{0, true}, {1, true}, {2, false}, {17, false}, {1000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<std::atomic<int>> seen(c.n);
    std::atomic<int> running{0}, widest{0}, elsewhere{0};
    const std::thread::id caller = std::this_thread::get_id();
    ParallelFor(c.n, [&](size_t i) {
      const int now = running.fetch_add(1) + 1;
      int w = widest.load();
      while (now > w && !widest.compare_exchange_weak(w, now)) {
      }
      if (std::this_thread::get_id() != caller) elsewhere.fetch_add(1);
      seen[i].fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      running.fetch_sub(1);
    });
    for (size_t i = 0; i < c.n; ++i) ASSERT_EQ(seen[i].load(), 1) << i;
    EXPECT_LE(static_cast<size_t>(widest.load()), ParallelWidth());
    if (c.on_caller) {
      EXPECT_EQ(elsewhere.load(), 0);
    }
  }
}

// Loops from several threads at once, and loops inside the calls of a
// loop, all complete with every index run once: a caller never waits for
// help that is busy elsewhere.
TEST(ParallelForTest, ConcurrentAndNestedLoops) {
  constexpr int kCallers = 8, kOuter = 40, kInner = 6;
  std::atomic<int> calls{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&] {
      ParallelFor(kOuter, [&](size_t) {
        ParallelFor(kInner, [&](size_t) { calls.fetch_add(1); });
      });
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(calls.load(), kCallers * kOuter * kInner);
}

// Stores whose calls take no context watch the thread's current one: a
// loop's calls must see the caller's, on whichever thread they run, and a
// helper must not keep it afterwards.
TEST(ParallelForTest, CallsRunUnderTheCallersContext) {
  static const Key<std::string> key{"who"};
  std::atomic<int> seen{0}, wrong{0};
  {
    ScopedContext scope(Context().With(key, std::string("caller")));
    ParallelFor(ParallelWidth() * 4, [&](size_t) {
      const std::string* v = CurrentContext().Value(key);
      (v && *v == "caller" ? seen : wrong).fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(seen.load(), static_cast<int>(ParallelWidth() * 4));
  ParallelFor(ParallelWidth() * 4, [&](size_t) {
    if (CurrentContext().Value(key)) wrong.fetch_add(1);
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(CurrentContext().Value(key), nullptr);
}

}  // namespace site::base

#include <sched.h>

#include <optional>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/cpu.h"
#include "base/error.h"
#include "base/file_tree.h"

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

}  // namespace site::base

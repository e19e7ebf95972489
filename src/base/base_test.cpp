#include <gtest/gtest.h>

#include "base/context.h"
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

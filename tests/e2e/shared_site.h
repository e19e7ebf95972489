#pragma once
// A test fixture whose suite shares one running site over one pair of
// stores (see fixtures.h). Tests must not change the content tree.
//
// Thread-safety: none; gtest runs one test at a time.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/fixtures.h"
#include "tests/e2e/harness.h"

namespace site::e2e {

class SharedSite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setup_error_.clear();
    stores_ = std::make_unique<Stores>();
    if (!stores_->Start()) {
      setup_error_ = stores_->error;
      return;
    }
    // A free port can be taken by another test process before the site
    // binds it; the site then ends, and a new port is tried.
    for (int attempt = 0; attempt < 3; ++attempt) {
      int port = test::FreePort();
      site_ = SiteProcess::Start(SiteEnv(port, *stores_));
      if (!site_) {
        setup_error_ = "could not start " + SiteExecutable();
        return;
      }
      if (site_->AwaitServing()) {
        setup_error_.clear();
        return;
      }
      setup_error_ = "the site does not answer; its log:\n" + site_->Stderr();
      if (site_->Running()) return;
    }
  }

  static void TearDownTestSuite() {
    site_.reset();
    stores_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(site_ && site_->Running()) << setup_error_;
  }

  void TearDown() override {
    ASSERT_TRUE(site_);
    EXPECT_TRUE(site_->Running()) << "the site ended; its log:\n"
                                  << site_->Stderr();
    EXPECT_EQ(SecretLeak(*site_), "");
  }

  static Response Get(std::string_view target,
                      std::vector<std::string> headers = {}) {
    RequestOptions o;
    o.headers = std::move(headers);
    return Fetch(site_->port(), target, o);
  }

  static Response Send(std::string_view method, std::string_view target,
                       std::vector<std::string> headers = {}) {
    RequestOptions o;
    o.method = std::string(method);
    o.headers = std::move(headers);
    return Fetch(site_->port(), target, o);
  }

  inline static std::unique_ptr<Stores> stores_;
  inline static std::unique_ptr<SiteProcess> site_;
  inline static std::string setup_error_;
};

inline constexpr char kVary[] = "HX-Request,Accept-Language,Accept-Encoding";
inline constexpr char kPageCache[] = "public, max-age=45";
inline constexpr char kStaticCache[] = "public, max-age=86400";

}  // namespace site::e2e

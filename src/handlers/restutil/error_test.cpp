#include "handlers/restutil/error.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/testing.h"
#include "log/log.h"

namespace site::restutil {
namespace {

using ::testing::ElementsAre;

// Collects the log lines written while it lives, without their timestamp.
class LogCapture {
 public:
  LogCapture() {
    log::SetSinkForTesting(
        [this](std::string_view l) { lines_.emplace_back(l.substr(20)); });
  }
  ~LogCapture() { log::SetSinkForTesting(nullptr); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

TEST(ErrorTest, StatusCodeByExactType) {
  struct Case {
    std::string type;
    int want;
  } cases[] = {
      {"VALIDATION", 400}, {"NOT_FOUND", 404},   {"SERVER_ERROR", 500},
      {"", 500},           {"not_found", 500},   {"Not_Found", 500},
      {"NOT_FOUND ", 500}, {"VALIDATIONS", 500}, {"VALIDATIO", 500},
      {"anything", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(Error(c.type, "m").StatusCode(), c.want);
  }
}

TEST(ErrorTest, TextIsMessageAndCause) {
  base::Error cause = base::New("boom");
  base::Error err = WrappErr(cause, "VALIDATION", "bad input");
  EXPECT_EQ(err.Text(), "bad input: boom");
  EXPECT_EQ(err.Unwrap(), cause);
  EXPECT_TRUE(base::Is(err, cause));
  const Error* rec = base::As<Error>(err);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Type, "VALIDATION");
  EXPECT_EQ(rec->Message, "bad input");
  EXPECT_EQ(Error("SERVER_ERROR", "").Text(), "");
  EXPECT_FALSE(Error("SERVER_ERROR", "").Unwrap());
}

TEST(ErrorTest, JSONForm) {
  struct Case {
    std::string type, message, want;
  } cases[] = {
      {"SERVER_ERROR", "", R"({"type":"SERVER_ERROR","message":""})"},
      {"VALIDATION", "failed to parse query parameter 'w': not an int",
       R"({"type":"VALIDATION","message":"failed to parse query parameter 'w': not an int"})"},
      {"T", "<a href=\"x\">&</a>",
       R"({"type":"T","message":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e"})"},
      {"T", "back\\slash", R"({"type":"T","message":"back\\slash"})"},
      {"T", "\b\f\n\r\t", R"({"type":"T","message":"\b\f\n\r\t"})"},
      {"T", std::string("\x00\x01\x1f\x7f", 4),
       R"({"type":"T","message":"\u0000\u0001\u001f)"
       "\x7f"
       R"("})"},
      {"T", "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80",
       "{\"type\":\"T\",\"message\":\"gr\xC3\xBC\xC3\x9F "
       "\xF0\x9F\x98\x80\"}"},
      {"T",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"({"type":"T","message":"a\u2028b\u2029"})"},
      {"T", "bad\xFF\xC3", R"({"type":"T","message":"bad\ufffd\ufffd"})"},
      {"T", "\xC0\xAF\xED\xA0\x80",
       R"({"type":"T","message":"\ufffd\ufffd\ufffd\ufffd\ufffd"})"},
      {"<&>", "", R"({"type":"\u003c\u0026\u003e","message":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(Error(c.type, c.message).JSON(), c.want);
  }
}

TEST(SendErrTest, AnswersWithTheRecordFoundInTheChain) {
  struct Case {
    const char* name;
    base::Error err;
    int status;
    std::string body;
  } cases[] = {
      {"record itself", WrappErr(base::New("x"), "VALIDATION", "bad w"), 400,
       R"({"type":"VALIDATION","message":"bad w"})"},
      {"one level deep",
       base::Wrap("handler: %w", WrappErr(base::Error(), "NOT_FOUND", "gone")),
       404, R"({"type":"NOT_FOUND","message":"gone"})"},
      {"two levels deep",
       base::Wrap("a: %w", base::Wrap("b: %w", WrappErr(base::New("c"),
                                                        "VALIDATION", "m"))),
       400, R"({"type":"VALIDATION","message":"m"})"},
      {"first record wins",
       WrappErr(WrappErr(base::Error(), "VALIDATION", "inner"), "NOT_FOUND",
                "outer"),
       404, R"({"type":"NOT_FOUND","message":"outer"})"},
      {"type differing in case", WrappErr(base::Error(), "not_found", "m"), 500,
       R"({"type":"not_found","message":"m"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    http::testing::Recorder w;
    w.header().Set("Cache-Control", "public, max-age=45");
    SendErr(w, c.err);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body + "\n");
    EXPECT_EQ(w.writes(), 1);
    EXPECT_THAT(w.sent_header().Values("Content-Type"),
                ElementsAre("application/json"));
    EXPECT_EQ(w.sent_header().Get("Cache-Control"), "public, max-age=45");
    EXPECT_TRUE(logs.lines().empty());
  }
}

TEST(SendErrTest, PlainErrorIsAnInternalServerError) {
  LogCapture logs;
  http::testing::Recorder w;
  SendErr(w, base::Wrap("could not get image: %w", base::New("secret detail")));
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "{\"type\":\"SERVER_ERROR\",\"message\":\"\"}\n");
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/json");
  EXPECT_THAT(logs.lines(),
              ElementsAre("ERROR internal server error "
                          "err=\"could not get image: secret detail\"\n"));
}

TEST(SendErrTest, FailedWriteIsLogged) {
  LogCapture logs;
  http::testing::Recorder w;
  w.FailWrites();
  SendErr(w, WrappErr(base::Error(), "VALIDATION", "m"));
  EXPECT_EQ(w.status(), 400);
  EXPECT_THAT(
      logs.lines(),
      ElementsAre("ERROR could not send error err=\"write: broken pipe\"\n"));
}

}  // namespace
}  // namespace site::restutil

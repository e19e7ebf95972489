#include "filesystem/model.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace site::filesystem {
namespace {

// 2024-03-01T12:34:56Z
constexpr int64_t kMar1 = 1709296496;
constexpr uint32_t kFileMode = 436;           // 0664
constexpr uint32_t kFolderMode = 2147484157;  // directory bit | 0775

File Markdown() {
  File f;
  f.name = "index.md";
  f.size = 42;
  f.mode = kFileMode;
  f.mod_time = base::Time::FromUnix(kMar1);
  f.content_type = "text/markdown; charset=utf-8";
  f.path = "/about/index.md";
  return f;
}

File Folder() {
  File f;
  f.name = "gallery";
  f.mode = kFolderMode;
  f.mod_time = base::Time::FromUnix(kMar1, 250000000);
  f.is_dir = true;
  f.path = "/about/gallery/";
  return f;
}

// File has virtual members, so it takes no designated initializers.
struct FileFields {
  std::string name;
  int64_t size = 0;
  uint32_t mode = 0;
  base::Time mod_time;
  bool is_dir = false;
  std::string content_type;
  std::string path;
};

File Mk(FileFields s) {
  File f;
  f.name = std::move(s.name);
  f.size = s.size;
  f.mode = s.mode;
  f.mod_time = s.mod_time;
  f.is_dir = s.is_dir;
  f.content_type = std::move(s.content_type);
  f.path = std::move(s.path);
  return f;
}

void ExpectSame(const File& got, const File& want) {
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.size, want.size);
  EXPECT_EQ(got.mode, want.mode);
  EXPECT_TRUE(got.mod_time.Equal(want.mod_time))
      << got.mod_time.unix_seconds << "." << got.mod_time.nanos;
  EXPECT_EQ(got.is_dir, want.is_dir);
  EXPECT_EQ(got.content_type, want.content_type);
  EXPECT_EQ(got.path, want.path);
}

TEST(MarshalJSONTest, WritesEveryKeyInOrder) {
  struct Case {
    const char* name;
    File f;
    std::string want;
  } cases[] = {
      {"zero record", File{},
       R"({"name":"","size":0,"mode":0,"modTime":"0001-01-01T00:00:00Z","isDir":false,"contentType":"","path":""})"},
      {"content-store file", Markdown(),
       R"({"name":"index.md","size":42,"mode":436,"modTime":"2024-03-01T12:34:56Z","isDir":false,"contentType":"text/markdown; charset=utf-8","path":"/about/index.md"})"},
      {"content-store folder", Folder(),
       R"({"name":"gallery","size":0,"mode":2147484157,"modTime":"2024-03-01T12:34:56.25Z","isDir":true,"contentType":"","path":"/about/gallery/"})"},
      {"extremes",
       Mk({.name = "x",
           .size = INT64_MIN,
           .mode = UINT32_MAX,
           .mod_time = base::Time::FromUnix(kMar1, 0, -7200)}),
       R"({"name":"x","size":-9223372036854775808,"mode":4294967295,"modTime":"2024-03-01T10:34:56-02:00","isDir":false,"contentType":"","path":""})"},
      {"escaped strings",
       Mk({.name = "a<b>&\"c\"",
           .size = 9223372036854775807,
           .content_type = "x\ny",
           .path = "/p\\q"}),
       R"({"name":"a\u003cb\u003e\u0026\"c\"","size":9223372036854775807,"mode":0,"modTime":"0001-01-01T00:00:00Z","isDir":false,"contentType":"x\ny","path":"/p\\q"})"},
      // Backspace and form feed as the stored values have them.
      {"control characters", Mk({.name = "\b\f\x01", .path = "\t\r"}),
       R"({"name":"\u0008\u000c\u0001","size":0,"mode":0,"modTime":"0001-01-01T00:00:00Z","isDir":false,"contentType":"","path":"\t\r"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = MarshalJSON(c.f);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value, c.want);
  }
}

TEST(MarshalJSONTest, FailsForTimesThatCannotBeWritten) {
  File f = Markdown();
  f.mod_time = base::Time::FromUnix(253402300800);  // 10000-01-01
  auto r = MarshalJSON(f);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Text().find("year outside of range [0,9999]"),
            std::string::npos);

  f.mod_time = base::Time::FromUnix(kMar1, 0, 24 * 3600);
  r = MarshalJSON(f);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Text().find("timezone hour outside of range"),
            std::string::npos);

  EXPECT_TRUE(MarshalListing({Markdown(), f}).err);
}

TEST(UnmarshalJSONTest, RoundTripsEveryField) {
  std::vector<File> files = {
      File{},
      Markdown(),
      Folder(),
      Mk({.name = "\xe2\x80\xa8<&>\"\\\n\x01 caf\xc3\xa9 \xf0\x9f\x98\x80",
          .size = -1,
          .mode = UINT32_MAX,
          .mod_time = base::Time::FromUnix(kMar1, 1, 19800),
          .is_dir = true,
          .content_type = "image/jpeg",
          .path = "/a b/c%20d/"}),
      Mk({.name = "0000",
          .size = INT64_MAX,
          .mod_time = base::Time::FromUnix(-62167219200)}),
      Mk({.name = "9999",
          .size = INT64_MIN,
          .mod_time = base::Time::FromUnix(253402300799, 999999999, -86340)}),
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    auto r = MarshalJSON(f);
    ASSERT_FALSE(r.err);
    File back;
    ASSERT_FALSE(UnmarshalJSON(r.value, &back));
    ExpectSame(back, f);
    EXPECT_EQ(back.mod_time.offset_seconds, f.mod_time.offset_seconds);
    // Writing the decoded record again gives the same bytes.
    EXPECT_EQ(MarshalJSON(back).value, r.value);
  }
}

TEST(UnmarshalJSONTest, DecodesAcceptedForms) {
  File md = Markdown();
  struct Case {
    const char* name;
    std::string json;
    File want;
  } cases[] = {
      {"empty object", "{}", File{}},
      {"null document", "null", File{}},
      {"whitespace around", " \t\r\n{ \"name\" : \"a\" }\n ",
       Mk({.name = "a"})},
      {"unknown keys ignored",
       R"({"x":1,"name":"a","y":{"z":[1,2,{"w":null}]},"Other":"q","sizes":5})",
       Mk({.name = "a"})},
      {"null fields stay zero",
       R"({"name":null,"size":null,"mode":null,"modTime":null,"isDir":null,"contentType":null,"path":null})",
       File{}},
      {"last of repeated keys wins",
       R"({"name":"a","name":"b","size":1,"size":2})",
       Mk({.name = "b", .size = 2})},
      {"null after a value keeps the value", R"({"name":"a","name":null})",
       Mk({.name = "a"})},
      {"keys match in any case",
       R"({"NAME":"a","Size":3,"MODTIME":"2024-03-01T12:34:56Z","isdir":true})",
       Mk({.name = "a",
           .size = 3,
           .mod_time = base::Time::FromUnix(kMar1),
           .is_dir = true})},
      {"long s matches s", "{\"\xc5\xbfize\":7}", Mk({.size = 7})},
      {"escaped key", R"({"n\u0061me":"a"})", Mk({.name = "a"})},
      {"keys in another order",
       R"({"path":"/about/index.md","contentType":"text/markdown; charset=utf-8","isDir":false,"modTime":"2024-03-01T12:34:56Z","mode":436,"size":42,"name":"index.md"})",
       md},
      {"negative zero size", R"({"size":-0})", File{}},
      {"size limits", R"({"size":-9223372036854775808})",
       Mk({.size = INT64_MIN})},
      {"mode limit", R"({"mode":4294967295})", Mk({.mode = UINT32_MAX})},
      {"offset time", R"({"modTime":"2024-03-01T13:34:56.5+01:00"})",
       Mk({.mod_time = base::Time::FromUnix(kMar1, 500000000, 3600)})},
      {"string escapes",
       R"({"name":"\"\\\/\b\f\n\r\t\u00e9\u20ac\ud83d\ude00\u003c"})",
       Mk({.name = "\"\\/\b\f\n\r\t\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80<"})},
      {"lone high surrogate", R"({"name":"a\ud800b"})",
       Mk({.name = "a\xef\xbf\xbd"
                   "b"})},
      {"lone low surrogate", R"({"name":"\udc00"})",
       Mk({.name = "\xef\xbf\xbd"})},
      {"high surrogate before a non-surrogate", R"({"name":"\ud800\u0041"})",
       Mk({.name = "\xef\xbf\xbd"
                   "A"})},
      {"two high surrogates then a low one", R"({"name":"\ud800\ud83d\ude00"})",
       Mk({.name = "\xef\xbf\xbd\xf0\x9f\x98\x80"})},
      {"invalid UTF-8 in a string", "{\"name\":\"a\xff\xe2\x82z\"}",
       Mk({.name = "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz"})},
      {"unknown key with huge number",
       R"({"x":1e400,"y":100000000000000000000000,"name":"a"})",
       Mk({.name = "a"})},
      {"unknown key with a lone surrogate", R"({"\ud800":1,"name":"a"})",
       Mk({.name = "a"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    File got = Folder();
    base::Error err = UnmarshalJSON(c.json, &got);
    ASSERT_FALSE(err) << err.Text();
    ExpectSame(got, c.want);
  }
}

TEST(UnmarshalJSONTest, FailuresLeaveTheRecordUnchanged) {
  struct Case {
    const char* name;
    std::string json;
  } cases[] = {
      {"empty input", ""},
      {"only whitespace", "  "},
      {"truncated", R"({"name":"a")"},
      {"trailing comma", R"({"name":"a",})"},
      {"trailing data", R"({"name":"a"} x)"},
      {"two documents", "{}{}"},
      {"single quotes", "{'name':'a'}"},
      {"byte order mark", "\xef\xbb\xbf{}"},
      {"raw control character", "{\"name\":\"a\x01\"}"},
      {"raw newline", "{\"name\":\"a\nb\"}"},
      {"bad escape", R"({"name":"\x"})"},
      {"short unicode escape", R"({"name":"\u12"})"},
      {"malformed number in unknown key", R"({"x":01,"name":"a"})"},
      {"malformed literal in unknown key", R"({"x":tru,"name":"a"})"},
      {"missing comma in unknown array", R"({"x":[1 2],"name":"a"})"},
      {"array document", "[]"},
      {"string document", R"("x")"},
      {"number document", "1"},
      {"size as string", R"({"size":"42"})"},
      {"size as bool", R"({"size":true})"},
      {"size as object", R"({"size":{}})"},
      {"size fraction", R"({"size":1.0})"},
      {"size exponent", R"({"size":1e2})"},
      {"size too big", R"({"size":9223372036854775808})"},
      {"size too small", R"({"size":-9223372036854775809})"},
      {"size huge", R"({"size":100000000000000000000000})"},
      {"size infinite", R"({"size":1e400})"},
      {"mode too big", R"({"mode":4294967296})"},
      {"mode negative", R"({"mode":-1})"},
      {"mode negative zero", R"({"mode":-0})"},
      {"mode fraction", R"({"mode":436.0})"},
      {"name as number", R"({"name":1})"},
      {"name as array", R"({"name":["a"]})"},
      {"path as bool", R"({"path":false})"},
      {"isDir as string", R"({"isDir":"true"})"},
      {"isDir as number", R"({"isDir":1})"},
      {"modTime as number", R"({"modTime":0})"},
      {"modTime as object", R"({"modTime":{}})"},
      {"modTime not RFC 3339",
       R"({"modTime":"Fri, 01 Mar 2024 12:34:56 GMT"})"},
      {"modTime empty", R"({"modTime":""})"},
      {"modTime without zone", R"({"modTime":"2024-03-01T12:34:56"})"},
      {"modTime with ten fraction digits",
       R"({"modTime":"2024-03-01T12:34:56.1234567890Z"})"},
      {"modTime with an escape", R"({"modTime":"2024-03-01T12:34:56\u005a"})"},
      {"modTime year 10000", R"({"modTime":"10000-01-01T00:00:00Z"})"},
      {"wrong type after good fields", R"({"name":"a","size":1,"mode":"x"})"},
      {"wrong type in a repeated key", R"({"size":1,"size":"2"})"},
      {"nesting too deep",
       "{\"x\":" + std::string(10000, '[') + std::string(10000, ']') + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    File got = Markdown();
    base::Error err = UnmarshalJSON(c.json, &got);
    EXPECT_TRUE(err);
    ExpectSame(got, Markdown());
  }
}

TEST(UnmarshalJSONTest, AcceptsNestingUpToTheLimit) {
  std::string json = "{\"x\":" + std::string(9999, '[') +
                     std::string(9999, ']') + ",\"name\":\"deep\"}";
  File got;
  ASSERT_FALSE(UnmarshalJSON(json, &got));
  EXPECT_EQ(got.name, "deep");
}

TEST(UnmarshalJSONTest, ErrorsNameTheField) {
  File f;
  base::Error err = UnmarshalJSON(R"({"size":"42"})", &f);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("\"size\""), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("string"), std::string::npos) << err.Text();
}

struct BasicOnly final : BasicFileInfo {
  std::string Name() const override { return "b.txt"; }
  int64_t Size() const override { return 7; }
  uint32_t Mode() const override { return 0644; }
  base::Time ModTime() const override {
    return base::Time::FromUnix(kMar1, 5, 60);
  }
  bool IsDir() const override { return false; }
};

TEST(ParseToFileTest, CopiesWhatTheEntryOffers) {
  File basic = ParseToFile(BasicOnly());
  ExpectSame(basic, Mk({.name = "b.txt",
                        .size = 7,
                        .mode = 0644,
                        .mod_time = base::Time::FromUnix(kMar1, 5)}));
  EXPECT_EQ(basic.mod_time.offset_seconds, 60);
  EXPECT_EQ(basic.content_type, "");
  EXPECT_EQ(basic.path, "");

  for (const File& f : {Markdown(), Folder()}) {
    SCOPED_TRACE(f.name);
    const BasicFileInfo& as_basic = f;
    ExpectSame(ParseToFile(as_basic), f);
  }
}

TEST(ListingTest, Encodes) {
  EXPECT_EQ(MarshalListing({}).value, "[]");
  auto r = MarshalListing({Markdown(), Folder()});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value, "[" + MarshalJSON(Markdown()).value + "," +
                         MarshalJSON(Folder()).value + "]");
}

TEST(ListingTest, Decodes) {
  const std::string md = MarshalJSON(Markdown()).value;
  struct Case {
    const char* name;
    std::string json;
    std::vector<File> want;
  } cases[] = {
      {"empty array", "[]", {}},
      {"null", "null", {}},
      {"whitespace", " [ ] ", {}},
      {"two records in order",
       "[" + md + "," + MarshalJSON(Folder()).value + "]",
       {Markdown(), Folder()}},
      {"null element is a zero record",
       "[null," + md + "]",
       {File{}, Markdown()}},
      {"empty objects", "[{},{}]", {File{}, File{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<File> got = {Folder()};
    base::Error err = UnmarshalListing(c.json, &got);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); i++) ExpectSame(got[i], c.want[i]);
  }
}

TEST(ListingTest, FailuresLeaveTheListingUnchanged) {
  const std::string md = MarshalJSON(Markdown()).value;
  const char* cases[] = {
      "",
      "{}",
      "\"x\"",
      "1",
      "[1]",
      "[\"a\"]",
      "[[]]",
      "[true]",
      "[{},]",
      "[{}",
      "[{}]]",
      R"([{"name":"a"},{"size":"1"}])",
      R"([{"modTime":"yesterday"}])",
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    std::vector<File> got = {Markdown()};
    EXPECT_TRUE(UnmarshalListing(json, &got));
    ASSERT_EQ(got.size(), 1u);
    ExpectSame(got[0], Markdown());
  }
}

// Values in the shape the encoder writes are read without the JSON parser;
// whatever that reads must equal what the general decoder (reached here by
// a leading blank) reads, and what it refuses must fail the same way.
TEST(ListingTest, DirectReadingAgreesWithTheGeneralDecoder) {
  const std::string md = MarshalJSON(Markdown()).value;
  const std::string folder = MarshalJSON(Folder()).value;
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = md;
    s.replace(s.find(from), from.size(), to);
    return "[" + s + "]";
  };
  File odd = Mk({.name = "Grüße \x7f 日本 😀 <&>",
                 .size = -9223372036854775807LL - 1,
                 .mode = 4294967295u,
                 .mod_time = base::Time::FromUnix(kMar1, 123456789, -5 * 3600),
                 .content_type = "",
                 .path = "/a b/\u2028/x"});
  const std::string cases[] = {
      "[]",
      "[]  \n\t\r",
      "[" + md + "]",
      "[" + md + "," + folder + "," + md + "]",
      MarshalListing({odd, Folder()}).value,  // escapes: the general way
      with("index.md", "Grüße"),              // raw UTF-8
      with("index.md", "a<b>&c"),             // raw <, > and &
      with("index.md", "a\x7f"),
      with("\"size\":42", "\"size\":-0"),
      with("\"size\":42", "\"size\":0"),
      with("\"size\":42", "\"size\":9223372036854775807"),
      with("\"size\":42", "\"size\":9223372036854775808"),  // out of range
      with("\"size\":42", "\"size\":042"),
      with("\"size\":42", "\"size\":-"),
      with("\"size\":42", "\"size\":4.2"),
      with("\"size\":42", "\"size\":42e0"),
      with("\"size\":42", "\"size\":\"42\""),
      with("\"mode\":436", "\"mode\":4294967296"),
      with("\"mode\":436", "\"mode\":-1"),
      with("\"mode\":436", "\"mode\":-0"),
      with("\"isDir\":false", "\"isDir\":true"),
      with("\"isDir\":false", "\"isDir\":null"),
      with("\"isDir\":false", "\"isDir\":fals"),
      with("2024-03-01T12:34:56Z", "2024-03-01T12:34:56.5+01:30"),
      with("2024-03-01T12:34:56Z", "2024-02-30T12:34:56Z"),
      with("2024-03-01T12:34:56Z", "2024-03-01T12:34:56\\u005a"),
      with("\"name\"", "\"Name\""),
      with("\"name\":", "\"name\" :"),
      with("index.md", "a\xff"),                  // invalid UTF-8
      with("index.md", "a\xed\xa0\x80"),          // a surrogate
      with("index.md", "a\tb"),                   // a raw control character
      with("index.md", "a\\\"b"),                 // an escape
      with(",\"path\":\"/about/index.md\"", ""),  // a key missing
      with("}", ",\"extra\":1}"),
      "[" + md + ",]",
      "[" + md + "] x",
      "[" + md,
      "[null]",
      " [" + md + "]",
  };
  for (const std::string& json : cases) {
    SCOPED_TRACE(json);
    std::vector<File> direct = {Folder()}, general = {Folder()};
    base::Error direct_err = UnmarshalListing(json, &direct);
    base::Error general_err = UnmarshalListing(" " + json, &general);
    EXPECT_EQ(direct_err.Text(), general_err.Text());
    ASSERT_EQ(direct.size(), general.size());
    for (size_t i = 0; i < direct.size(); i++) {
      ExpectSame(direct[i], general[i]);
      EXPECT_EQ(direct[i].mod_time.offset_seconds,
                general[i].mod_time.offset_seconds);
    }
    // The same for one metadata record.
    if (json.size() > 2 && json.front() == '[' && json.back() == ']' &&
        json.find("},{") == std::string::npos) {
      const std::string record = json.substr(1, json.size() - 2);
      File one = Folder(), one_general = Folder();
      base::Error e1 = UnmarshalJSON(record, &one);
      base::Error e2 = UnmarshalJSON(" " + record, &one_general);
      EXPECT_EQ(e1.Text(), e2.Text());
      ExpectSame(one, one_general);
      EXPECT_EQ(one.mod_time.offset_seconds,
                one_general.mod_time.offset_seconds);
    }
  }
}

TEST(ListingTest, RoundTripsManyEntries) {
  std::vector<File> files;
  for (int i = 0; i < 500; i++) {
    File f = i % 2 ? Markdown() : Folder();
    f.name += std::to_string(i);
    f.size = i * 1000003LL;
    files.push_back(f);
  }
  auto r = MarshalListing(files);
  ASSERT_FALSE(r.err);
  std::vector<File> back;
  ASSERT_FALSE(UnmarshalListing(r.value, &back));
  ASSERT_EQ(back.size(), files.size());
  for (size_t i = 0; i < files.size(); i++) ExpectSame(back[i], files[i]);
}

TEST(ReadFileTest, Encodes) {
  struct Case {
    const char* name;
    readFile rf;
    std::string want;
  } cases[] = {
      {"empty file", readFile{base::Time::FromUnix(kMar1), ""},
       R"({"age":"2024-03-01T12:34:56Z","content":""})"},
      {"text with local offset",
       readFile{base::Time::FromUnix(kMar1, 500000000, 3600), "hello"},
       R"({"age":"2024-03-01T13:34:56.5+01:00","content":"aGVsbG8="})"},
      {"binary", readFile{base::Time::Zero(), std::string("\0\xff\xfe<", 4)},
       R"({"age":"0001-01-01T00:00:00Z","content":"AP/+PA=="})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = MarshalReadFile(c.rf);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value, c.want);
    readFile back;
    ASSERT_FALSE(UnmarshalReadFile(r.value, &back));
    EXPECT_TRUE(back.Age.Equal(c.rf.Age));
    EXPECT_EQ(back.Age.offset_seconds, c.rf.Age.offset_seconds);
    EXPECT_EQ(back.Content, c.rf.Content);
  }
  EXPECT_TRUE(
      MarshalReadFile(readFile{base::Time::FromUnix(253402300800), "x"}).err);
}

TEST(ReadFileTest, DecodesAcceptedForms) {
  const base::Time age = base::Time::FromUnix(kMar1);
  struct Case {
    const char* name;
    std::string json;
    base::Time want_age;
    std::string want_content;
  } cases[] = {
      {"canonical", R"({"age":"2024-03-01T12:34:56Z","content":"aGVsbG8="})",
       age, "hello"},
      {"canonical with trailing whitespace",
       "{\"age\":\"2024-03-01T12:34:56Z\",\"content\":\"aGVsbG8=\"}\n ", age,
       "hello"},
      {"spaces",
       R"( { "age" : "2024-03-01T12:34:56Z" , "content" : "aGVsbG8=" } )", age,
       "hello"},
      {"reordered", R"({"content":"aGVsbG8=","age":"2024-03-01T12:34:56Z"})",
       age, "hello"},
      {"extra keys",
       R"({"age":"2024-03-01T12:34:56Z","x":[1],"content":"aGVsbG8=","y":null})",
       age, "hello"},
      {"empty object", "{}", base::Time::Zero(), ""},
      {"null document", "null", base::Time::Zero(), ""},
      {"null fields", R"({"age":null,"content":null})", base::Time::Zero(), ""},
      {"null content after a value empties it",
       R"({"content":"aGVsbG8=","content":null})", base::Time::Zero(), ""},
      {"null age after a value keeps it",
       R"({"age":"2024-03-01T12:34:56Z","age":null})", age, ""},
      {"keys in any case",
       R"({"AGE":"2024-03-01T12:34:56Z","Content":"aGVsbG8="})", age, "hello"},
      {"escaped slash in content", R"({"content":"YS\/v"})", base::Time::Zero(),
       "a/\xef"},
      {"escaped line breaks in content are skipped",
       R"({"content":"aGVs\nbG8=\r\n"})", base::Time::Zero(), "hello"},
      {"unchecked padding bits", R"({"content":"YR=="})", base::Time::Zero(),
       "a"},
      {"empty content", R"({"age":"2024-03-01T12:34:56Z","content":""})", age,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    readFile got{base::Time::FromUnix(1), "old"};
    base::Error err = UnmarshalReadFile(c.json, &got);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(got.Age.Equal(c.want_age));
    EXPECT_EQ(got.Content, c.want_content);
  }
}

TEST(ReadFileTest, FailuresLeaveTheRecordUnchanged) {
  const char* cases[] = {
      "",
      "[]",
      "\"aGVsbG8=\"",
      R"({"age":"2024-03-01T12:34:56Z","content":"aGVsbG8"})",
      R"({"age":"2024-03-01T12:34:56Z","content":"aGVsbG8=="})",
      R"({"age":"2024-03-01T12:34:56Z","content":"aGVs bG8="})",
      R"({"age":"2024-03-01T12:34:56Z","content":"aGVs-G8="})",
      "{\"age\":\"2024-03-01T12:34:56Z\",\"content\":\"aGVs\nbG8=\"}",
      R"({"age":"2024-03-01T12:34:56Z","content":"aGVsbG8="} x)",
      R"({"age":"2024-03-01T12:34:56Z","content":"aGVsbG8=",})",
      R"({"age":"2024-03-01T12:34:56Z","content":"aGVsbG8=")",
      R"({"age":"2024-03-01T12:34:56Z","content":"aGVsbG8="}})",
      R"({"age":"2024-03-01T12:34:56Z","content":5})",
      R"({"age":"2024-03-01T12:34:56Z","content":["aGVsbG8="]})",
      R"({"age":"2024-03-01","content":"aGVsbG8="})",
      R"({"age":5,"content":"aGVsbG8="})",
      R"({"age":"2024-03-01T12:34:56\u005a","content":"aGVsbG8="})",
      R"({"age":"2024-03-01T12:34:56Z","content":"aGVsbG8=","content":"!"})",
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    readFile got{base::Time::FromUnix(1), "old"};
    EXPECT_TRUE(UnmarshalReadFile(json, &got));
    EXPECT_TRUE(got.Age.Equal(base::Time::FromUnix(1)));
    EXPECT_EQ(got.Content, "old");
  }
}

TEST(ReadFileTest, Base64ErrorsNameTheOffset) {
  readFile got;
  base::Error err = UnmarshalReadFile(R"({"content":"aGVs-G8="})", &got);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "illegal base64 data at input byte 4");
}

TEST(ReadFileTest, InPlaceDecodingAgreesWithTheCopyingOne) {
  std::mt19937 rng(9);
  std::string content(100000, '\0');
  for (auto& c : content) c = static_cast<char>(rng());
  const std::string canonical =
      MarshalReadFile(readFile{base::Time::FromUnix(kMar1, 0, 3600), content})
          .value;
  const size_t at = canonical.find("\"content\":\"") + 11 + 50000;

  // An escaped slash deep inside: the fast way gives up half way, restores
  // the value, and the general way decodes it.
  std::string escaped = canonical;
  const size_t slash = escaped.find('/', at);
  ASSERT_NE(slash, std::string::npos);
  escaped.insert(slash, "\\");
  // A bad character deep inside.
  std::string broken = canonical;
  broken[at] = '-';

  for (const std::string& value :
       {canonical, escaped, broken, std::string("{}"), std::string()}) {
    SCOPED_TRACE(value.substr(0, 40));
    readFile copied{base::Time::FromUnix(1), "old"};
    base::Error want = UnmarshalReadFile(value, &copied);
    std::string data = value;
    readFile in_place{base::Time::FromUnix(1), "old"};
    base::Error err = UnmarshalReadFileInPlace(&data, &in_place);
    ASSERT_EQ(static_cast<bool>(err), static_cast<bool>(want));
    EXPECT_EQ(in_place.Content, copied.Content);
    EXPECT_TRUE(in_place.Age.Equal(copied.Age));
    if (err) {
      EXPECT_EQ(err.Text(), want.Text());
      EXPECT_EQ(data, value);
    } else {
      EXPECT_TRUE(data.empty());
    }
  }
  std::string data = canonical;
  readFile rf;
  ASSERT_FALSE(UnmarshalReadFileInPlace(&data, &rf));
  EXPECT_EQ(rf.Content, content);
}

TEST(ReadFileTest, LargeContentRoundTrips) {
  std::mt19937 rng(3);
  std::string content(5 << 20, '\0');
  for (auto& c : content) c = static_cast<char>(rng());
  readFile rf{base::Time::FromUnix(kMar1, 123, 3600), content};
  auto r = MarshalReadFile(rf);
  ASSERT_FALSE(r.err);
  readFile back;
  ASSERT_FALSE(UnmarshalReadFile(r.value, &back));
  EXPECT_EQ(back.Content, content);
  // The general path (here: a space after the colon) gives the same result.
  std::string spaced = r.value;
  spaced.insert(spaced.find("\"content\":") + 10, " ");
  readFile general;
  ASSERT_FALSE(UnmarshalReadFile(spaced, &general));
  EXPECT_EQ(general.Content, content);
  EXPECT_TRUE(general.Age.Equal(rf.Age));
}

}  // namespace
}  // namespace site::filesystem

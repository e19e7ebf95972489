#include "tests/e2e/fixtures.h"

#include <re2/re2.h>

namespace site::e2e {

const std::vector<Page>& TestPages() {
  static const std::vector<Page> pages = {
      {"alpha", "Alpha", "Alpha auf Deutsch", "/alpha/cover.jpg"},
      {"beta", "Beta", "Beta DE", ""},
      {"some-page", "Some page", "Eine Seite", "/some-page/small.jpg"},
      {"two words", kTrickyTitle, kTrickyTitle, ""},
  };
  return pages;
}

bool Stores::Start() {
  redis = test::RedisServer::Start(kValkeyPassword);
  if (!redis) {
    error = "redis-server did not start";
    return false;
  }
  dav = test::DavServer::Start({.auth = "digest", .password = kDavPassword});
  if (!dav) {
    error = "lighttpd did not start";
    return false;
  }
  WriteTree();
  return true;
}

void Stores::WriteTree() {
  if (photo.empty()) photo = MakeJpeg(4000, 3000);
  dav->WriteFile("alpha/index.md", "# Alpha\n\nEnglish text.\n");
  dav->WriteFile("alpha/index.de.md",
                 "# Alpha auf Deutsch\n\nDeutscher Text.\n");
  dav->WriteFile("alpha/cover.jpg", photo);
  // The title is the first level-one heading, wherever it stands.
  dav->WriteFile("beta/index.md", "Intro line\n# Beta\n\n## Not the title\n");
  dav->WriteFile("beta/index.de.md", "Einleitung\n# Beta DE\n");
  dav->WriteFile("some-page/index.md", "# Some page\n");
  dav->WriteFile("some-page/index.de.md", "# Eine Seite\n");
  dav->WriteFile("some-page/small.jpg", MakeJpeg(64, 48));
  dav->WriteFile("two words/index.md", std::string("# ") + kTrickyTitle + "\n");
  dav->WriteFile("two words/index.de.md",
                 std::string("# ") + kTrickyTitle + "\n");
  dav->WriteFile(".hidden/index.md", "# Hidden\n");
  dav->WriteFile("_private/index.md", "# Private\n");
  dav->WriteFile("notes.txt", "a plain file at the root\n");
}

std::vector<std::string> SiteEnv(int port, const Stores& stores) {
  return {
      "PORT=" + std::to_string(port),
      "WEBDAV_URL=" + stores.dav->base_url(),
      "WEBDAV_USER=" + stores.dav->user(),
      std::string("TEST_PW=") + kDavPassword,
      "VALKEY_ADDR=" + stores.redis->addr(),
      std::string("VALKEY_PASSWORD=") + kValkeyPassword,
  };
}

std::vector<std::string> WithVar(std::vector<std::string> env,
                                 const std::string& name,
                                 const std::string& value) {
  for (auto& e : env) {
    if (e.rfind(name + "=", 0) == 0) {
      e = name + "=" + value;
      return env;
    }
  }
  env.push_back(name + "=" + value);
  return env;
}

std::unique_ptr<SiteProcess> ServeSite(
    const Stores& stores,
    const std::vector<std::pair<std::string, std::string>>& more,
    std::string* error) {
  auto env = SiteEnv(test::FreePort(), stores);
  for (const auto& [name, value] : more) env = WithVar(env, name, value);
  auto site = SiteProcess::Start(env);
  if (!site) {
    *error = "could not start " + SiteExecutable();
    return nullptr;
  }
  if (!site->AwaitServing()) {
    *error = "the site does not serve; its log:\n" + site->Stderr();
    return nullptr;
  }
  return site;
}

namespace {

std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> DavRootOrder(const test::DavServer& dav) {
  RequestOptions o;
  o.method = "PROPFIND";
  o.headers = {"Depth: 1", "Content-Type: application/xml"};
  o.body =
      R"(<?xml version="1.0"?><propfind xmlns="DAV:"><allprop/></propfind>)";
  o.user = dav.user();
  o.password = dav.password();
  Response r = FetchURL(dav.base_url() + "/", o);
  std::vector<std::string> names;
  static const RE2 kHref(
      R"(<(?:[A-Za-z0-9]+:)?href>([^<]*)</(?:[A-Za-z0-9]+:)?href>)");
  std::string base_path = "/remote.php/dav/files/test/website/";
  re2::StringPiece input(r.body);
  std::string raw;
  while (RE2::FindAndConsume(&input, kHref, &raw)) {
    std::string href = PercentDecode(raw);
    if (href.rfind(base_path, 0) != 0) continue;
    std::string name = href.substr(base_path.size());
    if (!name.empty() && name.back() == '/') name.pop_back();
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

std::string SecretLeak(const SiteProcess& site) {
  std::string out;
  for (const char* secret : {kDavPassword, kValkeyPassword}) {
    if (site.Stderr().find(secret) != std::string::npos) {
      out += std::string("standard error holds \"") + secret + "\"\n";
    }
    if (site.Stdout().find(secret) != std::string::npos) {
      out += std::string("standard output holds \"") + secret + "\"\n";
    }
  }
  return out;
}

}  // namespace site::e2e

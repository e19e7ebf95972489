#pragma once
// Shared setting of the end-to-end tests: a redis-server and a lighttpd
// WebDAV server (Digest) with a small content tree, and the site's
// environment pointing at both.
//
// Thread-safety: none.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/servers.h"

namespace site::e2e {

// Passwords of the two stores; neither may ever appear in the site's output.
inline constexpr char kDavPassword[] = "dav pass 5e1b";
inline constexpr char kValkeyPassword[] = "cache-pass-93d0";

// The title of the page folder "two words", with every character that text
// escaping replaces.
inline constexpr char kTrickyTitle[] = "Fish & \"Chips\" <today> 'n' more";

struct Page {
  std::string uid;       // folder name
  std::string title_en;  // from index.md
  std::string title_de;  // from index.de.md
  std::string cover;     // full content-store path of the cover, "" for none
};

// The pages of the test tree (every folder that the home page shows).
const std::vector<Page>& TestPages();

struct Stores {
  std::unique_ptr<test::RedisServer> redis;
  std::unique_ptr<test::DavServer> dav;
  std::string photo;  // bytes of /alpha/cover.jpg, a 4000 x 3000 JPEG
  std::string error;  // why Start failed

  // Starts both servers (redis with kValkeyPassword, lighttpd with Digest and
  // kDavPassword) and writes the test tree. False with `error` set on failure.
  bool Start();
  // Writes the content tree: the pages of TestPages(), hidden folders
  // (.hidden, _private) and a plain root file notes.txt.
  void WriteTree();
};

// The site's complete environment for `port` and the two stores.
std::vector<std::string> SiteEnv(int port, const Stores& stores);

// `env` with the entry NAME=... replaced by NAME=value (appended when absent).
std::vector<std::string> WithVar(std::vector<std::string> env,
                                 const std::string& name,
                                 const std::string& value);

// The site on a free port with the two stores and `more` settings on top
// of SiteEnv's, once it serves; null, with `*error` saying why, when it
// does not start or serve.
std::unique_ptr<SiteProcess> ServeSite(
    const Stores& stores,
    const std::vector<std::pair<std::string, std::string>>& more,
    std::string* error);

// The names of the content store root's entries in the order of a
// Depth 1 PROPFIND (the order the site must keep), without the root itself.
std::vector<std::string> DavRootOrder(const test::DavServer& dav);

// "" when neither store password occurs in the site's output; otherwise a
// description of where one does.
std::string SecretLeak(const SiteProcess& site);

}  // namespace site::e2e

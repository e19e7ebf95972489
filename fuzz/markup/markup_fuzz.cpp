// Fuzzes text escaping and href sanitizing of the component runtime with
// values split into pieces at arbitrary places.
// Input: the value; a byte 0x01 marks a piece boundary.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "html/html.h"
#include "http/http.h"
#include "http/testing.h"

using namespace site;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> pieces;
  std::string whole;
  for (size_t i = 0;;) {
    size_t j = in.find('\x01', i);
    pieces.push_back(in.substr(i, j == std::string_view::npos ? j : j - i));
    whole.append(pieces.back());
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  // Up to four pieces through the initializer-list form.
  while (pieces.size() < 4) pieces.push_back({});
  std::string joined4;
  for (size_t k = 0; k < 4; ++k) joined4.append(pieces[k]);

  http::testing::Recorder w;
  auto c = html::Func([&](const base::Context&, html::Output& o) {
    o.Text(whole).Raw("\x02").URL(whole).Raw("\x02").URL(
        {pieces[0], pieces[1], pieces[2], pieces[3]});
  });
  if (html::Render(base::Context(), w, c)) abort();

  std::string escaped, url;
  html::AppendEscaped(escaped, whole);
  if (escaped.find_first_of("<>\"'") != std::string::npos) abort();
  if (html::NeedsEscaping(whole) != (escaped != whole)) abort();
  const bool safe = html::IsSafeURL({whole});
  html::AppendEscaped(url, safe ? std::string_view(whole) : html::kInertURL);
  std::string url4;
  html::AppendEscaped(
      url4, html::IsSafeURL({pieces[0], pieces[1], pieces[2], pieces[3]})
                ? std::string_view(joined4)
                : html::kInertURL);
  if (w.body() != escaped + "\x02" + url + "\x02" + url4) abort();
  if (html::IsSafeURL({joined4}) !=
      html::IsSafeURL({pieces[0], pieces[1], pieces[2], pieces[3]})) {
    abort();
  }
  return 0;
}

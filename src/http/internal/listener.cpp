#include "http/internal/listener.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

namespace site::http::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string LowerFirst(std::string s) {
  if (!s.empty())
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string PeerText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

bool IsTransientAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EAGAIN:
    case EINTR:
    case EPROTO:
    case ETIMEDOUT:
    case EPERM:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

namespace {

// Splits "host:port" as Go's net.SplitHostPort does.
base::Error SplitHostPort(std::string_view addr, std::string* host,
                          std::string* port) {
  auto fail = [&](std::string_view why) {
    return base::New("address " + std::string(addr) + ": " + std::string(why));
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view h = addr.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return fail("missing ']' in address");
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  *host = std::string(h);
  *port = std::string(addr.substr(colon + 1));
  return {};
}

}  // namespace

base::Error Listen(tcp::acceptor& acceptor, const std::string& addr,
                   std::string* listen_text) {
  std::string host, port_text;
  if (base::Error err = SplitHostPort(addr, &host, &port_text)) {
    return base::Wrap("listen tcp: %w", err);
  }
  long port = 0;
  {
    std::string_view p = port_text;
    bool neg = false;
    if (!p.empty() && (p[0] == '+' || p[0] == '-')) {
      neg = p[0] == '-';
      p.remove_prefix(1);
    }
    bool numeric = !p.empty() && std::all_of(p.begin(), p.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    if (!port_text.empty() && !numeric) {
      return base::New("listen tcp: address " + addr + ": unknown port");
    }
    for (char c : p) port = std::min(port * 10 + (c - '0'), 1L << 30);
    if (neg) port = -port;
    if (port < 0 || port > 65535) {
      return base::New("listen tcp: address " + port_text + ": invalid port");
    }
  }

  boost::system::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), static_cast<unsigned short>(port));
    candidates.emplace_back(tcp::v4(), static_cast<unsigned short>(port));
  } else {
    asio::ip::address a = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(a, static_cast<unsigned short>(port));
    } else {
      tcp::resolver resolver(acceptor.get_executor());
      auto results =
          resolver.resolve(host, port_text, tcp::resolver::passive, ec);
      if (ec || results.empty()) {
        return base::New("listen tcp: lookup " + host + ": no such host");
      }
      candidates.push_back(results.begin()->endpoint());
    }
  }

  auto fail = [&](std::string_view op, boost::system::error_code e) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return base::New("listen tcp " + addr + ": " + std::string(op) + ": " +
                     LowerFirst(e.message()));
  };
  for (size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& ep = candidates[i];
    acceptor.open(ep.protocol(), ec);
    if (ec) {
      // No IPv6 on this host: the IPv4 wildcard follows.
      if (i + 1 < candidates.size()) continue;
      return fail("socket", ec);
    }
    if (ep.protocol() == tcp::v6() && host.empty()) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(ep, ec);
    if (ec && i + 1 < candidates.size() &&
        (ec == asio::error::address_family_not_supported ||
         ec.value() == EADDRNOTAVAIL)) {
      acceptor.close(ec);
      continue;
    }
    if (ec) return fail("bind", ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    break;
  }
  tcp::endpoint local = acceptor.local_endpoint(ec);
  *listen_text = ec ? addr : PeerText(local);
  if (local.address().is_v6() && local.address().is_unspecified()) {
    *listen_text = "[::]:" + std::to_string(local.port());
  }
  return {};
}

}  // namespace site::http::internal

#pragma once
// The listening side of the server: binding an address given as Go writes
// it, with Go's error texts, and telling transient accept failures from
// fatal ones.
//
// Listen opens, binds and listens `acceptor`: ":8080" listens on every
// IPv6 and IPv4 address (IPv4 only where IPv6 is missing), "127.0.0.1:0"
// on a free port, "[::1]:8080" and host names (resolved, first address)
// as given. Failures read as Go's ("listen tcp :8080: bind: address
// already in use", "listen tcp: address 65536: invalid port");
// `listen_text` gets the bound address for accept error lines ("[::]:8080").
//
// Thread-safety: Listen uses the acceptor, which must not be used
// concurrently; the other functions are pure.

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"

namespace site::http::internal {

base::Error Listen(boost::asio::ip::tcp::acceptor& acceptor,
                   const std::string& addr, std::string* listen_text);

// Whether an accept failure passes (too many open files, no buffers, an
// aborted connection...): the accept loop backs off and tries again.
bool IsTransientAcceptError(const boost::system::error_code& ec);

// "1.2.3.4:80" or "[::1]:80"; IPv4-mapped IPv6 addresses as IPv4.
std::string PeerText(const boost::asio::ip::tcp::endpoint& ep);

// `s` with its first letter in lower case, as Go's error texts have it
// ("Broken pipe" -> "broken pipe").
std::string LowerFirst(std::string s);

}  // namespace site::http::internal

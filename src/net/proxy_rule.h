#pragma once

#include <string>
#include <string_view>

// Which proxy, if any, a request goes through: the environment's variables and the rule that
// reads them. Pure logic; the transfer in http_fetch.cpp applies the answer.
namespace zentavo::net {

// The proxy variables, each read upper-case name first, then lower-case when that is unset
// or empty.
struct ProxyEnvironment {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;

  static ProxyEnvironment fromProcess();
};

// The proxy for a request to scheme://host:port, or "" to go direct. host is without
// brackets; port is the effective port ("80" when the URL names none). localhost and
// loopback addresses are never proxied; NO_PROXY holds "*", host names (also matching their
// subdomains), ".domain" / "*.domain" (subdomains only), IP addresses and CIDR ranges, each
// optionally with ":port".
std::string chooseProxy(const ProxyEnvironment& env, std::string_view scheme,
                        std::string_view host, std::string_view port);

}  // namespace zentavo::net

// URL parsing for the two places that must accept or refuse a URL the way
// the rest of the Forgejo tool chain does: the host name of a tea login, and
// the check that a request URL can be sent at all.
//
// The rules are those of a generic URI parser (scheme, optional authority,
// path, query, fragment) with the usual strictness about hosts: only a
// numeric port after the last ":", IPv6 literals in brackets, no control
// characters, valid percent escapes. Nothing is normalised except that the
// host is percent-decoded and the scheme lower-cased.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace ostik::forgejo {

struct ParsedUrl {
  std::string scheme;  // lower case; "" when the text has none
  std::string host;    // the authority's host with its port, decoded; "" without authority
};

// Fails with `parse "<url>": <reason>`.
Result<ParsedUrl> parseUrl(std::string_view raw);

// The host without its port and without the brackets of an IPv6 literal.
std::string hostName(const ParsedUrl& url);

}  // namespace ostik::forgejo

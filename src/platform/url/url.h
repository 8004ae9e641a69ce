// URLs of the http and https schemes, parsed and written as the WHATWG URL
// Standard says. Other schemes are refused: nothing in the program needs
// them, and the network client must never be handed one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kelto::url {

class Url {
public:
    const std::string& scheme() const { return scheme_; }  // "http" or "https"
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    bool has_credentials() const { return !username_.empty() || !password_.empty(); }
    // Serialised host: a lower-case ASCII domain, a dotted IPv4 address or
    // a bracketed IPv6 address.
    const std::string& host() const { return host_; }
    // The host without IPv6 brackets, as a resolver wants it.
    std::string hostname() const;
    // Null when it is the scheme's default.
    std::optional<std::uint16_t> port() const { return port_; }
    std::uint16_t port_or_default() const;
    std::string path() const;
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

    std::string href() const;
    // The same text without user name and password: what error texts show.
    std::string redacted() const;
    // "scheme://host[:port]".
    std::string origin() const;
    bool same_origin(const Url& other) const;

    // Replaces the whole path, parsed as the standard's path state would.
    void set_path(std::string_view path);
    void set_query(std::optional<std::string> query) { query_ = std::move(query); }
    void set_fragment(std::optional<std::string> fragment) { fragment_ = std::move(fragment); }

private:
    friend class Parser;
    std::string scheme_;
    std::string username_;
    std::string password_;
    std::string host_;
    std::optional<std::uint16_t> port_;
    std::vector<std::string> path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// Parses `input`, relative to `base` when one is given. Failures carry the
// parser's message, e.g. "relative URL without a base", "empty host",
// "invalid port number".
Result<Url> parse(std::string_view input, const Url* base = nullptr);

// The host parser on its own (domain, IPv4 or IPv6), giving the serialised host.
Result<std::string> parse_host(std::string_view input);

}  // namespace kelto::url

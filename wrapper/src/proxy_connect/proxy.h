// Which HTTP proxy, if any, the relay tunnel goes through. Read afresh on every connection
// attempt from the bypass list, the proxy variables chosen by the tunnel's scheme and the
// user's Internet Settings; nothing here fails or logs: an unusable source gives no proxy.
#pragma once

#include "net/url.h"
#include "platform/environment.h"
#include "platform/internet_settings.h"

#include <optional>
#include <string>
#include <string_view>

namespace nimbra::proxy_connect {

// Where the settings come from; tests put their own in.
struct ProxySources {
    const platform::Environment* environment = &platform::process_environment();
    const platform::InternetSettings* internet_settings = &platform::user_internet_settings();
};

// The proxy for a tunnel URL (ws or wss), or none for a direct connection.
std::optional<net::Url> resolve_proxy(const net::Url& tunnel, const ProxySources& sources = {});

// True when `host` must not use a proxy: the loopback hosts always, else an entry of the
// ','-separated bypass list that is the host or a parent domain of it, or a lone "*".
bool no_proxy_matches(std::string_view host, std::string_view bypass_list);

// One configured proxy text as a URL ("http://" put in front when it names no scheme);
// none when blank, unparsable or of a scheme other than http and https.
std::optional<net::Url> normalize_proxy_url(std::string_view text);

// "scheme://host:port", never with the user name or the password.
std::string proxy_log_label(const net::Url& proxy);

// The Internet Settings' proxy for a tunnel scheme: the units of `ProxyServer` up to the
// first NUL, one address or a "scheme=address;..." list.
std::optional<net::Url> proxy_from_server_value(std::u16string_view units, std::string_view tunnel_scheme);

}  // namespace nimbra::proxy_connect

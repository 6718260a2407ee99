#include "tunnel/reader.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace nimbra::tunnel {

bool is_end_of_stream(const boost::system::error_code& ec) {
    // A TLS peer that drops the connection without close_notify ends it just the same.
    return ec == boost::beast::websocket::error::closed || ec == boost::asio::error::eof ||
           ec == boost::asio::ssl::error::stream_truncated;
}

}  // namespace nimbra::tunnel

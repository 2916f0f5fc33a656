// Asio's TLS stream compiled once, beside the rest of Asio in tolvaren_asio.
#include <boost/asio/ssl/impl/src.hpp>

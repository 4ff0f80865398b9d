// Asio (with its TLS streams) compiled once for the Windows programs, which
// build with BOOST_ASIO_SEPARATE_COMPILATION.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>

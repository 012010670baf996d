// The compiled parts of Asio, Beast, Asio's OpenSSL layer and Boost.URL, built once here so
// the websocket_*.cpp files only instantiate what they use.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
#include <boost/url/src.hpp>

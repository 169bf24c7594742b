/*
 * The compiled parts of Boost.Asio and Boost.Beast, built once here instead
 * of inline in every file of the live view's server.
 */
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>

/*
 * The compiled parts of Boost.Asio and Boost.Beast, built here once rather
 * than inline in the live view's server (foxglove.cpp), the two compiling
 * side by side.
 */
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>

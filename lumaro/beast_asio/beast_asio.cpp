// Asio's and Beast's compiled parts, built once here instead of inline in
// every file of the service that includes them.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>

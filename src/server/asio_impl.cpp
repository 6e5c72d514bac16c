// The one translation unit that compiles the Asio and Beast implementation (their separate
// compilation mode), so the files that use them only parse declarations.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>

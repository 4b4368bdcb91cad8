#pragma once
// The coroutine type every asynchronous function returns, and the run time by
// name. Headers that declare coroutines or take a `Runtime&` include this one
// instead of app/runtime.h, which drags in the executors, strands and pools.

#include <boost/asio/awaitable.hpp>

namespace kestrune {

namespace asio = boost::asio;
using asio::awaitable;

class Runtime;

}  // namespace kestrune

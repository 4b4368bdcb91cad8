#pragma once
// The completion token of the adapter's Beast code: awaited operations return
// (error_code, results...) instead of throwing.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantoro {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace vantoro

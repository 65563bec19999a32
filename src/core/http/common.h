// What the server's files share: the names of the libraries they use, the
// clock, and the bounds every part of the server keeps to.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace ostik::http_detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
// A socket bound to its loop's own executor type, without type erasure.
using Socket = net::basic_stream_socket<tcp, net::io_context::executor_type>;
using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

// What is read and thrown away of a body the handler left unread before the
// connection is reused; past that the connection is closed instead.
constexpr std::uint64_t kDiscardLimit = 4 << 20;
constexpr std::size_t kChunk = 64 * 1024;
// The most of a body any route may hold in memory.
constexpr std::size_t kMaxBodyLimit = std::size_t{1} << 30;
// What a connection keeps of the buffers a request or answer grew, once
// it is done with them.
constexpr std::size_t kKeptBuffer = 16384;
// How long a connection closed on an error or an unread body is still read
// from, so that closing does not reset it and destroy the answer in flight.
constexpr std::chrono::milliseconds kLinger = 500ms;

// A point in time as the connections' deadlines hold it: milliseconds of the
// steady clock, small enough to share one word with a connection's state.
inline long long ticks(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}
constexpr long long kNever = std::numeric_limits<long long>::max() >> 4;

}  // namespace ostik::http_detail

// How an answer is put on the wire: its status line and headers, and the
// fixed answers given before any handler runs.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "core/http_server.h"

namespace ostik::http_detail {

// The Date header's text, formatted once a second per thread.
std::string_view httpDate();

// Empties a buffer kept between requests; its memory goes if it grew large.
void clearKept(std::string& buffer);

// The status the answer is sent with: a handler's nonsense becomes 500.
int answerStatus(const ServerResponse& response);

// Whether an answer with this status has a body at all.
bool statusHasBody(int status);

// Whether the answer carries its body: never to HEAD.
bool answerHasBody(const std::string& method, int status);

// The status line and headers of an answer. Framing is the server's
// business, whatever the handler set: Content-Length (also for HEAD) and
// Connection are the server's own, Transfer-Encoding is never sent. Date and
// Content-Type are added unless the handler set them.
std::string answerHead(const ServerResponse& response, unsigned version, bool keepAlive);

// A handler that threw: logged, and answered 500 in place of whatever it
// began; the connection closes after the answer.
void answerFailure(const ServerRequest& request, const std::string& peer, const std::exception& e,
                   ServerResponse& response);

// The answers given before any handler runs, after which the connection is
// closed: the text ends with the connection.
inline constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
inline constexpr std::string_view kHeadersTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
inline constexpr std::string_view kUnavailable =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n503 Service Unavailable";

// The interim answer that tells a client waiting with "Expect: 100-continue"
// to send its body.
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace ostik::http_detail

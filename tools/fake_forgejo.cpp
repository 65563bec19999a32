// A stand-in for the Forgejo comment API, for the local demo: it prints every
// comment it receives and answers like Forgejo does.
//
//   fake_forgejo --listen 127.0.0.1:3000
//
// POST /api/v1/repos/{owner}/{repo}/issues/{number}/comments {"body": ...}
// prints "comment on owner/repo#number: <body>" on standard
// output and answers 201 with the new comment's id. Anything else gets 404.
#include <atomic>
#include <iostream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/http_server.h"
#include "core/json.h"
#include "core/signals.h"

namespace {

struct Comment {
  std::string body;
  static const ostik::json::Record<Comment>& jsonRecord() {
    static const auto kR = ostik::json::Record<Comment>().field("body", &Comment::body);
    return kR;
  }
};

}  // namespace

int main(int argc, char** argv) {
  ostik::ShutdownSignals::block();
  std::string listen = "127.0.0.1:3000";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else {
      std::cerr << "usage: fake_forgejo --listen HOST:PORT\n";
      return 2;
    }
  }
  const std::size_t colon = listen.rfind(':');
  int port = 0;
  try {
    port = std::stoi(listen.substr(colon == std::string::npos ? 0 : colon + 1));
  } catch (const std::exception&) {
    std::cerr << "usage: fake_forgejo --listen HOST:PORT\n";
    return 2;
  }

  static const std::regex kCommentsPath(R"(/api/v1/repos/([^/]+)/([^/]+)/issues/(\d+)/comments)");
  std::atomic<int> nextId{1};
  std::mutex outMu;
  ostik::HttpServer server(
      listen.substr(0, colon), port,
      [&](ostik::ServerRequest& request, ostik::ServerResponse& response) {
        std::smatch m;
        const std::string path = request.path();
        if (request.method() != "POST" || !std::regex_match(path, m, kCommentsPath)) {
          ostik::writeError(response, 404, "404 page not found");
          return;
        }
        auto comment = ostik::json::decode<Comment>(request.readBody(1 << 20));
        if (!comment) {
          ostik::writeError(response, 422, "invalid comment");
          return;
        }
        const int id = nextId++;
        {
          std::lock_guard lock(outMu);
          std::cout << fmt::format("comment on {}/{}#{}: {}\n", m[1].str(), m[2].str(), m[3].str(),
                                   comment->body)
                    << std::flush;
        }
        response.status = 201;
        response.setHeader("Content-Type", "application/json");
        response.body =
            fmt::format("{{\"id\":{},\"body\":{}}}\n", id, ostik::json::quoteString(comment->body));
      });
  if (auto st = server.listen(); !st) {
    std::cerr << "fake-forgejo: " << st.error().message() << "\n";
    return 1;
  }
  std::cerr << fmt::format("fake-forgejo: listening on {}:{}\n", listen.substr(0, colon),
                           server.port());

  std::thread([&] {
    ostik::ShutdownSignals::wait();
    server.close();
  }).detach();
  auto served = server.serve();
  if (!served) {
    std::cerr << "fake-forgejo: " << served.error().message() << "\n";
    return 1;
  }
  return 0;
}

// A stand-in for Forgejo for the local demo: the tests' in-memory Forgejo
// (tests/fakes/fake_forgejo.h), with its logins, scopes and error bodies,
// behind a plain HTTP listener. It prints every comment it accepts.
//
//   fake_forgejo --listen 127.0.0.1:3000 --token <40 hex digits> [--repo owner/name]
//                [--permission user=level] [--user-token user=<40 hex digits>]
//
// Each --token signs in the user "ostik-bot" (all scopes), an admin of every
// repository, so it may ask for other users' access; --repo (default
// quillfen/ostik, repeatable) holds issues 1 to 1000. Each --permission
// (repeatable) adds a user with that access (read, write or admin) to every
// repository. Each --user-token (repeatable) signs in that user (all
// scopes), so that the user can comment as a person would. A created comment
// is printed as "comment on owner/repo#number by <login>: <body>" on
// standard output.
#include <atomic>
#include <iostream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/http_server.h"
#include "core/json.h"
#include "core/signals.h"
#include "fakes/fake_forgejo.h"

namespace {

constexpr int kIssuesPerRepo = 1000;
constexpr std::size_t kBodyLimit = 1 << 20;

struct Comment {
  std::string body;
  static const ostik::json::Record<Comment>& jsonRecord() {
    static const auto kR = ostik::json::Record<Comment>().field("body", &Comment::body);
    return kR;
  }
};

int usage() {
  std::cerr << "usage: fake_forgejo --listen HOST:PORT --token TOKEN [--repo OWNER/NAME] "
               "[--permission USER=LEVEL] [--user-token USER=TOKEN]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ostik::ShutdownSignals::block();
  std::string listen = "127.0.0.1:3000";
  std::vector<std::string> tokens;
  std::vector<std::string> repos;
  std::vector<std::pair<std::string, std::string>> grants;      // user, access
  std::vector<std::pair<std::string, std::string>> userTokens;  // user, token
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--listen") {
      listen = argv[++i];
    } else if (arg == "--token") {
      tokens.emplace_back(argv[++i]);
    } else if (arg == "--repo") {
      repos.emplace_back(argv[++i]);
    } else if (arg == "--permission") {
      const std::string grant = argv[++i];
      const std::size_t eq = grant.find('=');
      if (eq == std::string::npos || eq == 0) return usage();
      grants.emplace_back(grant.substr(0, eq), grant.substr(eq + 1));
    } else if (arg == "--user-token") {
      const std::string pair = argv[++i];
      const std::size_t eq = pair.find('=');
      if (eq == std::string::npos || eq == 0) return usage();
      userTokens.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    } else {
      return usage();
    }
  }
  if (repos.empty()) repos.emplace_back("quillfen/ostik");
  const std::size_t colon = listen.rfind(':');
  int port = 0;
  try {
    port = std::stoi(listen.substr(colon == std::string::npos ? 0 : colon + 1));
  } catch (const std::exception&) {
    return usage();
  }

  ostik::fakes::FakeForgejo forgejo;
  forgejo.addUser("ostik-bot");
  for (const std::string& token : tokens) forgejo.addToken("ostik-bot", {"all"}, token);
  for (const std::string& repo : repos) {
    forgejo.addRepo(repo);
    for (int n = 1; n <= kIssuesPerRepo; ++n) forgejo.addIssue(repo, n);
    forgejo.setPermission(repo, "ostik-bot", "admin");
  }
  for (const auto& [user, level] : grants) {
    forgejo.addUser(user);
    for (const std::string& repo : repos) forgejo.setPermission(repo, user, level);
  }
  for (const auto& [user, token] : userTokens) {
    if (!forgejo.userExists(user)) forgejo.addUser(user);
    forgejo.addToken(user, {"all"}, token);
  }

  static const std::regex kCommentsPath(R"(/api/v1/repos/([^/]+)/([^/]+)/issues/(\d+)/comments)");
  std::mutex outMu;
  ostik::HttpServer server(
      listen.substr(0, colon), port,
      [&](ostik::ServerRequest& request, ostik::ServerResponse& response) {
        const std::string body = request.readBody(kBodyLimit);
        ostik::fakes::FakeReply reply = forgejo.handle(
            ostik::fakes::FakeRequest{request.method(), request.target(), request.headers(), body});
        std::smatch m;
        const std::string path = request.path();
        if (reply.status == 201 && request.method() == "POST" &&
            std::regex_match(path, m, kCommentsPath)) {
          auto created = ostik::json::parse(reply.body);
          const ostik::json::Value* user = created ? created->find("user") : nullptr;
          const ostik::json::Value* login = user != nullptr ? user->find("login") : nullptr;
          auto comment = ostik::json::decode<Comment>(body);
          std::lock_guard lock(outMu);
          std::cout << fmt::format("comment on {}/{}#{} by {}: {}\n", m[1].str(), m[2].str(),
                                   m[3].str(), login != nullptr ? login->asString() : "?",
                                   comment ? comment->body : "")
                    << std::flush;
        }
        response.status = reply.status;
        for (const auto& [name, value] : reply.headers) response.setHeader(name, value);
        response.body = std::move(reply.body);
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

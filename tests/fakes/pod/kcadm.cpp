// A Keycloak admin CLI (kcadm.sh) for the fake pods of fakes/fake_cluster.h,
// together with the server it talks to: the server is a JSON file in the pod,
// /opt/bitnami/keycloak/data/fake-server.json, holding the release, the
// server's URL, the master realm's admin login, the realms with their users
// and the tokens handed out. A program, not a script, because it reads the
// -s values as JSON the way the real CLI does.
//
// The rules it keeps:
// - `config credentials` needs --server ("Required option not specified:
//   --server") and --realm; the password comes from --password, else from
//   KC_CLI_PASSWORD (release 25 and later only), else from the first line of
//   standard input. It prints "Logging into <server> as user <user> of realm
//   <realm>" on stderr, then either saves a token in the --config file or
//   fails with "Invalid user credentials [invalid_grant]".
// - `create users` needs a token saved by a login in the same --config file;
//   each -s is split at its first '=', the value read as JSON first (true,
//   123, null, [..] are no text), else a value in quotes has them stripped and
//   one that only starts with a quote is refused, else it is text; an empty
//   value is null. Usernames are stored lower-case; a username or e-mail
//   already in the realm (either case) is a 409 "User exists with same
//   username" / "... email". Success prints "Created new user with id
//   '<uuid>'" on stderr and nothing on stdout.
// - execution errors exit 1, option errors 2.
// Every call's arguments are appended, one JSON array a line, to
// /opt/bitnami/keycloak/data/fake-calls: the process list anyone in the pod
// could have read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"

namespace {

using namespace ostik;

constexpr const char* kServerFile = "/opt/bitnami/keycloak/data/fake-server.json";
constexpr const char* kCallsFile = "/opt/bitnami/keycloak/data/fake-calls";

std::optional<std::string> readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

void writeText(const std::string& path, const std::string& text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::fprintf(stderr, "fake kcadm: cannot write %s\n", path.c_str());
    std::exit(1);
  }
  ::close(fd);
}

int failWith(int code, const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return code;
}

json::Value* member(json::Value& object, const std::string& name) {
  for (auto& [key, value] : object.asObject()) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::string stringMember(const json::Value& object, const std::string& name) {
  const json::Value* v = object.isObject() ? object.find(name) : nullptr;
  return v != nullptr && v->isString() ? v->asString() : "";
}

void setMember(json::Value& object, const std::string& name, json::Value value) {
  if (json::Value* existing = member(object, name)) {
    *existing = std::move(value);
  } else {
    object.asObject().emplace_back(name, std::move(value));
  }
}

struct Server {
  json::Value state;

  static std::optional<Server> load() {
    auto text = readText(kServerFile);
    if (!text) return std::nullopt;
    auto parsed = json::parse(*text);
    if (!parsed || !parsed->isObject()) return std::nullopt;
    return Server{std::move(*parsed)};
  }
  void save() const {
    writeText(kServerFile, json::encodeValue(state, json::ValueStyle::kPreserve, 2), 0644);
  }
  int major() const { return std::atoi(stringMember(state, "version").c_str()); }
  std::string url() const { return stringMember(state, "url"); }
  json::Value* realm(const std::string& name) {
    json::Value* realms = member(state, "realms");
    return realms != nullptr ? member(*realms, name) : nullptr;
  }
};

std::string newId() {
  std::random_device seed;
  std::mt19937_64 gen(seed());
  const uint64_t a = gen(), b = gen();
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff,
                     0x8000 | (b >> 48 & 0x3fff), b & 0xffffffffffffULL);
}

// Options of the form "--name value" or "--name=value"; flags without a
// value are listed in `switches`.
struct Options {
  std::multimap<std::string, std::string> values;
  std::string error;

  Options(const std::vector<std::string>& args, const std::map<std::string, std::string>& names,
          const std::vector<std::string>& switches) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      std::string name = args[i];
      std::optional<std::string> inlineValue;
      if (const std::size_t eq = name.find('=');
          name.starts_with("--") && eq != std::string::npos) {
        inlineValue = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      if (std::find(switches.begin(), switches.end(), name) != switches.end()) {
        values.emplace(name, "");
        continue;
      }
      auto known = names.find(name);
      if (known == names.end()) {
        error = "Unknown option: '" + name + "'";
        return;
      }
      if (!inlineValue && i + 1 >= args.size()) {
        error = "Missing required parameter for option '" + known->second + "'";
        return;
      }
      values.emplace(known->second, inlineValue ? *inlineValue : args[++i]);
    }
  }
  bool has(const std::string& name) const { return values.contains(name); }
  std::string get(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? "" : it->second;
  }
};

std::string configPath(const Options& options) {
  if (options.has("--config")) return options.get("--config");
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.keycloak/kcadm.config";
}

int configCredentials(const std::vector<std::string>& args) {
  Options options(args,
                  {{"--server", "--server"},
                   {"--realm", "--realm"},
                   {"--user", "--user"},
                   {"--password", "--password"},
                   {"--client", "--client"},
                   {"--secret", "--secret"},
                   {"--config", "--config"}},
                  {"--no-config"});
  if (!options.error.empty()) return failWith(2, options.error);
  if (options.has("--no-config"))
    return failWith(2, "Option --no-config not supported by this command");
  if (!options.has("--server")) return failWith(2, "Required option not specified: --server");
  if (!options.has("--realm")) return failWith(2, "Required option not specified: --realm");
  std::string server = options.get("--server");
  if (!server.starts_with("http://") && !server.starts_with("https://")) {
    return failWith(1, "Invalid server endpoint url: " + server);
  }
  while (server.ends_with('/')) server.pop_back();
  const std::string realm = options.get("--realm");
  const std::string user = options.get("--user");

  std::optional<Server> state = Server::load();
  std::string password;
  const char* fromEnv = std::getenv("KC_CLI_PASSWORD");
  if (options.has("--password")) {
    password = options.get("--password");
  } else if (fromEnv != nullptr && state && state->major() >= 25) {
    password = fromEnv;
  } else {
    std::getline(std::cin, password);
  }

  std::fprintf(stderr, "Logging into %s as user %s of realm %s\n", server.c_str(), user.c_str(),
               realm.c_str());
  const std::string hostPart = server.substr(0, server.find('/', server.find("//") + 2));
  if (!state || !state->url().starts_with(hostPart)) {
    return failWith(1, "Failed to send request - Connect to " +
                           hostPart.substr(hostPart.find("//") + 2) +
                           " failed: Connection refused");
  }
  if (server != state->url()) {
    return failWith(1, "Resource not found for url: " + server + "/realms/" + realm +
                           "/protocol/openid-connect/token");
  }
  if (state->realm(realm) == nullptr) return failWith(1, "Realm does not exist [invalid_request]");
  if (realm != "master" || user != stringMember(state->state, "admin") ||
      password != stringMember(state->state, "password")) {
    return failWith(1, "Invalid user credentials [invalid_grant]");
  }
  const std::string token = "token-" + newId();
  json::Value* tokens = member(state->state, "tokens");
  if (tokens == nullptr || !tokens->isArray()) {
    setMember(state->state, "tokens", json::Array{});
    tokens = member(state->state, "tokens");
  }
  tokens->asArray().push_back(token);
  state->save();
  writeText(
      configPath(options),
      json::encodeValue(json::Object{{"serverUrl", server}, {"realm", realm}, {"token", token}},
                        json::ValueStyle::kPreserve),
      0600);
  return 0;
}

// The value of "-s name=value" as the CLI reads it, or nullopt (with `error`).
std::optional<json::Value> settingValue(const std::string& value, std::string& error) {
  if (value.empty()) return json::Value();
  if (auto parsed = json::parse(value)) return *parsed;
  if (value.starts_with('\'') || value.starts_with('"')) {
    if (value.size() < 2 || value.back() != value.front()) {
      error = "Invalid string value: " + value;
      return std::nullopt;
    }
    return json::Value(value.substr(1, value.size() - 2));
  }
  return json::Value(value);
}

int createUsers(const std::vector<std::string>& args) {
  Options options(args,
                  {{"--config", "--config"},
                   {"-r", "-r"},
                   {"--target-realm", "-r"},
                   {"-s", "-s"},
                   {"--set", "-s"}},
                  {"-i", "--id"});
  if (!options.error.empty()) return failWith(2, options.error);

  json::Value body = json::Object{};
  auto [first, last] = options.values.equal_range("-s");
  for (auto it = first; it != last; ++it) {
    const std::string& arg = it->second;
    const std::size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
      return failWith(1, "Invalid key=value parameter: [" + arg + "]");
    }
    std::string error;
    auto value = settingValue(arg.substr(eq + 1), error);
    if (!value) return failWith(1, error);
    // A dotted name sets a member of a nested object.
    json::Value* at = &body;
    std::string name = arg.substr(0, eq);
    for (std::size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.')) {
      const std::string part = name.substr(0, dot);
      json::Value* inner = member(*at, part);
      if (inner == nullptr || !inner->isObject()) {
        setMember(*at, part, json::Object{});
        inner = member(*at, part);
      }
      at = inner;
      name = name.substr(dot + 1);
    }
    setMember(*at, name, std::move(*value));
  }

  auto configText = readText(configPath(options));
  auto config = configText ? json::parse(*configText) : Result<json::Value>(Error("no config"));
  const std::string token = config ? stringMember(*config, "token") : "";
  if (token.empty()) {
    return failWith(1, "No server specified. Use --server, or 'kcadm.sh config credentials'.");
  }
  std::optional<Server> state = Server::load();
  const std::string server = stringMember(*config, "serverUrl");
  if (!state || server != state->url()) {
    return failWith(
        1, "Failed to send request - Connect to " + server + " failed: Connection refused");
  }
  bool known = false;
  if (const json::Value* tokens = state->state.find("tokens"); tokens && tokens->isArray()) {
    for (const json::Value& t : tokens->asArray()) known |= t.isString() && t.asString() == token;
  }
  if (!known) return failWith(1, "HTTP error - 401 Unauthorized");

  const std::string realmName =
      options.has("-r") ? options.get("-r") : stringMember(*config, "realm");
  json::Value* realm = state->realm(realmName);
  if (realm == nullptr) {
    return failWith(
        1, "Resource not found for url: " + server + "/admin/realms/" + realmName + "/users");
  }
  const json::Value* username = body.find("username");
  if (username == nullptr || username->isNull() ||
      (username->isString() && username->asString().empty())) {
    return failWith(1, "User name is missing");
  }
  if (!username->isString() && !username->isNumber() && !username->isBool()) {
    return failWith(1, "HTTP error - 400 Bad Request");
  }
  // Jackson reads a number or boolean into the string field as its text.
  std::string name = username->isString()
                         ? username->asString()
                         : json::encodeValue(*username, json::ValueStyle::kPreserve);
  name = text::toLowerAscii(name);
  setMember(body, "username", name);
  const std::string email = text::toLowerAscii(stringMember(body, "email"));
  for (const json::Value& user : realm->asArray()) {
    if (stringMember(user, "username") == name) {
      return failWith(1, "User exists with same username");
    }
    if (!email.empty() && text::toLowerAscii(stringMember(user, "email")) == email) {
      return failWith(1, "User exists with same email");
    }
  }
  const std::string id = newId();
  setMember(body, "id", id);
  realm->asArray().push_back(std::move(body));
  state->save();
  if (options.has("-i") || options.has("--id")) {
    std::printf("%s\n", id.c_str());
  } else {
    std::fprintf(stderr, "Created new user with id '%s'\n", id.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  json::Array call;
  for (const std::string& a : args) call.emplace_back(a);
  std::ofstream(kCallsFile, std::ios::app)
      << json::encodeValue(json::Value(std::move(call)), json::ValueStyle::kPreserve) << "\n";

  if (args.size() >= 2 && args[0] == "config" && args[1] == "credentials") {
    return configCredentials({args.begin() + 2, args.end()});
  }
  if (args.size() >= 2 && args[0] == "create" && args[1] == "users") {
    return createUsers({args.begin() + 2, args.end()});
  }
  return failWith(2, "Unknown command: " + (args.empty() ? std::string() : args[0]));
}

/*
 * Lays out a cluster as plain files under one temporary directory and reads back what the fake
 * programs leave there. The constructor makes the directory and a kubectl script tied to it;
 * addPod() writes a pod's files, and the Keycloak and Forgejo helpers build on it. In-container
 * paths are turned into real ones by hostPath(), so each pod's files stay under its own root.
 * Nothing is cached: the readers open the files anew on each call, so they show the state after
 * the commands run so far. The destructor removes the whole tree.
 */
#include "fakes/fake_cluster.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "core/process.h"
#include "core/text.h"
#include "fakes/fake_forgejo.h"

namespace ostik::fakes {

namespace fs = std::filesystem;

namespace {

constexpr const char* kKcadmPath = "/opt/bitnami/keycloak/bin/kcadm.sh";
constexpr const char* kKeycloakServer = "/opt/bitnami/keycloak/data/fake-server.json";
constexpr const char* kKcadmCalls = "/opt/bitnami/keycloak/data/fake-calls";

// Creates missing parent directories and replaces an existing file. The inner block closes the
// stream before the mode is set, and the explicit chmod gives the exact mode whatever the umask
// is.
void writeBytes(const fs::path& path, const std::string& content, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("writing " + path.string());
  }
  ::chmod(path.c_str(), mode);
}

// A file that does not exist reads as an empty string. addWarning() and the call readers depend on
// this before anything has been written.
std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// One JSON array of strings a line.
std::vector<std::vector<std::string>> readCalls(const fs::path& path) {
  std::vector<std::vector<std::string>> out;
  std::stringstream in(readBytes(path));
  for (std::string line; std::getline(in, line);) {
    auto call = json::parse(line);
    if (!call || !call->isArray()) throw std::runtime_error("bad call record: " + line);
    // The reference stays valid while the line is processed, as the outer vector grows again only
    // for the next line.
    std::vector<std::string>& args = out.emplace_back();
    for (const json::Value& arg : call->asArray()) args.push_back(arg.asString());
  }
  return out;
}

}  // namespace

FakeCluster::FakeCluster() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp() replaces the XXXXXX in place, so afterwards the
  // string holds the directory's real name.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/ostik-cluster-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  dir_ = pattern;
  // The script carries the cluster's directory in itself, so putting it on PATH is enough to pick
  // this cluster. Quoting keeps paths with blanks whole, and exec passes the program's exit status
  // through unchanged.
  writeBytes(dir_ / "bin/kubectl",
             "#!/bin/sh\nFAKE_KUBE_CLUSTER=" + text::shellQuote(dir_.string()) + " exec " +
                 text::shellQuote(OSTIK_FAKE_KUBECTL) + " \"$@\"\n",
             0755);
}

FakeCluster::~FakeCluster() {
  // The overload with an error code is used because an exception leaving a destructor would end
  // the test program.
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

fs::path FakeCluster::containerRoot(const std::string& ns, const std::string& pod,
                                    const std::string& container) const {
  return dir_ / "ns" / ns / "pods" / pod / "c" / container / "root";
}

void FakeCluster::addPod(const std::string& ns, const std::string& pod, const std::string& workload,
                         const std::vector<FakeContainer>& containers, const std::string& phase) {
  const fs::path podDir = dir_ / "ns" / ns / "pods" / pod;
  fs::create_directories(podDir);
  // A bare pod gets no workload file at all, rather than an empty one.
  if (!workload.empty()) writeBytes(podDir / "workload", workload);
  writeBytes(podDir / "phase", phase);
  std::string names;
  for (const FakeContainer& c : containers) {
    names += c.name + "\n";
    std::string env;
    // Entries end in a NUL byte, so values may contain newlines: {A: 1, B: 2} becomes "A=1", NUL,
    // "B=2", NUL.
    for (const auto& [name, value] : c.env) env += name + "=" + value + '\0';
    writeBytes(podDir / "c" / c.name / "env", env);
    // Each container gets its own /tmp, writable by every user and with the sticky bit. The mode
    // is set separately because the umask applies when the directory is created.
    fs::create_directories(containerRoot(ns, pod, c.name) / "tmp");
    ::chmod((containerRoot(ns, pod, c.name) / "tmp").c_str(), 01777);
  }
  // One name a line in the caller's order, which must be kept since the first container is the
  // default.
  writeBytes(podDir / "containers", names);
}

fs::path FakeCluster::hostPath(const std::string& ns, const std::string& pod,
                               const std::string& container, const std::string& podPath) const {
  if (!podPath.starts_with('/')) throw std::invalid_argument("not absolute: " + podPath);
  // The leading slash has to go: joining a path with an absolute one discards the left side and
  // would point at the machine's own files. "/data/gitea" becomes <root>/data/gitea.
  return containerRoot(ns, pod, container) / podPath.substr(1);
}

void FakeCluster::writeFile(const std::string& ns, const std::string& pod,
                            const std::string& container, const std::string& podPath,
                            const std::string& content, mode_t mode) {
  writeBytes(hostPath(ns, pod, container, podPath), content, mode);
}

void FakeCluster::addKeycloak(const KeycloakPod& k) {
  // A given environment replaces the default pair entirely, but the server below still takes its
  // login from adminUser and adminPassword. A test can thus let the two differ.
  std::map<std::string, std::string> env = k.env;
  if (env.empty())
    env = {{"KEYCLOAK_ADMIN", k.adminUser}, {"KEYCLOAK_ADMIN_PASSWORD", k.adminPassword}};
  addPod(k.ns, k.pod, k.workload, {{k.container, env}});

  const fs::path kcadm = hostPath(k.ns, k.pod, k.container, kKcadmPath);
  fs::create_directories(kcadm.parent_path());
  fs::copy_file(OSTIK_FAKE_KCADM, kcadm, fs::copy_options::overwrite_existing);
  ::chmod(kcadm.c_str(), 0755);

  json::Object realms;
  // Each realm begins as an empty list of users, so keycloakUsers() can tell a realm without users
  // from a missing one, for which it throws.
  for (const std::string& realm : k.realms) realms.emplace_back(realm, json::Array{});
  json::Value server = json::Object{{"version", k.version},        {"url", "http://localhost:8080"},
                                    {"admin", k.adminUser},        {"password", k.adminPassword},
                                    {"realms", std::move(realms)}, {"tokens", json::Array{}}};
  writeBytes(hostPath(k.ns, k.pod, k.container, kKeycloakServer),
             json::encodeValue(server, json::ValueStyle::kPreserve, 2));
}

json::Array FakeCluster::keycloakUsers(const KeycloakPod& k, const std::string& realm) const {
  auto server = json::parse(readBytes(hostPath(k.ns, k.pod, k.container, kKeycloakServer)));
  if (!server) throw std::runtime_error("unreadable Keycloak state");
  const json::Value* realms = server->find("realms");
  const json::Value* users = realms != nullptr ? realms->find(realm) : nullptr;
  if (users == nullptr) throw std::runtime_error("no realm " + realm);
  return users->asArray();
}

std::vector<std::vector<std::string>> FakeCluster::kcadmCalls(const KeycloakPod& k) const {
  return readCalls(hostPath(k.ns, k.pod, k.container, kKcadmCalls));
}

void FakeCluster::addWarning(const std::string& text) {
  // The file is rewritten with the new line at its end, so warnings keep the order in which they
  // were added.
  writeBytes(dir_ / "warnings", readBytes(dir_ / "warnings") + text + "\n");
}

void FakeCluster::addForgejo(const ForgejoPod& f) {
  addPod(f.ns, f.pod, f.workload,
         {{f.container, {{"USER", "git"}, {"GITEA_CUSTOM", "/data/gitea"}}}});
  // The log directory exists even before any log is put into it.
  fs::create_directories(hostPath(f.ns, f.pod, f.container, f.logDir));
}

void FakeCluster::putTaskLog(const ForgejoPod& f, const FakeForgejo& forgejo,
                             const std::string& repo, int64_t taskId, const std::string& text) {
  // An unknown repository throws from within task(); an unknown task number comes back empty and
  // is reported here.
  auto task = forgejo.task(repo, taskId);
  if (!task) throw std::invalid_argument("no task " + std::to_string(taskId) + " in " + repo);
  if (task->status == "running" || task->status == "waiting" || task->status == "blocked") {
    throw std::invalid_argument("task " + std::to_string(taskId) +
                                " has not ended: its log is no file yet");
  }
  // atoi() stops at the first dot, so "11.0.4" gives 11 and the log is compressed, while "8.0.3"
  // gives 8 and it stays plain.
  const bool compressed = std::atoi(forgejo.version().c_str()) >= 9;
  std::string content = text;
  if (compressed) {
    ProcessOptions zstd;
    zstd.input = text;
    zstd.captureStderr = true;
    auto packed = runProcess({"zstd", "-q", "-c", "-"}, zstd);
    if (!packed) throw std::runtime_error("zstd: " + packed.error().message());
    content = std::move(packed->out);
  }
  // Task 1326 of quillfen/ostik on release 9 lands in <logDir>/quillfen/ostik/2e/1326.log.zst,
  // because 1326 % 256 is 46, or 2e in hex.
  writeFile(f.ns, f.pod, f.container,
            f.logDir + "/" + FakeForgejo::taskLogName(repo, taskId) + (compressed ? ".zst" : ""),
            content);
}

std::string FakeCluster::binDir() const { return (dir_ / "bin").string(); }

std::string FakeCluster::path() const {
  const char* inherited = std::getenv("PATH");
  // An unset or empty PATH is replaced by the standard directories. Appending nothing after the
  // colon would add the current directory to the search.
  return binDir() + ":" + (inherited != nullptr && *inherited ? inherited : "/usr/bin:/bin");
}

std::vector<std::vector<std::string>> FakeCluster::calls() const {
  return readCalls(dir_ / "calls");
}

std::string FakeCluster::inputSeen() const { return readBytes(dir_ / "stdin"); }

std::string FakeCluster::environmentsSeen() const { return readBytes(dir_ / "environment"); }

}  // namespace ostik::fakes

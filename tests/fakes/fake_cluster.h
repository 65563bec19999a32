// A Kubernetes cluster as far as `kubectl exec` reaches it: namespaces, pods
// of deployments and stateful sets, their containers with an environment and
// a file tree each, kept in a temporary directory that the fake kubectl
// (fakes/pod/kubectl.cpp) reads. A test puts binDir() first on PATH; kubectl
// then runs commands inside a container's files with the real bash and cat,
// as the real one would (see that program for the rules it keeps).
//
//   fakes::FakeCluster cluster;
//   cluster.addKeycloak({.adminPassword = "pw"});           // kcadm.sh and its server
//   cluster.addForgejo({});                                 // /data/gitea/actions_log
//   cluster.putTaskLog({}, forgejo, "quillfen/ostik", 1326, "log text\n");
//   opts.env["PATH"] = cluster.path();
//   ... cluster.calls(), cluster.keycloakUsers({}, "kube") ...
//
// The pods' processes run as root in a mount namespace of their own (or in a
// user namespace when the test does not run as root); each cluster has its
// own directory, so tests may run side by side.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"

namespace ostik::fakes {

class FakeForgejo;

struct FakeContainer {
  std::string name;
  std::map<std::string, std::string> env;
};

// The Keycloak pod of a Bitnami image: kcadm.sh at its place, the server it
// logs in to (http://localhost:8080) with the realms named here, the admin
// of the master realm, and the release (KC_CLI_PASSWORD is read from 25 on).
struct KeycloakPod {
  std::string ns = "authentication";
  std::string workload = "statefulset/keycloak";
  std::string pod = "keycloak-0";
  std::string container = "keycloak";
  std::string version = "26.0.7";
  std::string adminUser = "keycloak";
  std::string adminPassword = "admin-password";
  // The container's environment; empty: KEYCLOAK_ADMIN and
  // KEYCLOAK_ADMIN_PASSWORD set to the admin's name and password.
  std::map<std::string, std::string> env;
  std::vector<std::string> realms = {"master", "kube"};
};

// The Forgejo pod, whose task logs lie under logDir.
struct ForgejoPod {
  std::string ns = "dev";
  std::string workload = "deployment/forgejo";
  std::string pod = "forgejo-5d8f7c9b4-x2x7q";
  std::string container = "forgejo";
  std::string logDir = "/data/gitea/actions_log";
};

class FakeCluster {
 public:
  FakeCluster();
  ~FakeCluster();
  FakeCluster(const FakeCluster&) = delete;
  FakeCluster& operator=(const FakeCluster&) = delete;

  // A pod of `workload` ("deployment/NAME", "statefulset/NAME"; empty for a
  // bare pod) with these containers, the first being the default one.
  // "Succeeded" or "Failed" as phase makes a completed pod.
  void addPod(const std::string& ns, const std::string& pod, const std::string& workload,
              const std::vector<FakeContainer>& containers, const std::string& phase = "Running");
  // Where the container's file `podPath` (absolute) lies on this machine.
  std::filesystem::path hostPath(const std::string& ns, const std::string& pod,
                                 const std::string& container, const std::string& podPath) const;
  void writeFile(const std::string& ns, const std::string& pod, const std::string& container,
                 const std::string& podPath, const std::string& content, mode_t mode = 0644);

  void addKeycloak(const KeycloakPod& keycloak);
  // The users of `realm` as the server keeps them (the JSON objects the CLI
  // sent, with "id" added and "username" lower-cased).
  json::Array keycloakUsers(const KeycloakPod& keycloak, const std::string& realm) const;
  // Every kcadm.sh call made in the pod, its arguments each.
  std::vector<std::vector<std::string>> kcadmCalls(const KeycloakPod& keycloak) const;

  void addForgejo(const ForgejoPod& forgejo);
  // Puts the log of a task that has ended where `forgejo`'s release writes
  // it: <logDir>/<FakeForgejo::taskLogName>, compressed with zstd into
  // ".log.zst" from v9 on, plain ".log" before. The task must be known to
  // the fake and have ended: a running task has no log file yet.
  void putTaskLog(const ForgejoPod& pod, const FakeForgejo& forgejo, const std::string& repo,
                  int64_t taskId, const std::string& text);

  // A warning of the API server (a deprecation, an admission policy), which
  // kubectl prints on its standard error as "Warning: <text>" on every call
  // before the command runs, whether the command then succeeds or not.
  void addWarning(const std::string& text);

  // The directory holding `kubectl`, and PATH with it in front.
  std::string binDir() const;
  std::string path() const;
  // The arguments of every kubectl call, and what kubectl found on its
  // standard input when it was not asked to pass any on (-i).
  std::vector<std::vector<std::string>> calls() const;
  std::string inputSeen() const;
  // The environments every kubectl call was given, "NAME=VALUE" lines one
  // after the other.
  std::string environmentsSeen() const;

 private:
  std::filesystem::path containerRoot(const std::string& ns, const std::string& pod,
                                      const std::string& container) const;

  std::filesystem::path dir_;
};

}  // namespace ostik::fakes

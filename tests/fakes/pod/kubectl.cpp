// A kubectl that knows one verb, `exec`, and runs the command in a pod kept
// in a directory (the "cluster", laid out by fakes/fake_cluster.h and named
// by FAKE_KUBE_CLUSTER). It is a program rather than a script because it must
// enter the pod the way a container runtime does: in a mount namespace of its
// own it chroots into the container's file tree, with the host's /usr, /etc,
// /dev and /proc mounted read-only beneath it, so the command sees the pod's paths
// (/data/..., /opt/...) and runs the real bash, cat and the like there.
//
// What it holds a caller to, as the real one does:
//   kubectl [-n NS] exec (POD | TYPE/NAME) [-c CONTAINER] [-i] [-t] -- CMD [ARG...]
// - the argv after "--" is run as given, never through a shell;
// - TYPE/NAME (deployment, statefulset, pod and their short forms) picks the
//   first pod of that workload; an unknown one is
//   "Error from server (NotFound): ...", exit 1;
// - without -c the first container is used (noted on stderr when the pod has
//   several); an unknown container is refused, exit 1; a completed pod too;
// - the command gets the container's environment only, standard input only
//   with -i (else /dev/null), and writes straight to kubectl's own output and
//   error streams, byte for byte;
// - the API server's warnings (<cluster>/warnings, one a line) come first on
//   stderr, each as "Warning: <text>", whatever the command does;
// - a remote exit status N other than 0 adds "command terminated with exit
//   code N" on stderr and becomes kubectl's exit status.
// Every call's arguments are appended to <cluster>/calls (a JSON array a
// line), its environment to <cluster>/environment ("NAME=VALUE" lines), and
// without -i
// what kubectl found waiting on its own standard input to <cluster>/stdin,
// so a test can see what it was asked and given.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"

namespace fs = std::filesystem;

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A one-word file (a pod's workload or phase) without its line end.
std::string readWord(const fs::path& path) {
  std::string word = readText(path);
  while (!word.empty() && (word.back() == '\n' || word.back() == ' ')) word.pop_back();
  return word;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

void appendFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

// Whatever is already waiting on standard input (a pipe closed soon after
// being opened, or a file); nothing from a terminal or an idle pipe.
std::string pendingInput() {
  if (::isatty(STDIN_FILENO)) return "";
  std::string got;
  char buffer[4096];
  for (int rounds = 0; rounds < 256; ++rounds) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) break;
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

struct Call {
  std::string ns = "default";
  std::string target;
  std::string container;
  bool stdinWanted = false;
  std::vector<std::string> command;
};

// Parses the arguments after the program name; an error text on failure.
std::string parse(const std::vector<std::string>& args, Call& call) {
  bool sawExec = false;
  bool sawDashes = false;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
    if (a == "--") {
      sawDashes = true;
      call.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a == "-n" || a == "--namespace") {
      const std::string* v = value();
      if (v == nullptr) return "error: flag needs an argument: " + a;
      call.ns = *v;
    } else if (a.starts_with("--namespace=")) {
      call.ns = a.substr(12);
    } else if (a == "-c" || a == "--container") {
      const std::string* v = value();
      if (v == nullptr) return "error: flag needs an argument: " + a;
      call.container = *v;
    } else if (a.starts_with("--container=")) {
      call.container = a.substr(12);
    } else if (a == "-i" || a == "--stdin" || a == "-it" || a == "-ti") {
      call.stdinWanted = true;
    } else if (a == "-t" || a == "--tty") {
      // No terminal here: the streams stay as they are.
    } else if (a.starts_with("--")) {
      return "error: unknown flag: " + a;
    } else if (a.starts_with("-") && a.size() > 1) {
      return "error: unknown shorthand flag: '" + a.substr(1, 1) + "' in " + a;
    } else if (!sawExec) {
      if (a != "exec") return "error: this kubectl only knows \"exec\", not \"" + a + "\"";
      sawExec = true;
    } else {
      positional.push_back(a);
    }
  }
  if (!sawExec) return "error: this kubectl only knows \"exec\"";
  if (positional.empty()) return "error: pod, type/name or --filename must be specified";
  if (positional.size() > 1 || !sawDashes) {
    return "error: exec [POD] [COMMAND] is not supported anymore. Use exec [POD] -- [COMMAND] "
           "instead";
  }
  if (call.command.empty()) return "error: you must specify at least one command for the container";
  call.target = positional[0];
  return "";
}

// The pod `target` names in the namespace's directory, or an error text.
std::string resolvePod(const fs::path& nsDir, const std::string& target, std::string& pod) {
  std::string kind = "pod";
  std::string name = target;
  if (const std::size_t slash = target.find('/'); slash != std::string::npos) {
    kind = target.substr(0, slash);
    name = target.substr(slash + 1);
  }
  static const std::map<std::string, std::pair<std::string, std::string>> kKinds = {
      {"pod", {"pod", "pods"}},
      {"pods", {"pod", "pods"}},
      {"po", {"pod", "pods"}},
      {"deployment", {"deployment", "deployments.apps"}},
      {"deployments", {"deployment", "deployments.apps"}},
      {"deploy", {"deployment", "deployments.apps"}},
      {"statefulset", {"statefulset", "statefulsets.apps"}},
      {"statefulsets", {"statefulset", "statefulsets.apps"}},
      {"sts", {"statefulset", "statefulsets.apps"}},
  };
  auto known = kKinds.find(kind);
  if (known == kKinds.end()) {
    return "error: the server doesn't have a resource type \"" + kind + "\"";
  }
  const auto& [canonical, resource] = known->second;
  const std::string notFound =
      "Error from server (NotFound): " + resource + " \"" + name + "\" not found";
  std::error_code ec;
  if (canonical == "pod") {
    if (name.empty() || name.find('/') != std::string::npos ||
        !fs::is_directory(nsDir / "pods" / name, ec)) {
      return notFound;
    }
    pod = name;
    return "";
  }
  std::vector<std::string> pods;
  if (fs::is_directory(nsDir / "pods", ec)) {
    for (const auto& entry : fs::directory_iterator(nsDir / "pods", ec)) {
      if (readWord(entry.path() / "workload") == canonical + "/" + name) {
        pods.push_back(entry.path().filename().string());
      }
    }
  }
  if (pods.empty()) return notFound;
  std::sort(pods.begin(), pods.end());
  pod = pods.front();
  return "";
}

// The command's environment: the container's variables ("NAME=VALUE", each
// ended by a NUL), with PATH and HOSTNAME as a runtime sets them.
std::vector<std::string> containerEnv(const fs::path& containerDir, const std::string& pod) {
  std::vector<std::string> env = {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOSTNAME=" + pod};
  const std::string all = readText(containerDir / "env");
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    std::string entry = all.substr(start, end - start);
    const std::string name = entry.substr(0, entry.find('='));
    std::erase_if(env, [&](const std::string& e) { return e.substr(0, e.find('=')) == name; });
    env.push_back(std::move(entry));
    start = end + 1;
  }
  return env;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "fake kubectl: %s: %s\n", what.c_str(), std::strerror(errno));
  _exit(1);
}

void writeProcFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    die(std::string("writing ") + path);
  }
  ::close(fd);
}

// In a chroot, / is no mount point and cannot be made private, and the
// mount that holds it (out of our sight) may be shared: a mount made
// anywhere in it would then show in the chroot's own tree as well, where
// removing the cluster's directory would delete through a bind of /usr. So
// the pod is put together where nothing propagates: on a tmpfs laid over our
// /proc (a mount point, which can be made private), into which the
// container's tree is bound and made private at once, before anything is
// mounted under it. Returns the pod's root there.
fs::path privatePlace(const fs::path& container) {
  if (::mount(nullptr, "/proc", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    die("/ is no mount point (a chroot) and /proc is none either: making /proc private");
  }
  if (::mount("tmpfs", "/proc", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    die("mounting a tmpfs over /proc");
  }
  const fs::path place = "/proc/pod";
  std::error_code ec;
  fs::create_directory(place, ec);
  if (::mount(container.c_str(), place.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    die("binding " + container.string());
  }
  if (::mount(nullptr, place.c_str(), nullptr, MS_PRIVATE, nullptr) != 0) {
    die("making " + place.string() + " private");
  }
  return place;
}

// In the child: enters a mount namespace of its own, mounts the host's system
// directories read-only into the container's tree and makes that tree the
// root. Nothing mounted here is seen outside the namespace: / is made
// private first, as container runtimes do, or in a chroot the tree is put
// together in a private place (privatePlace).
void enterContainer(const fs::path& container) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  int flags = CLONE_NEWNS;
  if (uid != 0) flags |= CLONE_NEWUSER;  // root of a namespace of our own
  if (::unshare(flags) != 0) die("unshare");
  if (uid != 0) {
    writeProcFile("/proc/self/setgroups", "deny");
    writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  fs::path root = container;
  bool ownProc = false;  // the host's /proc lies under a tmpfs: the pod gets a /proc of its own
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    if (errno != EINVAL) die("making / private");
    root = privatePlace(container);
    ownProc = true;
  }
  // /proc as every container has it (programs that read their own entries,
  // such as a leak checker at exit, need it).
  for (const char* dir :
       {"usr", "etc", "dev", "proc", "bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
    const fs::path host = fs::path("/") / dir;
    const fs::path inside = root / dir;
    std::error_code ec;
    if (ownProc && std::string_view(dir) == "proc") {
      fs::create_directories(inside, ec);
      if (::mount("proc", inside.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        die("mounting /proc");
      }
      continue;
    }
    if (fs::is_symlink(host, ec)) {  // merged /usr: bin -> usr/bin
      if (!fs::exists(fs::symlink_status(inside, ec))) {
        fs::create_directory_symlink(fs::read_symlink(host), inside, ec);
      }
      continue;
    }
    if (!fs::is_directory(host, ec)) continue;
    fs::create_directories(inside, ec);
    if (::mount(host.c_str(), inside.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      die("mounting " + host.string());
    }
    // Read-only, so nothing done in the pod can change the host's files (an
    // unprivileged user may not be allowed to, but cannot write there anyway).
    if (::mount(nullptr, inside.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0 &&
        uid == 0) {
      die("making " + inside.string() + " read-only");
    }
  }
  fs::create_directories(root / "tmp");
  ::chmod((root / "tmp").c_str(), 01777);
  if (::chroot(root.c_str()) != 0) die("chroot");
  if (::chdir("/") != 0) die("chdir");
}

int runInPod(const Call& call, const fs::path& containerDir, const std::string& pod) {
  std::vector<std::string> env = containerEnv(containerDir, pod);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return fail(std::string("error: fork: ") + std::strerror(errno));
  if (child == 0) {
    if (!call.stdinWanted) {
      const int null = ::open("/dev/null", O_RDONLY);
      if (null < 0 || ::dup2(null, STDIN_FILENO) < 0) die("/dev/null");
      ::close(null);
    }
    enterContainer(containerDir / "root");
    std::vector<char*> argv;
    for (const std::string& a : call.command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // execvpe searches the PATH of the calling process: make it the pod's.
    for (const std::string& e : env) {
      if (e.starts_with("PATH=")) ::setenv("PATH", e.c_str() + 5, 1);
    }
    ::execvpe(argv[0], argv.data(), envp.data());
    const bool missing = errno == ENOENT;
    std::fprintf(stderr,
                 "OCI runtime exec failed: exec failed: unable to start container process: "
                 "exec: \"%s\": %s: unknown\n",
                 call.command[0].c_str(),
                 missing ? (call.command[0].find('/') == std::string::npos
                                ? "executable file not found in $PATH"
                                : "stat " + call.command[0] + ": no such file or directory")
                               .c_str()
                         : std::strerror(errno));
    _exit(missing ? 127 : 126);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return fail(std::string("error: waitpid: ") + std::strerror(errno));
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (code != 0) std::fprintf(stderr, "command terminated with exit code %d\n", code);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const char* clusterEnv = std::getenv("FAKE_KUBE_CLUSTER");
  if (clusterEnv == nullptr || *clusterEnv == '\0') {
    return fail(
        "The connection to the server localhost:8080 was refused - did you specify the "
        "right host or port?");
  }
  const fs::path cluster = clusterEnv;
  std::vector<std::string> args(argv + 1, argv + argc);

  ostik::json::Array record;
  for (const std::string& a : args) record.emplace_back(a);
  appendFile(cluster / "calls",
             ostik::json::encodeValue(record, ostik::json::ValueStyle::kPreserve) + "\n");
  // The whole environment kubectl was given, so a test can see what leaked.
  {
    std::string names;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) names += std::string(*e) + "\n";
    appendFile(cluster / "environment", names);
  }

  Call call;
  if (std::string error = parse(args, call); !error.empty()) return fail(error);
  if (!call.stdinWanted) appendFile(cluster / "stdin", pendingInput());

  for (const std::string& warning : lines(readText(cluster / "warnings"))) {
    std::fprintf(stderr, "Warning: %s\n", warning.c_str());
  }

  const fs::path nsDir = cluster / "ns" / call.ns;
  std::string pod;
  if (std::string error = resolvePod(nsDir, call.target, pod); !error.empty()) return fail(error);
  const fs::path podDir = nsDir / "pods" / pod;

  const std::string phase = readWord(podDir / "phase");
  if (phase == "Succeeded" || phase == "Failed") {
    return fail("error: cannot exec into a container in a completed pod; current phase is " +
                phase);
  }
  const std::vector<std::string> containers = lines(readText(podDir / "containers"));
  std::string container = call.container;
  if (container.empty()) {
    if (containers.empty()) return fail("error: pod " + pod + " has no containers");
    container = containers.front();
    if (containers.size() > 1) {
      std::string all;
      for (const std::string& c : containers) all += (all.empty() ? "" : ", ") + c;
      std::fprintf(stderr, "Defaulted container \"%s\" out of: %s\n", container.c_str(),
                   all.c_str());
    }
  } else if (std::find(containers.begin(), containers.end(), container) == containers.end()) {
    return fail("Error from server (BadRequest): container " + container +
                " is not valid for pod " + pod);
  }
  return runInPod(call, podDir / "c" / container, pod);
}

// Writes what the installation ships beside the binary, generated from the
// command tree the binary runs, so that none of it can drift from the help:
//
//   generate_docs <out-dir> <version>
//
//   <out-dir>/man1/ostik.1, ostik-agent.1, ...  one manual page per command
//   <out-dir>/completions/ostik                  bash
//   <out-dir>/completions/_ostik                 zsh
//   <out-dir>/completions/ostik.fish             fish
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/command_tree.h"
#include "cli/completion.h"
#include "cli/manpage.h"

namespace {

bool write(const std::filesystem::path& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  out.close();
  if (!out) std::fprintf(stderr, "generate_docs: cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ostik;
  if (argc != 3) {
    std::fprintf(stderr, "usage: generate_docs <out-dir> <version>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::unique_ptr<cli::Command> root = app::commandTree();
  const std::string name = root->name();

  std::error_code ec;
  std::filesystem::create_directories(dir / "man1", ec);
  std::filesystem::create_directories(dir / "completions", ec);
  bool ok = true;
  for (const cli::ManPage& page : cli::manPages(*root, name + " " + argv[2]))
    ok = write(dir / "man1" / (page.name + ".1"), page.text) && ok;
  ok = write(dir / "completions" / name, cli::bashCompletion(*root)) && ok;
  ok = write(dir / "completions" / ("_" + name), cli::zshCompletion(*root)) && ok;
  ok = write(dir / "completions" / (name + ".fish"), cli::fishCompletion(*root)) && ok;
  return ok ? 0 : 1;
}

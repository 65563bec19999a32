// The entry point: runs the command line against the command tree, and is
// the one place that turns an error into exit status 1.
#include <iostream>
#include <string>
#include <vector>

#include "app/command_tree.h"
#include "cli/command.h"

int main(int argc, char** argv) {
  using namespace ostik;

  std::unique_ptr<cli::Command> root = app::commandTree();
  std::vector<std::string> args(argv + 1, argv + argc);
  Status status = cli::execute(*root, args, std::cout, std::cerr);
  if (!status) {
    std::cout.flush();
    std::cerr << status.error().message() << "\n";
    return 1;
  }
  return 0;
}

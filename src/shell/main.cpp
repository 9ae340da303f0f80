// Process entry: picks the role from the command line and runs it.
#include <string>
#include <vector>

#include "shell/process_entry.hpp"

int main(int argc, char **argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  return tessary::shell::run_process(arguments);
}

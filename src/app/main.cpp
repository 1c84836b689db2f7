#include "app/args.hpp"
int main(int argc, char** argv) {
  auto args = zelko::zelko_call::Args::parse(argc, argv);
  (void)args;
  return 0;
}

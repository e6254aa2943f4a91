// The program a default build approves: it writes its argument and a few lines to its
// standard error stream and exits, so that a fresh service has something to start.
#include <cstdio>

int main(int argc, char** argv) {
  std::fprintf(stderr, "quillmar example program started\n");
  std::fprintf(stderr, "argument: %s\n", argc > 1 ? argv[1] : "");
  std::fprintf(stderr, "quillmar example program finished\n");
  return 0;
}

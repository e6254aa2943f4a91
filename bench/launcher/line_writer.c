/* Writes "line N" for N = 1..COUNT to standard error with large buffered writes, then one
   final line "bench-final-line ARG", then exits. Usage: line_writer COUNT[TAG]
   (COUNT is the leading digits of the one argument; the whole argument tags the final line) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char buffer[1 << 20];
static size_t used;

static void flush_out(void) {
  size_t done = 0;
  while (done < used) {
    ssize_t n = write(2, buffer + done, used - done);
    if (n <= 0) _exit(1);
    done += (size_t)n;
  }
  used = 0;
}

int main(int argc, char** argv) {
  long count = argc > 1 ? atol(argv[1]) : 10000000L;
  const char* tag = argc > 1 ? argv[1] : "10000000";
  for (long i = 1; i <= count; ++i) {
    if (sizeof buffer - used < 64) flush_out();
    used += (size_t)sprintf(buffer + used, "line %ld\n", i);
  }
  used += (size_t)sprintf(buffer + used, "bench-final-line %s\n", tag);
  flush_out();
  return 0;
}

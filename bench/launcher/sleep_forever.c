/* Does nothing but sleep until it is killed. */
#include <unistd.h>
int main(void) {
  for (;;) pause();
}

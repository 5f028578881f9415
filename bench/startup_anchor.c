/* The anchor of bench/startup_bench: a static program that prints one line. */
#include <stdio.h>

int main(void) {
  puts("anchor 1.0");
  return 0;
}

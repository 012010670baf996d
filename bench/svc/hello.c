/* The start-up limit: a static C program that prints one line. */
#include <unistd.h>

int main(void) {
  static const char line[] = "1.2.0\n";
  return write(1, line, sizeof line - 1) == (ssize_t)(sizeof line - 1) ? 0 : 1;
}

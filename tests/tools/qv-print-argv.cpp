// Prints its arguments (not its own name), each followed by a NUL byte, so a
// test can see exactly the argv a shell built from a command line.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, stdout);
  return 0;
}

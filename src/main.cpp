// Program entry of the tarnwick executable.
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "version") {
    std::puts("0.1.4+2638.232248bf");
    return 0;
  }
  std::fputs("tarnwick: not built yet\n", stderr);
  return 1;
}

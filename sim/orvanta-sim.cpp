#include <cstdio>

int main() {
  std::printf("orvanta-sim: no simulated peers are built yet\n");
  return 1;
}

#include <cstdio>

int main() {
  std::puts("tolv-service");
  return 0;
}

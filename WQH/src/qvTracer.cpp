#include <cstdio>
int main() { std::puts("qvTracer"); return 0; }

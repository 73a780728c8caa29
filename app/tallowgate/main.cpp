#include <cstdio>

int main(int argc, char **argv) {
    std::printf("Tallowgate %s\n", TALLOWGATE_VERSION);
    return 0;
}

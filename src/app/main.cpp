// drovix-companion: the program's entry point.
#include <cstdio>

int main() {
    std::printf("drovix-companion %s\n", DROVIX_VERSION);
    std::printf("the control core and the virtual gamepad are built; the network service "
                "comes next.\n");
    return 0;
}

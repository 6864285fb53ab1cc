#include "vornek/helper/helper_main.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return vornek::helper::helper_main(args);
}

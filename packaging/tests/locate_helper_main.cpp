// Prints the helper that the desktop program would run, found from this program's own folder;
// the install check copies it beside the installed vornek-app.

#include <cstdio>

#include "vornek/app/elevate/elevate.hpp"

int main() {
    auto found = vornek::app::elevate::locate_helper();
    if (!found) {
        std::fprintf(stderr, "%s\n", found.error().fmt().c_str());
        return 1;
    }
    std::printf("%s\n", found->c_str());
    return 0;
}

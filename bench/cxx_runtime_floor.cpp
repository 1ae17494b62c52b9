// The start-up rows' second reference: a C++ program that maps only its C++ runtime and
// prints one line, as `tolvan-sim --version` does.
#include <iostream>

int main() { std::cout << "cxx-runtime-floor\n"; }

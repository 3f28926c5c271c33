#include "client_host/bridge.hpp"

int main() { return quorblend::shell::host_main(); }

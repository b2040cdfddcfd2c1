#include "modules/bridge/session_bridge.h"

int main(int argc, char** argv) { return session_bridge__entry(argc, argv); }

// vessolin: the updater and watchdog of the agent vessolin.connector.
#include "updater/Watchdog.h"

int main(int argc, char** argv) { return tov_shared::watchdogMain(argc, argv); }

#include "agent/AgentMain.h"

int main(int argc, char** argv) { tov_shared::agentMain(argc, argv); }

#include <malloc.h>

#include "agent/AgentMain.h"

int main(int argc, char** argv) {
    // By default each allocating thread soon gets an arena of its own (up to
    // eight a core), and every arena keeps the pages its thread freed: with
    // sixteen sessions and their transfers at once the peak RSS was 2.6 times
    // the heap in use. Two arenas measured lowest (agent_memory_bench).
    ::mallopt(M_ARENA_MAX, 2);
    tov_shared::agentMain(argc, argv);
}

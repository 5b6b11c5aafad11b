// The install tool's report of the service state after an install: what the service manager
// answered, and the one line each answer gives in the box.
#pragma once

#include <cstdint>

struct service_state_answer {
    enum step_t {
        NO_MANAGER,     // the service manager could not be opened; `error` says why
        NOT_INSTALLED,  // the service could not be opened
        QUERY_FAILED,   // its status could not be queried; `error` says why
        QUERIED,        // `state` holds its state
    } step;
    unsigned long error;
    std::uint32_t state;
};

// Appends the line for `answer` to tool_log.
void tool_print_service_state(const service_state_answer &answer);

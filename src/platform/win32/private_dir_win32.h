// Inside the Windows private-directory check: the judgement of a security descriptor, reached
// directly by tests (Wine keeps only what Unix modes can say about a real directory's access).
#pragma once

#include "platform/platform.h"

// Judges the owner and access list of `security_descriptor` (a SECURITY_DESCRIPTOR) by the
// rule of private_dir_make.
private_dir_status private_dir_judge(void *security_descriptor, unsigned long *err);

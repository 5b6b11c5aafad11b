// Shared by both elevation implementations: the bounded wait for children that outlived their
// wait, over each platform's own non-blocking check.
#pragma once

// Forgets the kept children that have ended since (closing or reaping them) and returns how many
// still run. Never blocks.
int elevated_check_leftovers();

// POSIX: administrator rights are the effective user id 0. A root process can give them up and
// take them back, because its real user id stays 0.
#include "without_admin.h"

#include <unistd.h>

int run_without_admin(const std::function<void()> &fn) {
    if (geteuid() != 0) {
        fn();
        return 0;
    }
    const uid_t nobody = 65534;
    if (seteuid(nobody) != 0) return -1;
    fn();
    return seteuid(0) == 0 ? 0 : -1;
}

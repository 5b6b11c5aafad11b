/*
 * Gives each provisioning test a reset driver script, an empty handled-device list, injected
 * administrator rights and its own temporary directory. SetUp saves the old temporary directory
 * before redirecting it. TearDown waits for the install workers first, since they may still use
 * the state it then puts back.
 */
#include "provisioning_fixture.h"

#include <cstdarg>
#include <cstdio>

#include "base/elevation.h"
#include "bridge/globals.h"
#include "driver/handled_devices.h"
#include "driver/winusb_provisioning.h"
#include "driver_test_env.h"

wdi_scripted::Record rec(std::uint16_t vid, std::uint16_t pid, int composite, const char *desc,
                         const char *driver, const char *hwid, const char *compat) {
    wdi_scripted::Record r;
    r.vid = vid;
    r.pid = pid;
    r.is_composite = composite;
    r.desc = desc;
    r.driver = driver;
    r.hardware_id = hwid;
    r.compatible_id = compat;
    return r;
}

void ProvisioningFixture::SetUp() {
    wdi_scripted::reset();
    driver_devices_reset();
    is_admin_inject(1);
    ASSERT_EQ(g_exit, 0);
    char tmp[PATH_BUF];
    ASSERT_EQ(temp_dir(tmp, sizeof tmp), 0);
    saved_temp_ = tmp;
    // Test programs run side by side: the directory must be fresh, not merely named by the clock.
    scratch_ = make_scratch_dir();
    ASSERT_FALSE(scratch_.empty());
    use_temp_dir(scratch_);
    driver_dir_ = scratch_ + path_sep + DRIVER_DIR_NAME;
}

void ProvisioningFixture::TearDown() {
    EXPECT_TRUE(workers_done()) << "an install worker did not end";
    EXPECT_EQ(wdi_scripted::lists_alive(), 0) << "a device list was not destroyed";
    is_admin_inject(-1);
    g_exit = 0;
    thread_inject_start_failures(0);
    use_temp_dir(saved_temp_);
    // Files go first, then the driver directory, then the scratch directory that contains it,
    // since a directory must be empty to be removed.
    for (const wdi_scripted::Target &t : wdi_scripted::prepared())
        remove((t.dir + path_sep + t.inf_name).c_str());
    remove_dir(driver_dir_.c_str());
    remove_dir(scratch_.c_str());
}

bool ProvisioningFixture::workers_done() {
    // False means that workers were still running when the wait gave up.
    return wait_until([] { return driver_install_threads_running() == 0; }, 30000);
}

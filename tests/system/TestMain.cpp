// Entry point of the test program. The whole run uses a temp home: GLib reads the home and XDG
// folders once per process, at their first use, so they are read here, while the run's own temp
// home is in place. Read later, inside a test that has a temp home of its own (the desktop
// settings and appearance tests), they would stay that test's folders, gone once it ended, for
// every later test (GIO's desktop entries, the trash).

#include <glib.h>
#include <gtest/gtest.h>

#include "support/TempHome.h"

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    testsupport::TempHome home;
    g_get_home_dir();
    g_get_user_data_dir();
    g_get_user_config_dir();
    g_get_user_cache_dir();
    g_get_user_runtime_dir();
    return RUN_ALL_TESTS();
}

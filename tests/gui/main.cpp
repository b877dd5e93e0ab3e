// The widget tests run inside one QApplication on a real X server. Listing the tests (which the
// build does to register them with CTest) needs no display, so no application is made for it.
#include <gtest/gtest.h>
#include <QApplication>

#include "worker_threads.h"

#include <cstring>
#include <memory>

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    ::testing::InitGoogleTest(&argc, argv);
    std::unique_ptr<QApplication> app;
    if (!listing)
        app = std::make_unique<QApplication>(argc, argv);
    const int status = RUN_ALL_TESTS();
    // As in the assistant itself: no worker thread outlives the widgets it may report to.
    assistant::join_all_workers();
    return status;
}

// The widget tests run inside one QApplication on a real X server. Listing the tests (which the
// build does to register them with CTest) needs no display, so no application is made for it.
#include <gtest/gtest.h>
#include <QApplication>

#include "new_units_dialog.h"
#include "scan.h"
#include "upgrade.h"
#include "wizard/global_vars.h"
#include "wizard/known_hosts_location.h"
#include "worker_threads.h"

#include <cstring>
#include <memory>

namespace {

// Every test runs its own wizard: a fresh wizard state and the run's counters at their start, so
// that tests in one process see nothing of each other's runs.
class FreshWizardPerTest : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        state_ = std::make_unique<wizard::ScopedGlobalVars>();
        // The store the assistant's main names, under the data folder this test runs with.
        wizard::use_shared_known_hosts();
        assistant::scan_progress_finished = 0;
        assistant::upgrade_finished_num = 0;
        assistant::upgrade_fap = 0;
        // Units new to the roster are accepted, as a test daemon answers its own pairing
        // question; the tests of the question itself install their own answer.
        assistant::set_new_units_confirmation(
            [](QWidget*, const wizard::TrustRequest&) { return true; });
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        assistant::join_all_workers();
        state_.reset();
    }

    std::unique_ptr<wizard::ScopedGlobalVars> state_;
};

}  // namespace

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    ::testing::InitGoogleTest(&argc, argv);
    std::unique_ptr<QApplication> app;
    if (!listing)
        app = std::make_unique<QApplication>(argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshWizardPerTest);
    const int status = RUN_ALL_TESTS();
    // As in the assistant itself: no worker thread outlives the widgets it may report to.
    assistant::join_all_workers();
    return status;
}

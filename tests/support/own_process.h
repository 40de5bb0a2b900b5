#pragma once
// Tests of what a process does once (installing the process logger, say). ctest runs every test in a
// process of its own; in a run of several tests in one process, such a test runs again alone in a new run
// of this program, and its outcome there is the outcome here.
namespace tarvo::testing {

// True when the current test ran alone in a new run of this program (and failed here if it failed there):
// the test then returns at once. False when it is the only test of this process: it runs here.
bool ran_in_a_process_of_its_own();

}  // namespace tarvo::testing

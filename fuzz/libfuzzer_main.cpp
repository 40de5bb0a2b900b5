// libFuzzer supplies main(); the targets only see one input at a time. Nothing here on purpose: the same
// target sources are compiled into the FuzzReplay tests, which call LLVMFuzzerTestOneInput directly.

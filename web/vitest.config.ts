import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    environment: "happy-dom",
    include: ["test/**/*.test.ts"],
    // The tables that walk every order take about a second alone but run beside the whole C++ test run in the
    // test command: the default 5 s would fail them on a busy machine, not on a fault.
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
